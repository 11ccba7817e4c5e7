/*
 * Tests the codec engine and its algorithm registry: lookup by id, how id, password and registry
 * changes drop the key or derive it again, and the modes uninitialized, idle, encrypting and
 * decrypting with the messages for each refused call. Further tests cover recovery after an output
 * stream fails, and file encryption checked against a reference encryption, where the output is 8
 * bytes longer than a non-empty input. Failed opens, reads and writes must leave any existing
 * output as it was, with no extra entry in the folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "codec/algorithms.h"
#include "codec_test_support.h"
#include "platform/file_error.h"
#include "tests/support/test_dir.h"

namespace oskadi::codec {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

// The password as UTF-16LE bytes, the key the reference encryption is given.
const Bytes kKey = test::Utf16LeKey(test::kPassword);

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Returns the message of any std::exception, or "(no error)", so a test can compare the exact text
// with EXPECT_EQ; other exceptions propagate.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  // Names only, sorted so that directory order does not matter; any leftover temporary file shows
  // up in the list.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// --- registry ---

TEST(Registry, FindsByIdIgnoringCaseFirstRegisteredFirst) {
  TCryptographicLibrary library;
  // Lookup ignores case, while ProgId keeps the spelling the algorithm was registered with.
  EXPECT_EQ(library.FindStreamCipher("NATIVE.streamtoblock")->ProgId(), "native.StreamToBlock");
  EXPECT_EQ(library.FindBlockCipher("native.aes-256")->SeedByteSize(), 32u);
  EXPECT_EQ(library.FindChainMode("Native.CBC")->ProgId(), "native.CBC");
  EXPECT_EQ(library.FindChainMode("native.CFB-8bit")->ChainingFeatures(), Feature(cfKeyStream) | Feature(cf8bit));
  EXPECT_EQ(library.FindHash("native.hash.sha-1")->DigestSize(), 20u);
  EXPECT_EQ(library.FindStreamCipher("native.StreamToBlock")->Features(), 0x2881);
  EXPECT_EQ(library.FindBlockCipher("native.AES-128"), nullptr);
  // The trailing space is not trimmed, so no match is found.
  EXPECT_EQ(library.FindChainMode("native.CBC "), nullptr);
  // Each kind has its own list; a block cipher's id is not found among the stream ciphers.
  EXPECT_EQ(library.FindStreamCipher("native.AES-256"), nullptr);  // each list on its own
  const auto first = library.FindChainMode("native.CBC");
  // A second CBC under the same id is added, yet lookup still returns the one registered first.
  library.RegisterChainMode(std::make_shared<TCBC>());
  EXPECT_EQ(library.FindChainMode("NATIVE.CBC"), first);
}

// --- set-up, setters, resolving and dropping ---

TEST(Codec, SetUpInTheProgramsOrderEndsIdleWithAKey) {
  TCryptographicLibrary library;
  TCodec codec;
  // A fresh codec is uninitialized and unresolved, with Windows1252 as its encoding.
  EXPECT_EQ(codec.Mode(), TCodecMode::cmUnitialized);
  EXPECT_FALSE(codec.AlgorithmsResolved());
  EXPECT_EQ(codec.Encoding(), TEncoding::Windows1252);
  ConfigureProgramCodec(codec, library, test::kPassword);
  EXPECT_EQ(codec.Mode(), TCodecMode::cmIdle);
  EXPECT_TRUE(codec.AlgorithmsResolved());
  EXPECT_EQ(codec.CryptoLibrary(), &library);
  EXPECT_EQ(codec.StreamCipherId(), "native.StreamToBlock");
  EXPECT_EQ(codec.BlockCipherId(), "native.AES-256");
  EXPECT_EQ(codec.ChainModeId(), "native.CBC");
}

TEST(Codec, SameIdKeepsTheKeyOtherIdDropsItAndTheNextUseDerivesItAgain) {
  test::TProgramCodec p;
  p.codec.SetBlockCipherId("native.AES-256");
  p.codec.SetChainModeId("native.CBC");
  p.codec.SetStreamCipherId("native.StreamToBlock");
  p.codec.SetCryptoLibrary(&p.library);
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
  EXPECT_TRUE(p.codec.AlgorithmsResolved());

  // Although registry lookup ignores case, the setter compares exactly, so this counts as a new id
  // and drops both the resolution and the key.
  p.codec.SetChainModeId("native.cbc");  // exact comparison: a different id
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmUnitialized);
  EXPECT_FALSE(p.codec.AlgorithmsResolved());
  const Bytes plain = test::RandomBytes(40);
  // The next use resolves again and derives the key from the password it kept; a match with the
  // reference under kKey shows the password survived the drop.
  const Bytes out = test::Encrypt(p.codec, plain);  // resolves, derives the same key
  EXPECT_EQ(out, test::ReferenceEncrypt(kKey, out.data(), plain));
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
}

TEST(Codec, PasswordSetWhileResolvedDerivesAtOnce) {
  test::TProgramCodec p;
  const std::u16string other = u"Second-Password!";
  // The codec is already resolved, so the new key is derived at once and the codec stays idle.
  p.codec.SetPassword(other);
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
  const Bytes plain = test::RandomBytes(20);
  const Bytes out = test::Encrypt(p.codec, plain);
  EXPECT_EQ(out, test::ReferenceEncrypt(test::Utf16LeKey(other), out.data(), plain));
}

TEST(Codec, RegistryChangeDropsAndRegistryDestructionForgetsIt) {
  TCodec codec;
  {
    TCryptographicLibrary library;
    ConfigureProgramCodec(codec, library, test::kPassword);
    // Registering any algorithm, here a hash, counts as a registry change and drops the
    // resolution.
    library.RegisterHash(std::make_shared<TSHA1>());
    EXPECT_EQ(codec.Mode(), TCodecMode::cmUnitialized);
    EXPECT_FALSE(codec.AlgorithmsResolved());
    test::TBytesStream out;
    codec.Begin_EncryptMemory(out);  // resolves again
    codec.End_EncryptMemory();
    EXPECT_EQ(codec.Mode(), TCodecMode::cmIdle);
  }
  // Destroying the library detaches the codec, which goes back to uninitialized, so the next Begin
  // is refused as "Wrong mode.".
  EXPECT_EQ(codec.CryptoLibrary(), nullptr);
  EXPECT_EQ(codec.Mode(), TCodecMode::cmUnitialized);
  test::TBytesStream out;
  EXPECT_EQ(ErrorOf([&] { codec.Begin_EncryptMemory(out); }), "TSimpleCodec.Begin_EncryptMemory - Wrong mode.");
}

// Without a key (empty password, unknown stream cipher) every operation is
// refused as "Wrong mode."; with a key but a missing block cipher or chaining
// mode, as "Algorithms not set.".
struct CodecRefusal : TestDir {};

// Without a key the refusal is "Wrong mode."; with a key but an unresolved block cipher or chain
// mode it is "Algorithms not set.".
TEST_F(CodecRefusal, FilesWithoutKeyOrAlgorithms) {
  const fs::path plain = path / "p", encrypted = path / "e";
  WriteFile(plain, test::RandomBytes(100));
  WriteFile(encrypted, test::RandomBytes(100));
  struct Case {
    const char* name;
    std::u16string password;
    std::string stream, block, chain;
    std::string encryptError, decryptError;
  };
  const std::string enc = "TSimpleCodec.Begin_EncryptMemory - ", dec = "TSimpleCodec.Begin_DecryptMemory - ";
  const Case cases[] = {
      {"empty password", u"", "native.StreamToBlock", "native.AES-256", "native.CBC", enc + "Wrong mode.", dec + "Wrong mode."},
      {"unknown stream", test::kPassword, "native.Stream", "native.AES-256", "native.CBC", enc + "Wrong mode.", dec + "Wrong mode."},
      {"unknown block", test::kPassword, "native.StreamToBlock", "native.AES-512", "native.CBC", enc + "Algorithms not set.", dec + "Algorithms not set."},
      {"unknown chain", test::kPassword, "native.StreamToBlock", "native.AES-256", "native.XTS", enc + "Algorithms not set.", dec + "Algorithms not set."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCryptographicLibrary library;
    TCodec codec;
    codec.SetCryptoLibrary(&library);
    codec.SetStreamCipherId(c.stream);
    codec.SetBlockCipherId(c.block);
    codec.SetChainModeId(c.chain);
    codec.SetPassword(c.password);
    const Bytes before = ReadFile(encrypted);
    EXPECT_EQ(ErrorOf([&] { codec.EncryptFile(plain, encrypted); }), c.encryptError);
    // Both file calls take the plaintext path first: an input for EncryptFile, an output for
    // DecryptFile.
    EXPECT_EQ(ErrorOf([&] { codec.DecryptFile(plain, encrypted); }), c.decryptError);
    // The refusals come before anything is written, so the old contents survive.
    EXPECT_EQ(ReadFile(encrypted), before);  // refused before anything was committed
    EXPECT_EQ(ReadFile(plain).size(), 100u);
    EXPECT_EQ(Entries(path), (std::vector<fs::path>{"e", "p"}));  // no temporary left
  }
}

// EncryptMemory and DecryptMemory need a matching Begin first. An End while idle does nothing on a
// set-up codec, but is refused on a fresh one.
TEST(Codec, WrongCallOrderIsRefusedAndChangesNothing) {
  test::TProgramCodec p;
  const std::uint8_t byte = 1;
  test::TBytesStream out;
  EXPECT_EQ(ErrorOf([&] { p.codec.EncryptMemory(&byte, 1); }), "TSimpleCodec.EncryptMemory - Wrong mode.");
  EXPECT_EQ(ErrorOf([&] { p.codec.DecryptMemory(&byte, 1); }), "TSimpleCodec.DecryptMemory - Wrong mode.");
  p.codec.End_EncryptMemory();  // idle: nothing to end
  p.codec.End_DecryptMemory();
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);

  p.codec.Begin_EncryptMemory(out);
  EXPECT_EQ(ErrorOf([&] { p.codec.Begin_EncryptMemory(out); }), "TSimpleCodec.Begin_EncryptMemory - Wrong mode.");
  EXPECT_EQ(ErrorOf([&] { p.codec.Begin_DecryptMemory(out); }), "TSimpleCodec.Begin_DecryptMemory - Wrong mode.");
  EXPECT_EQ(ErrorOf([&] { p.codec.DecryptMemory(&byte, 1); }), "TSimpleCodec.DecryptMemory - Wrong mode.");
  EXPECT_EQ(ErrorOf([&] { p.codec.End_DecryptMemory(); }), "TSimpleCodec.End_DecryptMemory - Wrong mode.");
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmEncrypting);
  p.codec.EncryptMemory(&byte, 1);
  p.codec.End_EncryptMemory();
  // One byte of data plus the 8 bytes every non-empty output carries.
  EXPECT_EQ(out.bytes.size(), 9u);

  p.codec.Begin_DecryptMemory(out);
  EXPECT_EQ(ErrorOf([&] { p.codec.EncryptMemory(&byte, 1); }), "TSimpleCodec.EncryptMemory - Wrong mode.");
  EXPECT_EQ(ErrorOf([&] { p.codec.End_EncryptMemory(); }), "TSimpleCodec.End_EncryptMemory - Wrong mode.");
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmDecrypting);
  p.codec.End_DecryptMemory();

  TCodec fresh;
  EXPECT_EQ(ErrorOf([&] { fresh.End_EncryptMemory(); }), "TSimpleCodec.End_EncryptMemory - Wrong mode.");
  EXPECT_EQ(ErrorOf([&] { fresh.End_DecryptMemory(); }), "TSimpleCodec.End_DecryptMemory - Wrong mode.");
}

// A failing output abandons the operation: the engine is idle with its key
// and the next operation works.
TEST(Codec, OutputFailureMidStreamLeavesTheCodecUsable) {
  test::TProgramCodec p;
  const Bytes plain = test::RandomBytes(5000);
  // Each limit is the number of bytes the stream takes before it fails: 0 fails on the first
  // write, and 5007 is one short of the 5000 + 8 bytes of output, so only the very last write
  // fails.
  for (std::size_t limit : {0u, 8u, 100u, 4000u, 5007u}) {
    SCOPED_TRACE(limit);
    test::TFailingStream failing(limit);
    p.codec.Begin_EncryptMemory(failing);
    EXPECT_EQ(ErrorOf([&] {
                p.codec.EncryptMemory(plain.data(), static_cast<std::int32_t>(plain.size()));
                p.codec.End_EncryptMemory();
              }),
              "disk full");
    // After the failure the codec is idle with its key, and a full encryption and decryption must
    // work.
    EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
    const Bytes file = test::Encrypt(p.codec, plain);
    EXPECT_EQ(test::Decrypt(p.codec, file), plain);
    // Decryption writes only the 5000 plain bytes, so a limit of 5007 would never be reached
    // there.
    if (limit >= plain.size()) continue;

    test::TFailingStream failingPlain(limit);
    p.codec.Begin_DecryptMemory(failingPlain);
    EXPECT_EQ(ErrorOf([&] {
                p.codec.DecryptMemory(file.data(), static_cast<std::int32_t>(file.size()));
                p.codec.End_DecryptMemory();
              }),
              "disk full");
    EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
  }
}

// --- files ---

struct CodecFiles : TestDir {
  test::TProgramCodec p;
  fs::path plain, encrypted, back;
  void SetUp() override {
    TestDir::SetUp();
    plain = path / "fw.plain.dfu";
    encrypted = path / "fw.dfu";
    back = path / "fw.back.dfu";
  }
};

TEST_F(CodecFiles, RoundTripsOverwriteExistingFilesAndKeepTheFormat) {
  // The sizes straddle the 16-byte block and the 1024-byte piece, and 0 stands for an empty input.
  for (std::size_t n : {0u, 1u, 15u, 16u, 1023u, 1024u, 1025u, 70000u + 3u}) {
    SCOPED_TRACE(n);
    const Bytes content = test::RandomBytes(n, static_cast<unsigned>(n));
    WriteFile(plain, content);
    // These stale outputs are longer than any result, so a file patched in place would keep a tail
    // and fail the size check.
    WriteFile(encrypted, test::RandomBytes(80000));  // longer: must be replaced, not patched
    WriteFile(back, test::RandomBytes(80000));
    p.codec.EncryptFile(plain, encrypted);
    const Bytes file = ReadFile(encrypted);
    // An empty input gives an empty file with no 8 extra bytes.
    ASSERT_EQ(file.size(), n == 0 ? 0 : n + 8);
    if (n > 0) EXPECT_EQ(file, test::ReferenceEncrypt(kKey, file.data(), content));
    // Both counts are plaintext bytes, not output bytes.
    EXPECT_EQ(p.codec.CountBytesProcessed(), static_cast<std::int64_t>(n));
    EXPECT_EQ(p.codec.EstimatedWorkLoad(), static_cast<std::int64_t>(n));
    p.codec.DecryptFile(back, encrypted);
    EXPECT_EQ(ReadFile(back), content);
    EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
  }
  EXPECT_EQ(Entries(path), (std::vector<fs::path>{"fw.back.dfu", "fw.dfu", "fw.plain.dfu"}));
}

TEST_F(CodecFiles, ProgressIsReportedPerPieceAndAtTheEnd) {
  WriteFile(plain, test::RandomBytes(2500));
  std::vector<std::int64_t> seen;
  p.codec.SetOnProgress([&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, 2500);
    seen.push_back(done);
  });
  p.codec.EncryptFile(plain, encrypted);
  // One report per 1024-byte piece, 2500 for the short last piece, and 2500 again at the end.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1024, 2048, 2500, 2500}));
}

TEST_F(CodecFiles, EmptyFileNamesAreRefusedWithTheirMessages) {
  WriteFile(plain, test::RandomBytes(10));
  // Empty names are refused before anything is created, each with its own message.
  EXPECT_EQ(ErrorOf([&] { p.codec.EncryptFile("", encrypted); }),
            "TSimpleCodec.EncryptFile - plaintext filename parameter was empty.");
  EXPECT_EQ(ErrorOf([&] { p.codec.EncryptFile(plain, ""); }),
            "TSimpleCodec.EncryptFile - ciphertext filename parameter was empty.");
  EXPECT_FALSE(fs::exists(encrypted));
}

// An input that cannot be opened leaves the output as it was: absent or intact.
TEST_F(CodecFiles, UnopenableInputLeavesTheOutputAlone) {
  const Bytes good = test::RandomBytes(300);
  // A missing input throws FileError, and the output is not created.
  EXPECT_THROW(p.codec.DecryptFile(back, path / "missing.dfu"), platform::FileError);
  EXPECT_FALSE(fs::exists(back));
  WriteFile(back, good);
  WriteFile(encrypted, good);
  const std::string e = ErrorOf([&] { p.codec.DecryptFile(back, path / "missing.dfu"); });
  EXPECT_NE(e.find("Cannot open file"), std::string::npos) << e;
  EXPECT_NE(e.find((path / "missing.dfu").string()), std::string::npos) << e;
  EXPECT_NE(e.find("No such file"), std::string::npos) << e;
  // A folder as input fails at open, and its message starts with "Cannot open file".
  EXPECT_EQ(ErrorOf([&] { p.codec.EncryptFile(path, encrypted); }).find("Cannot open file"), 0u);  // a folder
  EXPECT_EQ(ReadFile(back), good);
  EXPECT_EQ(ReadFile(encrypted), good);
  EXPECT_EQ(Entries(path), (std::vector<fs::path>{"fw.back.dfu", "fw.dfu"}));
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
}

// A read error is reported, not taken for the end of the input. Reading
// /proc/self/mem at offset 0 fails with EIO on any Linux.
TEST_F(CodecFiles, ReadErrorIsReportedAndNothingIsWritten) {
  const std::string e = ErrorOf([&] { p.codec.EncryptFile("/proc/self/mem", encrypted); });
  // The message starts with the quoted input path; no output or temporary file is made.
  EXPECT_EQ(e.find("Stream read error \"/proc/self/mem\""), 0u) << e;
  EXPECT_FALSE(fs::exists(encrypted));
  EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
  EXPECT_TRUE(Entries(path).empty());
}

// A write that fails half way (file size limit) leaves the existing output
// intact and no temporary behind; the next file works.
TEST_F(CodecFiles, WriteFailureMidFileKeepsTheOldOutputAndTheCodecUsable) {
  const Bytes content = test::RandomBytes(300000);
  WriteFile(plain, content);
  const Bytes old = test::RandomBytes(1000);
  WriteFile(encrypted, old);
  WriteFile(back, old);
  // good.dfu is made before the limit, about 300008 bytes, so it can be decrypted under the limit
  // below.
  p.codec.EncryptFile(plain, path / "good.dfu");
  {
    // Lowers the soft file size limit to 100000 bytes and ignores SIGXFSZ, so a write past the
    // limit fails with an error instead of killing the test; the destructor restores both at the
    // end of the block.
    struct TLimit {
      rlimit saved{};
      sighandler_t handler;
      TLimit() {
        getrlimit(RLIMIT_FSIZE, &saved);
        handler = signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 100000;
        setrlimit(RLIMIT_FSIZE, &small);
      }
      ~TLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, handler);
      }
    } limit;
    const std::string e = ErrorOf([&] { p.codec.EncryptFile(plain, encrypted); });
    EXPECT_EQ(e.find("Stream write error \"" + encrypted.string() + "\""), 0u) << e;
    EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
    // Decrypting 300000 plain bytes into back passes the same 100000-byte limit.
    const std::string d = ErrorOf([&] { p.codec.DecryptFile(back, path / "good.dfu"); });
    EXPECT_EQ(d.find("Stream write error"), 0u) << d;
    EXPECT_EQ(p.codec.Mode(), TCodecMode::cmIdle);
  }
  // The failed runs left the old outputs whole and no temporary beside them.
  EXPECT_EQ(ReadFile(encrypted), old);
  EXPECT_EQ(ReadFile(back), old);
  EXPECT_EQ(Entries(path), (std::vector<fs::path>{"fw.back.dfu", "fw.dfu", "fw.plain.dfu", "good.dfu"}));
  // Once the limit is lifted, both directions work again on the same codec.
  p.codec.EncryptFile(plain, encrypted);
  p.codec.DecryptFile(back, encrypted);
  EXPECT_EQ(ReadFile(back), content);
}

}  // namespace
}  // namespace oskadi::codec
