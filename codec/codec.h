#pragma once
// The firmware file codec: AES-256 with the program's own stream format
// (8-byte nonce, CBC body, CFB-8 for short messages, a stolen final block).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec_types.h"

namespace oskadi::codec {

// An encrypted file of n >= 1 plain bytes is this long a nonce, then n bytes.
inline constexpr std::size_t kNonceLength = 8;

class TCryptoAlgorithm;
class TStreamCipher;
class TBlockCipher;
class TChainMode;
class THashAlgorithm;
class TSimpleCodec;
class TCryptographicLibrary;

// Told by a registry when its lists change or when it goes away.
class ICryptoLibraryWatcher {
 public:
  virtual void CryptoLibraryChanged(TCryptographicLibrary& library) = 0;
  virtual void CryptoLibraryDestroyed(TCryptographicLibrary& library) = 0;

 protected:
  ~ICryptoLibraryWatcher() = default;
};

// The algorithm registry: four lists searched by id in registration order,
// ids compared without regard to letter case.
class TCryptographicLibrary {
 public:
  TCryptographicLibrary();
  ~TCryptographicLibrary();
  TCryptographicLibrary(const TCryptographicLibrary&) = delete;
  TCryptographicLibrary& operator=(const TCryptographicLibrary&) = delete;

  std::shared_ptr<TStreamCipher> FindStreamCipher(std::string_view ProgId) const;
  std::shared_ptr<TBlockCipher> FindBlockCipher(std::string_view ProgId) const;
  std::shared_ptr<TChainMode> FindChainMode(std::string_view ProgId) const;
  std::shared_ptr<THashAlgorithm> FindHash(std::string_view ProgId) const;

  // Each registration tells the watchers that the lists changed.
  void RegisterStreamCipher(std::shared_ptr<TStreamCipher> algorithm);
  void RegisterBlockCipher(std::shared_ptr<TBlockCipher> algorithm);
  void RegisterChainMode(std::shared_ptr<TChainMode> algorithm);
  void RegisterHash(std::shared_ptr<THashAlgorithm> algorithm);

  void RegisterWatcher(ICryptoLibraryWatcher* watcher);
  void DeregisterWatcher(ICryptoLibraryWatcher* watcher);

 private:
  void Changed();

  std::vector<std::shared_ptr<TStreamCipher>> stream_ciphers_;
  std::vector<std::shared_ptr<TBlockCipher>> block_ciphers_;
  std::vector<std::shared_ptr<TChainMode>> chain_modes_;
  std::vector<std::shared_ptr<THashAlgorithm>> hashes_;
  std::vector<ICryptoLibraryWatcher*> watchers_;
};

// One codec encrypts and decrypts files, one at a time, with a key derived
// once from its password. Not thread-safe: one codec per thread.
class TCodec final : private ICryptoLibraryWatcher {
 public:
  using TProgressEvent = std::function<void(std::int64_t CountBytesProcessed, std::int64_t EstimatedWorkLoad)>;

  TCodec();
  ~TCodec();
  TCodec(const TCodec&) = delete;
  TCodec& operator=(const TCodec&) = delete;

  void SetCryptoLibrary(TCryptographicLibrary* library);
  TCryptographicLibrary* CryptoLibrary() const { return library_; }
  void SetStreamCipherId(std::string_view id);
  void SetBlockCipherId(std::string_view id);
  void SetChainModeId(std::string_view id);
  const std::string& StreamCipherId() const { return stream_cipher_id_; }
  const std::string& BlockCipherId() const { return block_cipher_id_; }
  const std::string& ChainModeId() const { return chain_mode_id_; }
  void SetPassword(std::u16string_view password);
  // Permission of the files the file operations create (the umask applies);
  // plain firmware in the private folder is written for its owner alone.
  void SetNewFileMode(unsigned mode) { new_file_mode_ = mode; }
  TEncoding Encoding() const { return encoding_; }
  void SetOnProgress(TProgressEvent event);

  TCodecMode Mode() const;
  // Whether the three algorithms are looked up and handed to the engine.
  bool AlgorithmsResolved() const { return intf_cached_; }

  // Plain file first, encrypted file second, in both directions. The output
  // appears (or replaces an existing file) only when complete.
  void EncryptFile(const std::filesystem::path& Plaintext_FileName, const std::filesystem::path& CipherText_FileName);
  void DecryptFile(const std::filesystem::path& Plaintext_FileName, const std::filesystem::path& CipherText_FileName);

  // Sees every byte a file operation writes, and judges the whole before the
  // output is put in place: Accept() throws to keep it from being written.
  class IOutputCheck {
   public:
    virtual void Take(const void* data, std::size_t size) = 0;
    virtual void Accept() = 0;

   protected:
    ~IOutputCheck() = default;
  };
  // DecryptFile whose plain result must pass `check` (a DfuSe file check, say).
  void DecryptFile(const std::filesystem::path& Plaintext_FileName, const std::filesystem::path& CipherText_FileName,
                   IOutputCheck& check);

  void Begin_EncryptMemory(TStream& CipherText);
  void EncryptMemory(const void* Plaintext, std::int32_t PlaintextLen);
  void End_EncryptMemory();
  void Begin_DecryptMemory(TStream& Plaintext);
  void DecryptMemory(const void* CipherText, std::int32_t CiphertextLen);
  void End_DecryptMemory();

  // Bookkeeping of the last file operation.
  std::int64_t CountBytesProcessed() const { return count_bytes_processed_; }
  std::int64_t EstimatedWorkLoad() const { return estimated_work_load_; }
  std::chrono::nanoseconds Duration() const { return duration_; }

 private:
  void CryptoLibraryChanged(TCryptographicLibrary& library) override;
  void CryptoLibraryDestroyed(TCryptographicLibrary& library) override;
  void Resolve();
  void Drop();
  void DeriveKey();
  void Transform(bool encrypt, const std::filesystem::path& input, const std::filesystem::path& output,
                 IOutputCheck* check);

  std::unique_ptr<TSimpleCodec> engine_;
  TCryptographicLibrary* library_ = nullptr;
  std::string stream_cipher_id_, block_cipher_id_, chain_mode_id_;
  std::u16string password_;
  TEncoding encoding_ = TEncoding::Windows1252;
  bool intf_cached_ = false;
  TProgressEvent on_progress_;
  std::int64_t count_bytes_processed_ = 0;
  std::int64_t estimated_work_load_ = 0;
  std::chrono::nanoseconds duration_{0};
  unsigned new_file_mode_ = 0666;
};

// The program's set-up order: registry, "native.StreamToBlock",
// "native.AES-256", "native.CBC", then the password.
void ConfigureProgramCodec(TCodec& codec, TCryptographicLibrary& library, std::u16string_view password);

}  // namespace oskadi::codec
