/*
 * Converts between a plain byte stream and the nonce-prefixed format, in both directions, over one
 * shared engine. TakeBody gathers input into FBuffer and moves each completed block into the
 * held-back F2ndBuffer. The held-back block is emitted only once another full block exists, either
 * singly or in batches through EmitBulk. EndBody then treats the tail: CFB-8 for a message under
 * one block, stealing for a partial last block, otherwise one plain emit. The encryptor writes the
 * 8-byte nonce before its first body byte, the decryptor takes those 8 bytes off its input to
 * build the IV, and Reset zeroes every buffer.
 */
#include "codec/stream_transform.h"

#include <algorithm>
#include <stdexcept>

#include "codec/codec_types.h"

namespace oskadi::codec {

TEncryptorDecryptor::TEncryptorDecryptor(const TBlockCipher& BlockCipher, std::shared_ptr<TChainMode> ChainMode,
                                         const TSymetricKey& Key, TStream& Emission, bool Encrypting)
    : FBlockLen(BlockCipher.BlockSize() / 8),
      FKey(&Key),
      FChainMode(std::move(ChainMode)),
      FisEncrypting(Encrypting),
      FEmissionStream(&Emission) {
  // BlockSize is in bits, so only a 128-bit cipher gives the 16 bytes every buffer here is sized
  // for.
  if (FBlockLen != kBlockLen) throw std::logic_error("the stream format needs a 128-bit block cipher");
  if (!FChainMode) throw std::logic_error("no chaining mode");
  FCodec = BlockCipher.MakeBlockCodec(Key);
}

TEncryptorDecryptor::~TEncryptorDecryptor() = default;

void TEncryptorDecryptor::Reset() {
  FEmitBuffer.Burn();
  FBuffer.Burn();
  F2ndBuffer.Burn();
  FBulk.Burn();
  FIV.Burn();
  FLenBuffer = 0;
  FDataCount = 0;
  Fis2ndBufferFull = false;
  FChainState.reset();
  FisShortMessage = true;
  Fis8bitMode = false;
}

void TEncryptorDecryptor::MakeLink(const TChainMode& mode) {
  // The link is made lazily at the first emit and starts chaining from FIV, so the IV must be
  // complete by then.
  FChainState = FisEncrypting ? mode.Chain_EncryptBlock(*FKey, FIV.data(), *FCodec)
                              : mode.Chain_DecryptBlock(*FKey, FIV.data(), *FCodec);
}

void TEncryptorDecryptor::Emit(const std::uint8_t* Source, std::size_t Length) {
  // In 8-bit mode each byte is chained on its own, so Length may be under a block; otherwise
  // exactly one whole block is processed.
  if (Fis8bitMode) {
    for (std::size_t i = 0; i < Length; ++i) {
      if (FisEncrypting)
        FChainState->Encrypt_8bit(Source[i], FEmitBuffer[i]);
      else
        FChainState->Decrypt_8bit(FEmitBuffer[i], Source[i]);
    }
  } else if (FisEncrypting) {
    FChainState->Encrypt_Block(Source, FEmitBuffer.data());
  } else {
    FChainState->Decrypt_Block(FEmitBuffer.data(), Source);
  }
  FEmissionStream->Write(FEmitBuffer.data(), Length);
}

// Bulk step, once a held-back block exists and at least two more whole
// blocks are complete (the partial block in FBuffer counts with the chunk's
// first bytes): the held-back block and all new whole blocks but the last go
// out in one chained call, and the last new block is held back in its place.
// The same bytes as the block-at-a-time steps, in far fewer cipher calls.
std::size_t TEncryptorDecryptor::EmitBulk(const std::uint8_t* p, std::size_t n) {
  const std::size_t pending = FLenBuffer;
  // For example, with 5 pending bytes and n = 100, fresh = 105 / 16 = 6 and taken = 96 - 5 = 91.
  // The bulk holds the held-back block, the 5 pending bytes and 75 new bytes, six blocks in all.
  // The next 16 bytes become the held-back block, and 9 input bytes remain. The cap of 64 blocks
  // keeps the bulk inside FBulk.
  const std::size_t fresh = std::min((pending + n) / kBlockLen, kBulkBlocks);
  const std::size_t taken = fresh * kBlockLen - pending;
  if (!FChainState) MakeLink(*FChainMode);
  std::uint8_t* bulk = FBulk.data();
  std::memcpy(bulk, F2ndBuffer.data(), kBlockLen);
  std::memcpy(bulk + kBlockLen, FBuffer.data(), pending);
  std::memcpy(bulk + kBlockLen + pending, p, (fresh - 1) * kBlockLen - pending);
  std::memcpy(F2ndBuffer.data(), p + (fresh - 1) * kBlockLen - pending, kBlockLen);
  FLenBuffer = 0;
  FDataCount += taken;
  if (FisEncrypting)
    FChainState->Encrypt_Blocks(bulk, bulk, fresh);
  else
    FChainState->Decrypt_Blocks(bulk, bulk, fresh);
  FEmissionStream->Write(bulk, fresh * kBlockLen);
  return taken;
}

void TEncryptorDecryptor::TakeBody(const std::uint8_t* p, std::size_t n) {
  // The loop also runs with no input left while FBuffer is full, so a block completed by the last
  // bytes is still moved or emitted.
  while (n > 0 || FLenBuffer == kBlockLen) {
    // At least 32 bytes past the held-back block guarantee fresh >= 2, so one whole new block
    // remains to be held back after the batch.
    if (Fis2ndBufferFull && FLenBuffer + n >= 2 * kBlockLen) {
      const std::size_t taken = EmitBulk(p, n);
      p += taken;
      n -= taken;
      continue;
    }
    const std::size_t m = std::min(kBlockLen - FLenBuffer, n);
    if (m > 0) {
      std::memcpy(FBuffer.data() + FLenBuffer, p, m);
      FLenBuffer += m;
      FDataCount += m;
      p += m;
      n -= m;
    }
    // Once any block fills, the message is at least 16 bytes and will not take the CFB-8 path.
    if (FLenBuffer == kBlockLen) FisShortMessage = false;
    if (FLenBuffer == kBlockLen && !Fis2ndBufferFull) {
      // The swap makes the new block the held-back one; FBuffer's stale contents are overwritten
      // by the next bytes.
      std::swap_ranges(FBuffer.data(), FBuffer.data() + kBlockLen, F2ndBuffer.data());
      Fis2ndBufferFull = true;
      FLenBuffer = 0;
    }
    // The held-back block goes out, and the next pass of the loop, with m = 0, moves the full
    // FBuffer into its place.
    if (FLenBuffer == kBlockLen && Fis2ndBufferFull) {
      if (!FChainState) MakeLink(*FChainMode);
      Emit(F2ndBuffer.data());
      Fis2ndBufferFull = false;
    }
  }
}

void TEncryptorDecryptor::EndBody() {
  // An empty body writes nothing here, and the encryptor writes its nonce only for non-empty
  // input, so an empty message produces no output at all.
  if (FDataCount == 0) {
    Reset();
    return;
  }
  // Under one block there is nothing to chain: the short message takes CFB-8.
  std::unique_ptr<TChainMode> shortMode;
  const TChainMode* tailMode = FChainMode.get();
  if (FisShortMessage) {
    shortMode = std::make_unique<TCFB_8Bit>();
    tailMode = shortMode.get();
    Fis8bitMode = true;
  }
  // The link may already exist from earlier emits with the configured mode; only a message with no
  // emits yet creates it here.
  if (!FChainState) MakeLink(*tailMode);
  const std::size_t r = FLenBuffer;
  if (r > 0 && Fis8bitMode) {
    Emit(FBuffer.data(), r);
  } else if (r > 0) {
    if (!Fis2ndBufferFull) throw std::logic_error("stream tail without a held-back block");
    // Both final blocks chain from the same value X: the clone keeps X.
    const std::unique_ptr<TBlockChainLink> link2 = FChainState->Clone();
    if (FisEncrypting)
      FChainState->Encrypt_Block(F2ndBuffer.data(), FEmitBuffer.data());
    else
      FChainState->Decrypt_Block(FEmitBuffer.data(), F2ndBuffer.data());
    std::memcpy(FBuffer.data() + r, FEmitBuffer.data() + r, kBlockLen - r);
    if (FisEncrypting)
      link2->Encrypt_Block(FBuffer.data(), F2ndBuffer.data());
    else
      link2->Decrypt_Block(F2ndBuffer.data(), FBuffer.data());
    // The clone holds chaining state, so it is zeroed before it is freed.
    link2->Burn();
    FEmissionStream->Write(F2ndBuffer.data(), kBlockLen);
    FEmissionStream->Write(FEmitBuffer.data(), r);
  } else {
    if (!Fis2ndBufferFull) throw std::logic_error("stream end without a held-back block");
    Emit(F2ndBuffer.data());
  }
  Reset();
}

// --- encryptor ---

TNoncibleEncryptor::TNoncibleEncryptor(const TBlockCipher& BlockCipher, std::shared_ptr<TChainMode> ChainMode,
                                       const TSymetricKey& Key, TStream& CipherText, TRandomStream& Nonces)
    : TEncryptorDecryptor(BlockCipher, std::move(ChainMode), Key, CipherText, true), FNonces(&Nonces) {
  // The nonce is 8 bytes because the IV is built from the nonce followed by eight zero bytes.
  FIVSeedLen = std::min<std::size_t>(FBlockLen, 8);
}

void TNoncibleEncryptor::Encrypt(const std::uint8_t* Plaintext, std::size_t Len) {
  if (Len > 0 && FDataCount == 0) {
    // A nonce is drawn only for the first non-empty call; only its 8 bytes are written, and the
    // zero half of the IV is implied.
    FNonces->Read(FNonce.data(), 8);
    std::memcpy(FIV.data(), FNonce.data(), 8);
    std::memset(FIV.data() + 8, 0, 8);
    FNonce.Burn();
    FEmissionStream->Write(FIV.data(), 8);
  }
  TakeBody(Plaintext, Len);
}

void TNoncibleEncryptor::End_Encrypt() { EndBody(); }

void TNoncibleEncryptor::Reset() {
  TEncryptorDecryptor::Reset();
  FNonce.Burn();
}

// --- decryptor ---

TNoncibleDecryptor::TNoncibleDecryptor(const TBlockCipher& BlockCipher, std::shared_ptr<TChainMode> ChainMode,
                                       const TSymetricKey& Key, TStream& PlainText)
    : TEncryptorDecryptor(BlockCipher, std::move(ChainMode), Key, PlainText, false) {}

void TNoncibleDecryptor::Decrypt(const std::uint8_t* Ciphertext, std::size_t Len) {
  // The first 8 input bytes fill the front of the IV even when they arrive over several calls; for
  // example, calls of 3 and 10 bytes give 3 and then 5 bytes to the IV and 5 to the body. The rest
  // of the IV is zeroed once all 8 have arrived.
  if (FIVSeedLen > 0 && Len > 0) {
    const std::size_t m = std::min(FIVSeedLen, Len);
    std::memcpy(FIV.data() + FIVLen, Ciphertext, m);
    FIVLen += m;
    FIVSeedLen -= m;
    Ciphertext += m;
    Len -= m;
    if (FIVSeedLen == 0) std::memset(FIV.data() + FIVLen, 0, kBlockLen - FIVLen);
  }
  TakeBody(Ciphertext, Len);
}

void TNoncibleDecryptor::End_Decrypt() { EndBody(); }

void TNoncibleDecryptor::Reset() {
  TEncryptorDecryptor::Reset();
  FIVLen = 0;
  // Restores the count of nonce bytes still expected, which the base Reset leaves alone.
  FIVSeedLen = 8;
}

}  // namespace oskadi::codec
