// The firmware value and its one loader, over real files and the real codec.
// The codec's chaining mode is CBC with a count of the decryptions it chains
// (one per message), so a test sees how often a file was decrypted.
#include "ops/firmware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/algorithms.h"
#include "codec/codec.h"
#include "codec/links.h"
#include "dfuse/result_codes.h"
#include "tests/support/firmware_formats.h"
#include "tests/support/test_dir.h"
#include "tests/unit/dfuse/file/dfu_builders.h"

namespace oskadi::ops {
namespace {

using namespace dfuse;
namespace fs = std::filesystem;
using dfuse::test::Bytes;

// A CBC chain mode under its own id that counts its Chain_DecryptBlock calls and then defers to
// TCBC. The counter is mutable because the override is const.
class CountingCbc final : public codec::TCBC {
 public:
  mutable int decryptions = 0;
  std::string ProgId() const override { return "test.CountingCBC"; }
  std::unique_ptr<codec::TBlockChainLink> Chain_DecryptBlock(const codec::TSymetricKey& key, const std::uint8_t* iv,
                                                             codec::TBlockCodec& block) const override {
    ++decryptions;
    return TCBC::Chain_DecryptBlock(key, iv, block);
  }
};

// Sets up the codec to use the counting chain mode, which FirmwareTest registers in the same
// library. Every decryption this codec performs is therefore counted.
codec::TCodec& Configure(codec::TCodec& codec, codec::TCryptographicLibrary& library, std::u16string_view password) {
  codec.SetCryptoLibrary(&library);
  codec.SetStreamCipherId("native.StreamToBlock");
  codec.SetBlockCipherId("native.AES-256");
  codec.SetChainModeId("test.CountingCBC");
  codec.SetPassword(password);
  return codec;
}

// Alternate 1 first: the image is the first target for alternate 0, not the first target.
const std::vector<Image> kImages = {
    {1, "Option Bytes", {{0x1FFFC000, dfuse::test::Fill(16, 0xF0)}}},
    {0, "Internal Flash", {{0x08000000, dfuse::test::Fill(1000, 1)}, {0x08004000, dfuse::test::Fill(3, 9)}}},
    {0, "Second", {{0x08010000, dfuse::test::Fill(4, 7)}}},
};

struct FirmwareTest : TestDir {
  std::shared_ptr<CountingCbc> cbc = std::make_shared<CountingCbc>();
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  FirmwareTest() {
    // The chain mode is registered in the library the codec is given, before the codec names it by
    // id.
    library.RegisterChainMode(cbc);
    Configure(codec, library, u"Firmware-Key-16!");
  }

  std::string Put(const std::string& name, const Bytes& bytes) {
    dfuse::test::WriteFile(path / name, bytes);
    return (path / name).string();
  }
  std::string Put(const std::string& name, const std::string& text) {
    return Put(name, Bytes(text.begin(), text.end()));
  }
  // The file encrypted as the program encrypts it.
  std::string Encrypted(const std::string& name, const Bytes& plain, codec::TCodec* with = nullptr) {
    // The plain copy is written beside the target, encrypted, then removed. This leaves only the
    // encrypted file, which the directory count below depends on.
    const std::string p = Put(name + ".plain", plain);
    (with ? *with : codec).EncryptFile(p, path / name);
    fs::remove(p);
    return (path / name).string();
  }
  // Decryptions during f.
  int Decryptions(const std::function<void()>& f) {
    // The count is a difference, so decryptions from earlier calls in the same test do not count.
    const int before = cbc->decryptions;
    f();
    return cbc->decryptions - before;
  }
};

// Each target as (alternate, name, element count, byte count), so targets can be compared as plain
// values.
std::vector<std::tuple<int, std::string, std::size_t, std::uint64_t>> Summaries(const TFirmware& fw) {
  std::vector<std::tuple<int, std::string, std::size_t, std::uint64_t>> out;
  for (const auto& t : fw.targets) out.emplace_back(t.alternate, t.name, t.elements, t.bytes);
  return out;
}

// The plain file needs no decryption and the encrypted one exactly one, yet both give the same
// value. The chosen image is "Internal Flash", the first target with alternate 0. "Second" also
// has alternate 0 but comes after it. Its 1003 bytes are 1000 + 3 over two elements.
TEST_F(FirmwareTest, PlainAndEncryptedDfuseFilesGiveTheSameValueDecryptedOnce) {
  const Bytes plain = dfuse::test::BuildFile(kImages, 0x1234, 0x5678, 0x9ABC);
  // The CRC is read from the file's last four bytes, in little-endian order.
  const DWORD suffix_crc = dfuse::test::GetLe32(plain, plain.size() - 4);
  const std::string plain_file = Put("fw.plain.dfu", plain);
  const std::string encrypted_file = Encrypted("fw.dfu", plain);

  const struct {
    std::string file;
    TFirmwareKind kind;
    int decryptions;
  } rows[] = {{plain_file, TFirmwareKind::kPlainDfuse, 0}, {encrypted_file, TFirmwareKind::kEncryptedDfuse, 1}};
  for (const auto& row : rows) {
    const std::string& file = row.file;
    SCOPED_TRACE(file);
    TFirmwareLoad load;
    EXPECT_EQ(Decryptions([&] { load = LoadFirmware(codec, file, {}); }), row.decryptions);
    ASSERT_TRUE(load.Ok()) << load.failure.failure.message;
    const TFirmware& fw = load.firmware;
    EXPECT_EQ(fw.file, file);
    EXPECT_EQ(fw.kind, row.kind);
    EXPECT_TRUE(fw.Dfuse());
    // stamp.size is the size of the file on disk, so for the encrypted file it is the encrypted
    // size. dfuseSize is always the plain DfuSe length.
    EXPECT_EQ(fw.stamp.size, fs::file_size(file));
    EXPECT_EQ(std::tie(fw.vid, fw.pid, fw.bcdDevice), std::tuple(0x1234, 0x5678, 0x9ABC));
    EXPECT_EQ(fw.crc, suffix_crc);
    EXPECT_EQ(fw.dfuseSize, plain.size());
    const decltype(Summaries(fw)) expected = {{1, "Option Bytes", 1, 16}, {0, "Internal Flash", 2, 1003}, {0, "Second", 1, 4}};
    EXPECT_EQ(Summaries(fw), expected);
    ASSERT_TRUE(fw.image);
    EXPECT_EQ(fw.image->alternate, 0);
    EXPECT_EQ(fw.image->name, "Internal Flash");
    ASSERT_EQ(fw.image->elements.size(), 2u);
    EXPECT_EQ(fw.image->elements[0].address, 0x08000000u);
    EXPECT_EQ(fw.image->elements[0].data, kImages[1].elements[0].data);
    EXPECT_EQ(fw.image->elements[1].data, kImages[1].elements[1].data);
  }
  // Nothing but the two files: no plain copy was written beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(path), {}), 2);
}

// Raw binary needs a base address in its formats, while HEX and ELF carry their own addresses.
// Each file becomes a single target with alternate 0, named after the file, holding one element.
// None of them is decrypted.
TEST_F(FirmwareTest, HexElfAndRawInputsAreConvertedWithTheirFilesCrc) {
  const std::string raw = Put("app.bin", std::string("123456789"));
  const std::string hex = Put("app.hex", oskadi::test::IntelHex({{0x08000000, oskadi::test::FwBytes(40, 0x5A)}}));
  const std::string elf =
      Put("app.elf", Bytes(oskadi::test::Elf(false, {{1, 0x20000000, 0x08001000, oskadi::test::FwBytes(64, 0xA5)}})));
  const struct {
    std::string file;
    TFirmwareFormats formats;
    TFirmwareKind kind;
    DWORD address;
    std::uint64_t bytes;
  } rows[] = {
      {raw, {true, 0x08000000}, TFirmwareKind::kRawBinary, 0x08000000, 9},
      {hex, {true, {}}, TFirmwareKind::kIntelHex, 0x08000000, 40},
      {elf, {true, {}}, TFirmwareKind::kElf, 0x08001000, 64},  // at its load address
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    TFirmwareLoad load;
    EXPECT_EQ(Decryptions([&] { load = LoadFirmware(codec, row.file, row.formats); }), 0);
    ASSERT_TRUE(load.Ok()) << load.failure.failure.message;
    const TFirmware& fw = load.firmware;
    EXPECT_EQ(fw.kind, row.kind);
    EXPECT_FALSE(fw.Dfuse());
    const std::string name = fs::path(row.file).filename().string();
    const decltype(Summaries(fw)) expected = {{0, name, 1, row.bytes}};
    EXPECT_EQ(Summaries(fw), expected);
    ASSERT_TRUE(fw.image);
    EXPECT_EQ(fw.image->elements.at(0).address, row.address);
    EXPECT_EQ(fw.stamp.size, fs::file_size(row.file));
  }
  EXPECT_EQ(LoadFirmware(codec, raw, {true, 0x08000000}).firmware.crc, 0xCBF43926u);  // CRC-32 of "123456789"
}

TEST_F(FirmwareTest, FailuresSayWhichStepAndWhy) {
  const Bytes good = dfuse::test::BuildFile(kImages);
  Bytes damaged = good;  // starts as a DfuSe file, fails its CRC
  damaged[11 + 274 + 8] ^= 1;
  Bytes miscounted = good;  // passes the check; its targets do not hold
  miscounted[10] = 4;
  dfuse::test::FixCrc(miscounted);
  // "other" encrypts with a different password. "unset" is never configured at all.
  codec::TCryptographicLibrary other_library;
  codec::TCodec other;
  codec::ConfigureProgramCodec(other, other_library, u"Another-Key-16!!");
  codec::TCodec unset;

  const std::string missing = (path / "missing.dfu").string();
  const std::string folder = path.string();
  const std::string other_password = Encrypted("other.dfu", good, &other);
  const std::string damaged_plain = Put("damaged.dfu", damaged);
  const std::string miscounted_plain = Put("miscounted.dfu", miscounted);
  const std::string no_alt0 = Encrypted("alt1.dfu", dfuse::test::BuildFile({kImages[0]}));
  const std::string hex = Put("app.hex", oskadi::test::IntelHex({{0x08000000, oskadi::test::FwBytes(40, 0x5A)}}));
  const std::string empty_hex = Put("empty.hex", oskadi::test::IntelHex({}));
  const std::string raw = Put("app.bin", Bytes(32, 0xEE));
  const std::string good_encrypted = Encrypted("good.dfu", good);
  const std::string wrong = "wrong password, or not an encrypted DfuSe file (";
  constexpr DWORD kOpened = STDFUFILES_NOERROR;  // or never tried

  // A file that fails the DfuSe signature is tried as an encrypted one, which costs one
  // decryption. When decryption fails too, the message gives the plain check's reason, and
  // plainCode holds it when that reason is more telling than a bad signature. Missing files,
  // folders and conversion failures stop before any decryption. The unset codec fails at kDecrypt
  // with its own words and decrypts nothing.
  const struct {
    const char* what;
    std::string file;
    TFirmwareFormats formats;
    codec::TCodec* with;
    TFirmwareStep step;
    std::string message;  // "" for the codec's own words
    DWORD check, open, plain;
    int decryptions;
  } rows[] = {
      {"missing", missing, {}, &codec, TFirmwareStep::kFile, missing + ": no such file", 0, kOpened, 0, 0},
      {"a folder", folder, {}, &codec, TFirmwareStep::kFile, folder + ": not a regular file", 0, kOpened, 0, 0},
      {"another password", other_password, {}, &codec, TFirmwareStep::kFileCheck,
       other_password + ": " + wrong + "ParseDFU_File (0x00000001): Invalid DFU File)", DFU_FILE_SIGNATURE_ERROR,
       STDFUFILES_BADSUFFIX, 0, 1},
      // It is not an encrypted file either: what is wrong with it as a plain one is the useful reason.
      {"a damaged plain file", damaged_plain, {}, &codec, TFirmwareStep::kFileCheck,
       damaged_plain + ": not a valid plain DfuSe file, nor an encrypted one (ParseDFU_File (0x00000003): Invalid Image CRC)",
       DFU_FILE_SIGNATURE_ERROR, STDFUFILES_BADSUFFIX, DFU_FILE_CRC_ERROR, 1},
      {"a plain file whose targets do not hold", miscounted_plain, {}, &codec, TFirmwareStep::kStructure,
       miscounted_plain + ": not a valid DfuSe file (STDFUFILES_OpenExistingDFUFile (0x12346005): Bad file format)", 0,
       STDFUFILES_BADFORMAT, 0, 0},
      {"no image for alternate 0", no_alt0, {}, &codec, TFirmwareStep::kNoImage,
       no_alt0 + ": no image for alternate setting 0", 0, kOpened, 0, 1},
      // The window takes DfuSe files only: anything else is taken for an encrypted one.
      {"HEX where only DfuSe files are taken", hex, {}, &codec, TFirmwareStep::kFileCheck,
       hex + ": " + wrong + "ParseDFU_File (0x00000001): Invalid DFU File)", DFU_FILE_SIGNATURE_ERROR,
       STDFUFILES_BADSUFFIX, 0, 1},
      {"HEX without data", empty_hex, {true, {}}, &codec, TFirmwareStep::kConvert,
       empty_hex + ": no bytes to flash in it", 0, kOpened, 0, 0},
      {"raw past 4 GiB", raw, {true, 0xFFFFFFF0}, &codec, TFirmwareStep::kConvert,
       raw + ": at 0xFFFFFFF0 its 32 bytes run past 4 GiB", 0, kOpened, 0, 0},
      {"a codec not set up", good_encrypted, {}, &unset, TFirmwareStep::kDecrypt, "", 0, kOpened, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TFirmwareLoad load;
    EXPECT_EQ(Decryptions([&] { load = LoadFirmware(*row.with, row.file, row.formats); }), row.decryptions);
    EXPECT_FALSE(load.Ok());
    EXPECT_EQ(load.failure.step, row.step);
    EXPECT_EQ(load.failure.failure.kind, TErrorKind::kFile);
    // With no expected message, the failure's message must be the codec's own text, and that text
    // must not be empty.
    if (row.message.empty()) {
      EXPECT_EQ(load.failure.failure.message, load.failure.text);
      EXPECT_FALSE(load.failure.text.empty());
    } else {
      EXPECT_EQ(load.failure.failure.message, row.message);
    }
    EXPECT_EQ(load.failure.checkCode, row.check);
    EXPECT_EQ(load.failure.openCode, row.open);
    EXPECT_EQ(load.failure.plainCode, row.plain);
    EXPECT_FALSE(load.firmware.image);
  }
  // What a load that failed late still says: the window logs the file's identity, the engine its targets.
  const TFirmwareLoad structure = LoadFirmware(codec, miscounted_plain, {});
  // The file's ids and suffix CRC survive even though its targets failed the check.
  EXPECT_EQ(std::tie(structure.firmware.vid, structure.firmware.pid), std::tuple(0x0483, 0xDF11));
  EXPECT_EQ(structure.firmware.crc, dfuse::test::GetLe32(miscounted, miscounted.size() - 4));
  // no_alt0 failed at kNoImage, yet it still lists its one target.
  EXPECT_EQ(LoadFirmware(codec, no_alt0, {}).firmware.targets.size(), 1u);
  // After all those failures the codec still decrypts.
  EXPECT_TRUE(LoadFirmware(codec, good_encrypted, {}).Ok());
}

// Past the bound a file is checked holding no element data; its image is
// read when asked for (once a device takes it), the same as a kept one's,
// once for every holder, and only while the file is the one checked.
TEST_F(FirmwareTest, ALargeFilesImageIsReadOnlyWhenAskedFor) {
  const Bytes plain = dfuse::test::BuildFile(kImages);
  const std::string plain_file = Put("fw.plain.dfu", plain);
  const std::string encrypted_file = Encrypted("fw.dfu", plain);
  const std::string raw = Put("app.bin", std::string("123456789"));
  const struct {
    std::string file;
    TFirmwareFormats formats;
    int decryptions;  // at the check, and again at the read
  } rows[] = {{plain_file, {}, 0}, {encrypted_file, {}, 1}, {raw, {true, 0x08000000}, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const TFirmwareLoad kept = LoadFirmware(codec, row.file, row.formats);
    TFirmwareLoad load;
    EXPECT_EQ(Decryptions([&] { load = LoadFirmware(codec, row.file, row.formats, 0); }), row.decryptions);
    ASSERT_TRUE(load.Ok()) << load.failure.failure.message;
    EXPECT_FALSE(load.firmware.image);
    EXPECT_EQ(Summaries(load.firmware), Summaries(kept.firmware));
    EXPECT_EQ(load.firmware.crc, kept.firmware.crc);

    TFirmwareFailure failure;
    std::shared_ptr<const Image> image;
    EXPECT_EQ(Decryptions([&] { image = LoadFirmwareImage(codec, load, failure); }), row.decryptions);
    ASSERT_TRUE(image) << failure.failure.message;
    ASSERT_EQ(image->elements.size(), kept.firmware.image->elements.size());
    for (std::size_t i = 0; i < image->elements.size(); ++i)
      EXPECT_EQ(image->elements[i].data, kept.firmware.image->elements[i].data);
    EXPECT_EQ(Decryptions([&] { EXPECT_EQ(LoadFirmwareImage(codec, load, failure), image); }), 0);

    // This load is checked before the file is touched. The read then compares the file against its
    // state at that check and refuses it.
    const TFirmwareLoad before = LoadFirmware(codec, row.file, row.formats, 0);
    fs::last_write_time(row.file, fs::last_write_time(row.file) + std::chrono::seconds(2));
    EXPECT_FALSE(LoadFirmwareImage(codec, before, failure));
    EXPECT_EQ(failure.step, TFirmwareStep::kFile);
    EXPECT_EQ(failure.failure.message, row.file + ": changed since it was checked");
  }
  // Its check still refuses what a kept one's refuses.
  const TFirmwareLoad past = LoadFirmware(codec, raw, {true, 0xFFFFFFF8}, 0);
  EXPECT_EQ(past.failure.step, TFirmwareStep::kConvert);
  EXPECT_EQ(past.failure.failure.message, raw + ": at 0xFFFFFFF8 its 9 bytes run past 4 GiB");
}

// FileChanged is false right after a load. It turns true once the write time moves 2 s with the
// size unchanged, or once the file is removed. A fresh load of the rewritten file is unchanged
// again.
TEST_F(FirmwareTest, AChangedOrRemovedFileIsNoticed) {
  const std::string file = Put("fw.dfu", dfuse::test::BuildFile(kImages));
  const TFirmwareLoad load = LoadFirmware(codec, file, {});
  ASSERT_TRUE(load.Ok());
  EXPECT_FALSE(FileChanged(load.firmware));
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));  // same size, written again
  EXPECT_TRUE(FileChanged(load.firmware));
  EXPECT_FALSE(FileChanged(LoadFirmware(codec, file, {}).firmware));
  fs::remove(file);
  EXPECT_TRUE(FileChanged(load.firmware));
}

}  // namespace
}  // namespace oskadi::ops
