/*
 * Ties a registry, three algorithm ids and a password to a TSimpleCodec engine. Changing the
 * registry or any id drops the engine's algorithms and clears the resolved flag. The next
 * password, Begin call or file operation then looks the ids up again and, when a stream cipher is
 * found and the password is non-empty, derives the key. File operations feed the engine pieces of
 * at most 1 KiB and write through an atomic writer that is committed after any output check
 * accepts.
 */
#include "codec/codec.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "codec/secure.h"
#include "codec/simple_codec.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/read_file.h"

namespace oskadi::codec {

namespace {

constexpr std::size_t kPiece = 1024;

// The file being read. A failed read is reported, never taken for the end.
class TInputFile {
 public:
  // Only a regular file: a FIFO or a device could block or never end.
  explicit TInputFile(const std::filesystem::path& path) : file_(path) {}
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;

  std::uint64_t Size() const { return file_.Size(); }

  // Up to n bytes; fewer only at the end of the file. The file is read 64 KiB
  // at a time (a system call per 1 KiB piece costs more than the cipher),
  // and handed on in the caller's pieces.
  std::size_t Read(std::uint8_t* buffer, std::size_t n) {
    // Serves bytes from the buffer between at_ and filled_ and refills when they run out; a refill
    // that yields nothing ends the loop early. If a refill returns the full 64 KiB, a 1 KiB
    // request reads the file once and the next 63 requests are served from memory.
    std::size_t got = 0;
    while (got < n) {
      if (at_ == filled_ && !Refill()) break;
      const std::size_t m = std::min(n - got, filled_ - at_);
      std::memcpy(buffer + got, buffer_->data() + at_, m);
      at_ += m;
      got += m;
    }
    return got;
  }

 private:
  bool Refill() {
    // Both indices are cleared before the read, so if ReadSome throws, the buffer reads as empty
    // rather than replaying old bytes.
    at_ = filled_ = 0;
    filled_ = file_.ReadSome(buffer_->data(), buffer_->size(), "Stream read error");
    return filled_ > 0;
  }

  platform::RegularFile file_;
  std::unique_ptr<TSecureBytes<64 * 1024>> buffer_ = std::make_unique<TSecureBytes<64 * 1024>>();
  std::size_t at_ = 0, filled_ = 0;
};

class TFileSink : public TStream {
 public:
  TFileSink(platform::AtomicFileWriter& writer, TCodec::IOutputCheck* check) : writer_(writer), check_(check) {}
  void Write(const void* p, std::size_t n) override {
    if (check_) check_->Take(p, n);
    writer_.Write(p, n);
  }

 private:
  platform::AtomicFileWriter& writer_;
  TCodec::IOutputCheck* check_;
};

std::int64_t SizeOrZero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file gives 0 instead of an error, so the estimate never stops the
  // operation; opening the input in Transform reports the real failure.
  return ec ? 0 : static_cast<std::int64_t>(size);
}

void WipePassword(std::u16string& s) {
  // The characters are zeroed before clear(), because clear() only sets the length and leaves the
  // old text in the buffer.
  OPENSSL_cleanse(s.data(), s.size() * sizeof(char16_t));
  s.clear();
}

}  // namespace

TCodec::TCodec() : engine_(std::make_unique<TSimpleCodec>()) {}

TCodec::~TCodec() {
  // Deregistered first so that the registry cannot call back into a codec that is being torn down.
  if (library_) library_->DeregisterWatcher(this);
  engine_.reset();  // zeroes the key
  WipePassword(password_);
}

void TCodec::SetCryptoLibrary(TCryptographicLibrary* library) {
  // For the same registry, returning early keeps the resolved algorithms and the single watcher
  // registration.
  if (library == library_) return;
  if (library_) library_->DeregisterWatcher(this);
  Drop();
  library_ = library;
  if (library_) library_->RegisterWatcher(this);
}

void TCodec::SetStreamCipherId(std::string_view id) {
  if (id == stream_cipher_id_) return;
  Drop();
  stream_cipher_id_ = id;
}

void TCodec::SetBlockCipherId(std::string_view id) {
  if (id == block_cipher_id_) return;
  Drop();
  block_cipher_id_ = id;
}

void TCodec::SetChainModeId(std::string_view id) {
  if (id == chain_mode_id_) return;
  Drop();
  chain_mode_id_ = id;
}

void TCodec::SetPassword(std::u16string_view password) {
  WipePassword(password_);
  password_.assign(password);
  // If the algorithms are not yet resolved, Resolve looks them up and derives the key itself. If
  // they are already resolved, only the key is derived again, and an empty password skips that.
  if (!intf_cached_)
    Resolve();
  else if (!password_.empty())
    DeriveKey();
}

void TCodec::SetOnProgress(TProgressEvent event) { on_progress_ = std::move(event); }

TCodecMode TCodec::Mode() const { return engine_->Mode(); }

// Any change to the registry drops the algorithms, since a new registration could change what an
// id finds.
void TCodec::CryptoLibraryChanged(TCryptographicLibrary&) { Drop(); }

void TCodec::CryptoLibraryDestroyed(TCryptographicLibrary& library) {
  // Only the codec's own registry matters; the pointer is cleared without deregistering, because
  // that registry is going away.
  if (&library != library_) return;
  library_ = nullptr;
  Drop();
}

void TCodec::Resolve() {
  // Set first, so the codec counts as resolved even when no registry is set and the engine is left
  // with no algorithms.
  intf_cached_ = true;
  engine_->SetStreamCipher(nullptr);
  engine_->SetBlockCipher(nullptr);
  engine_->SetChainMode(nullptr);
  if (library_) {
    engine_->SetStreamCipher(library_->FindStreamCipher(stream_cipher_id_));
    engine_->SetBlockCipher(library_->FindBlockCipher(block_cipher_id_));
    engine_->SetChainMode(library_->FindChainMode(chain_mode_id_));
  }
  // Without a stream cipher there is nothing to derive a key for, and an empty password is never
  // turned into a key.
  if (engine_->StreamCipher() && !password_.empty()) DeriveKey();
}

void TCodec::Drop() {
  intf_cached_ = false;
  engine_->SetStreamCipher(nullptr);
  engine_->SetBlockCipher(nullptr);
  engine_->SetChainMode(nullptr);
}

void TCodec::DeriveKey() {
  if (engine_->StreamCipher()) engine_->Init(password_, encoding_);
}

void TCodec::Begin_EncryptMemory(TStream& CipherText) {
  // Lazy resolution happens only in the Begin calls. The per-chunk and End calls go straight to
  // the engine and rely on Begin having run.
  if (!intf_cached_) Resolve();
  engine_->Begin_EncryptMemory(CipherText);
}
void TCodec::EncryptMemory(const void* Plaintext, std::int32_t PlaintextLen) {
  engine_->EncryptMemory(Plaintext, PlaintextLen);
}
void TCodec::End_EncryptMemory() { engine_->End_EncryptMemory(); }

void TCodec::Begin_DecryptMemory(TStream& Plaintext) {
  if (!intf_cached_) Resolve();
  engine_->Begin_DecryptMemory(Plaintext);
}
void TCodec::DecryptMemory(const void* CipherText, std::int32_t CiphertextLen) {
  engine_->DecryptMemory(CipherText, CiphertextLen);
}
void TCodec::End_DecryptMemory() { engine_->End_DecryptMemory(); }

void TCodec::EncryptFile(const std::filesystem::path& Plaintext_FileName,
                         const std::filesystem::path& CipherText_FileName) {
  if (!intf_cached_) Resolve();
  count_bytes_processed_ = 0;
  estimated_work_load_ = SizeOrZero(Plaintext_FileName);
  if (Plaintext_FileName.empty())
    throw ECodecError("TSimpleCodec.EncryptFile - plaintext filename parameter was empty.");
  if (CipherText_FileName.empty())
    throw ECodecError("TSimpleCodec.EncryptFile - ciphertext filename parameter was empty.");
  Transform(true, Plaintext_FileName, CipherText_FileName, nullptr);
}

void TCodec::DecryptFile(const std::filesystem::path& Plaintext_FileName,
                         const std::filesystem::path& CipherText_FileName) {
  if (!intf_cached_) Resolve();
  count_bytes_processed_ = 0;
  estimated_work_load_ = SizeOrZero(CipherText_FileName);
  Transform(false, CipherText_FileName, Plaintext_FileName, nullptr);
}

void TCodec::DecryptFile(const std::filesystem::path& Plaintext_FileName,
                         const std::filesystem::path& CipherText_FileName, IOutputCheck& check) {
  if (!intf_cached_) Resolve();
  count_bytes_processed_ = 0;
  estimated_work_load_ = SizeOrZero(CipherText_FileName);
  Transform(false, CipherText_FileName, Plaintext_FileName, &check);
}

// The input is opened first: an input that cannot be read leaves the output
// as it was. The output is written beside its target and renamed over it only
// once complete, so a failure never leaves a half-written or emptied file.
void TCodec::Transform(bool encrypt, const std::filesystem::path& input, const std::filesystem::path& output,
                       IOutputCheck* check) {
  const auto start = std::chrono::steady_clock::now();
  // Records the elapsed time in duration_ on every way out of Transform, thrown exceptions
  // included.
  struct TNoteDuration {
    TCodec& codec;
    std::chrono::steady_clock::time_point start;
    ~TNoteDuration() { codec.duration_ = std::chrono::steady_clock::now() - start; }
  } note{*this, start};

  TInputFile in(input);
  platform::AtomicFileWriter out(output, new_file_mode_);
  TFileSink sink(out, check);
  // The input's size clamped to 1..1024. A 300-byte file is read as one 300-byte piece, and a
  // 5000-byte file as four pieces of 1024 and one of 904. An empty file gets a single 1-byte read
  // that returns 0.
  const std::size_t piece = static_cast<std::size_t>(std::clamp<std::uint64_t>(in.Size(), 1, kPiece));
  TSecureBytes<kPiece> scratch;
  const auto progress = [this] {
    if (on_progress_) on_progress_(count_bytes_processed_, estimated_work_load_);
  };

  if (encrypt)
    engine_->Begin_EncryptMemory(sink);
  else
    engine_->Begin_DecryptMemory(sink);
  try {
    for (;;) {
      const std::size_t n = in.Read(scratch.data(), piece);
      if (n == 0) break;
      if (encrypt)
        engine_->EncryptMemory(scratch.data(), static_cast<std::int32_t>(n));
      else
        engine_->DecryptMemory(scratch.data(), static_cast<std::int32_t>(n));
      count_bytes_processed_ += static_cast<std::int64_t>(n);
      progress();
      // A short piece comes only at the end of the file, so the loop stops without another read. A
      // file whose size equals the piece still needs one more read, which returns 0.
      if (n < piece) break;
    }
    if (encrypt)
      engine_->End_EncryptMemory();
    else
      engine_->End_DecryptMemory();
  } catch (...) {
    // The engine abandons its half-finished operation before the error is rethrown, and Commit is
    // never reached.
    engine_->Abandon();
    throw;
  }
  // A last report after End, so the callback fires at least once, even for an empty input.
  progress();
  if (check) check->Accept();
  out.Commit();
}

void ConfigureProgramCodec(TCodec& codec, TCryptographicLibrary& library, std::u16string_view password) {
  // The password is set last. Each id setter drops the resolved algorithms, and SetPassword then
  // resolves all three ids and derives the key once.
  codec.SetCryptoLibrary(&library);
  codec.SetStreamCipherId("native.StreamToBlock");
  codec.SetBlockCipherId("native.AES-256");
  codec.SetChainModeId("native.CBC");
  codec.SetPassword(password);
}

}  // namespace oskadi::codec
