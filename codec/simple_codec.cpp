/*
 * Drives one encryption or decryption at a time over the chosen stream cipher, block cipher and
 * chaining mode, with a key derived from a password. The mode goes from uninitialised to idle
 * through Init, then to encrypting or decrypting through a Begin call, and back to idle through
 * End or Abandon. Burn drops the key and returns an idle engine to uninitialised. The data calls
 * feed the encryptor or decryptor in pieces of at most kPiece bytes, and any exception there
 * abandons the operation before it propagates, so a failure never leaves the engine mid-operation.
 */
#include "codec/simple_codec.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "codec/key_derivation.h"

namespace oskadi::codec {

TSimpleCodec::TSimpleCodec() = default;

TSimpleCodec::~TSimpleCodec() {
  Abandon();
  Burn();
}

void TSimpleCodec::AlgorithmChanged() {
  // Only idle loses its key here: an uninitialised engine has none, and a running operation keeps
  // using the key it started with.
  if (FMode == TCodecMode::cmIdle) Burn();
}

void TSimpleCodec::SetStreamCipher(std::shared_ptr<TStreamCipher> value) {
  if (value == FStreamCipher) return;
  AlgorithmChanged();
  FStreamCipher = std::move(value);
}

void TSimpleCodec::SetBlockCipher(std::shared_ptr<TBlockCipher> value) {
  if (value == FBlockCipher) return;
  AlgorithmChanged();
  FBlockCipher = std::move(value);
}

void TSimpleCodec::SetChainMode(std::shared_ptr<TChainMode> value) {
  if (value == FChainMode) return;
  AlgorithmChanged();
  FChainMode = std::move(value);
}

void TSimpleCodec::Burn() {
  if (FKey) FKey->Burn();
  FKey.reset();
  FParametrizedStreamCipher.reset();
  // Other modes are left as they are; Init and the destructor call Abandon first, so by then the
  // mode is no longer encrypting or decrypting.
  if (FMode == TCodecMode::cmIdle) FMode = TCodecMode::cmUnitialized;
}

void TSimpleCodec::Bind() {
  // The parametrized cipher built here makes the key and starts each operation; Abandon drops it,
  // and the next Begin rebuilds it from the current algorithms.
  FParametrizedStreamCipher = FStreamCipher->Parameterize(FBlockCipher, FChainMode);
}

void TSimpleCodec::Init(std::u16string_view Password, TEncoding Encoding) {
  Abandon();  // an operation cannot outlive the key it started with
  Burn();
  // An empty password or a missing stream cipher leaves the engine uninitialised after the burn,
  // and no error is raised.
  if (!FStreamCipher || Password.empty()) return;
  Bind();
  // Without a block cipher there is nothing to key; the engine still counts
  // as set up, so the next Begin names the missing algorithm.
  if (FBlockCipher) {
    std::vector<std::uint8_t> seed(FParametrizedStreamCipher->SeedByteSize());
    try {
      DeriveSeed(Password, Encoding, seed);
      FKey = FParametrizedStreamCipher->GenerateKey(seed);
    } catch (...) {
      OPENSSL_cleanse(seed.data(), seed.size());
      throw;
    }
    // The seed is zeroed on both the normal and the throwing path, so derived bytes outlive this
    // call only inside FKey.
    OPENSSL_cleanse(seed.data(), seed.size());
  }
  FMode = TCodecMode::cmIdle;
}

bool TSimpleCodec::AlgorithmsSet() const {
  const auto usable = [](const TCryptoAlgorithm* a) {
    return a && !(a->Features() & Feature(afNotImplementedYet));
  };
  if (!usable(FStreamCipher.get())) return false;
  // Only a block adapter needs a block cipher and a chaining mode; any other usable stream cipher
  // is enough on its own.
  if (FStreamCipher->Features() & Feature(afBlockAdapter))
    return usable(FBlockCipher.get()) && usable(FChainMode.get());
  return true;
}

void TSimpleCodec::Abandon() noexcept {
  // Does nothing when idle or uninitialised, which lets the destructor and Init call it
  // unconditionally.
  if (FMode != TCodecMode::cmEncrypting && FMode != TCodecMode::cmDecrypting) return;
  if (FEnc) FEnc->Reset();
  if (FDec) FDec->Reset();
  FEnc.reset();
  FDec.reset();
  FParametrizedStreamCipher.reset();
  FXtextCount = 0;
  FMode = TCodecMode::cmIdle;
}

void TSimpleCodec::Begin_EncryptMemory(TStream& CipherText) {
  if (FMode != TCodecMode::cmIdle) throw ECodecError("TSimpleCodec.Begin_EncryptMemory - Wrong mode.");
  if (!AlgorithmsSet() || !FKey) throw ECodecError("TSimpleCodec.Begin_EncryptMemory - Algorithms not set.");
  // Needed after any finished or abandoned operation, because Abandon resets the parametrized
  // cipher.
  if (!FParametrizedStreamCipher) Bind();
  FDec.reset();
  FEnc = FParametrizedStreamCipher->Start_Encrypt(*FKey, CipherText);
  FMode = TCodecMode::cmEncrypting;
  FXtextCount = 0;
}

void TSimpleCodec::Begin_DecryptMemory(TStream& Plaintext) {
  if (FMode != TCodecMode::cmIdle) throw ECodecError("TSimpleCodec.Begin_DecryptMemory - Wrong mode.");
  if (!AlgorithmsSet() || !FKey) throw ECodecError("TSimpleCodec.Begin_DecryptMemory - Algorithms not set.");
  if (!FParametrizedStreamCipher) Bind();
  FEnc.reset();
  FDec = FParametrizedStreamCipher->Start_Decrypt(*FKey, Plaintext);
  FMode = TCodecMode::cmDecrypting;
  FXtextCount = 0;
}

void TSimpleCodec::EncryptMemory(const void* Plaintext, std::int32_t PlaintextLen) {
  if (FMode != TCodecMode::cmEncrypting) throw ECodecError("TSimpleCodec.EncryptMemory - Wrong mode.");
  if (PlaintextLen <= 0) return;
  if (!Plaintext) throw std::invalid_argument("TSimpleCodec.EncryptMemory - no buffer.");
  const auto* p = static_cast<const std::uint8_t*>(Plaintext);
  try {
    for (std::int32_t done = 0; done < PlaintextLen;) {
      // For example, 2500 bytes go in as 1024, 1024 and 452; a throw part-way makes Abandon reset
      // FXtextCount to 0.
      const std::int32_t n = std::min(kPiece, PlaintextLen - done);
      FEnc->Encrypt(p + done, static_cast<std::size_t>(n));
      done += n;
      FXtextCount += n;
    }
  } catch (...) {
    Abandon();
    throw;
  }
}

void TSimpleCodec::DecryptMemory(const void* CipherText, std::int32_t CiphertextLen) {
  if (FMode != TCodecMode::cmDecrypting) throw ECodecError("TSimpleCodec.DecryptMemory - Wrong mode.");
  if (CiphertextLen <= 0) return;
  if (!CipherText) throw std::invalid_argument("TSimpleCodec.DecryptMemory - no buffer.");
  const auto* p = static_cast<const std::uint8_t*>(CipherText);
  try {
    for (std::int32_t done = 0; done < CiphertextLen;) {
      const std::int32_t n = std::min(kPiece, CiphertextLen - done);
      FDec->Decrypt(p + done, static_cast<std::size_t>(n));
      done += n;
      FXtextCount += n;
    }
  } catch (...) {
    Abandon();
    throw;
  }
}

void TSimpleCodec::End_EncryptMemory() {
  // Calling End when already idle, such as a second End after a successful one, does nothing.
  if (FMode == TCodecMode::cmIdle) return;
  if (FMode != TCodecMode::cmEncrypting) throw ECodecError("TSimpleCodec.End_EncryptMemory - Wrong mode.");
  try {
    FEnc->End_Encrypt();
  } catch (...) {
    Abandon();
    throw;
  }
  Abandon();  // the operation is complete; the same reset ends it
}

void TSimpleCodec::End_DecryptMemory() {
  if (FMode == TCodecMode::cmIdle) return;
  if (FMode != TCodecMode::cmDecrypting) throw ECodecError("TSimpleCodec.End_DecryptMemory - Wrong mode.");
  try {
    FDec->End_Decrypt();
  } catch (...) {
    Abandon();
    throw;
  }
  Abandon();
}

}  // namespace oskadi::codec
