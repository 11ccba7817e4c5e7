// flash, verify and pack of oskadi-dfu with firmware that is no encrypted
// DfuSe file: plain DfuSe files (ours and dfu-util's), Intel HEX (ours and
// objcopy's), ELF and raw binaries, run against a simulated device.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/firmware_formats.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::FwBytes;
using test::ProcessResult;
using test::RunProcess;

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::size_t kAlt0Size = 1 << 20;  // 4 x 16K, 64K, 7 x 128K sectors

FwBytes Random(std::size_t n, unsigned seed) {
  FwBytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

std::string Str(const FwBytes& b) { return std::string(b.begin(), b.end()); }

std::string Hex32(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

struct CliInputs : TestDir {
  // Across the 16K sectors 0 and 1, across the 64 KiB boundary (sectors 3
  // and 4), and alone in a 128K sector.
  const std::vector<test::FwElement> elements = {
      {0x08003F00, Random(0x300, 1)}, {0x0800FF00, Random(0x400, 2)}, {0x08020010, Random(0x50, 3)}};
  fs::path run_dir, mem;

  void SetUp() override {
    TestDir::SetUp();
    run_dir = path / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    mem = path / "mem.bin";
  }
  void TearDown() override {
    // No plain copy of the firmware anywhere.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(run_dir, ec))
      if (!e.is_directory()) ADD_FAILURE() << "left behind: " << e.path();
    TestDir::TearDown();
  }

  fs::path Put(const std::string& name, const std::string& bytes) {
    WriteWhole(path / name, bytes);
    return path / name;
  }

  ProcessResult Dfu(std::vector<std::string> sim, std::vector<std::string> args) {
    std::vector<std::string> argv{OSKADI_DFUSIM_BIN};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--", OSKADI_DFU_BIN});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {}, {{"XDG_RUNTIME_DIR", run_dir.string()}});
  }
  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), OSKADI_DFU_BIN);
    return RunProcess(args, {}, {{"XDG_RUNTIME_DIR", run_dir.string()}});
  }

  static std::string Memory(const std::vector<test::FwElement>& es) {
    std::string m(kAlt0Size, '\xFF');
    for (const auto& e : es) m.replace(e.address - kFlashBase, e.data.size(), Str(e.data));
    return m;
  }

  // .text where it runs; .data loaded after the first element but run in RAM,
  // its RAM tail (.bss) not in the file; a .bss segment whose load address
  // lies inside .data's bytes; the last element in a segment of its own.
  FwBytes Elf() const {
    return test::Elf(false, {
                                {1, elements[0].address, elements[0].address, elements[0].data},
                                {1, 0x20000000, elements[1].address, elements[1].data, 0x800},
                                {1, 0x20000800, elements[1].address + 0x100, {}, 0x1000},
                                {1, elements[2].address, elements[2].address, elements[2].data},
                            });
  }

  std::vector<std::string> Pack(const std::string& input, const fs::path& out, bool encrypt) {
    std::vector<std::string> a{"pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--input", input, "-o", out.string()};
    if (encrypt) a.push_back("--encrypt");
    return a;
  }
};

TEST_F(CliInputs, EveryFormatFlashesTheSameBytes) {
  const fs::path hex = Put("fw.hex", test::IntelHex(elements));
  const fs::path elf = Put("fw.elf", Str(Elf()));
  const fs::path plain = path / "plain.dfu", encrypted = path / "encrypted.dfu", peer = path / "peer.dfu";
  ASSERT_EQ(Tool(Pack(hex.string(), plain, false)).exit_code, 0);
  ASSERT_EQ(Tool(Pack(elf.string(), encrypted, true)).exit_code, 0);
  // dfu-util's own packer makes the plain file a vendor may already have.
  std::vector<std::string> dfuse_pack{"dfuse-pack", "-D", "0x0483:0xdf11"};
  for (std::size_t i = 0; i < elements.size(); ++i)
    dfuse_pack.insert(dfuse_pack.end(),
                      {"-b", Hex32(elements[i].address) + ":" + Put("e" + std::to_string(i), Str(elements[i].data)).string()});
  dfuse_pack.push_back(peer.string());
  const auto packed = RunProcess(dfuse_pack);
  ASSERT_EQ(packed.exit_code, 0) << packed.err;

  // As a Windows editor saves it: a byte-order mark, blanks after the first record.
  std::string edited = test::IntelHex(elements);
  edited.insert(edited.find('\n'), "  \r");
  const fs::path bom_hex = Put("bom.hex", "\xEF\xBB\xBF" + edited);

  const struct {
    fs::path file;
    const char* log;  // the line that says how the file was read
  } cases[] = {
      {encrypted, "[U]STDFUFILES_OpenExistingDFUFile (0x12340000): OK"},
      {plain, "Plain DfuSe file"},
      {peer, "Plain DfuSe file"},
      {hex, "Intel HEX file: 1872 bytes in 3 elements"},
      {bom_hex, "Intel HEX file: 1872 bytes in 3 elements"},
      {elf, "ELF file: 1872 bytes in 3 elements"},
  };
  for (const auto& c : cases) {
    fs::remove(mem);
    const auto r = Dfu({"--save", "1:0:" + mem.string()}, {"flash", "--verify", c.file.string()});
    ASSERT_EQ(r.exit_code, 0) << c.file << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(std::string(c.log) + "\n"), std::string::npos) << c.file << "\n" << r.out;
    EXPECT_EQ(r.out.find("Plain DfuSe file") != std::string::npos, c.log == std::string("Plain DfuSe file"))
        << r.out;
    EXPECT_NE(r.out.find("Verify successful!"), std::string::npos) << r.out;
    EXPECT_TRUE(ReadWhole(mem) == Memory(elements)) << c.file << ": the device does not hold exactly the firmware";
  }
}

TEST_F(CliInputs, ARawBinaryGoesWhereTheAddressSays) {
  const auto& e = elements[1];
  const fs::path bin = Put("e1.bin", Str(e.data));
  auto r = Dfu({"--save", "1:0:" + mem.string()}, {"flash", "--address", Hex32(e.address), bin.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Raw binary: 1024 bytes in 1 element\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ReadWhole(mem) == Memory({e}));

  // objcopy's HEX of the same bytes (its own records across 64 KiB) lands alike.
  const fs::path hex = path / "objcopy.hex";
  const std::string objcopy = "objcopy -I binary -O ihex --change-addresses " + Hex32(e.address) + " '" +
                              bin.string() + "' '" + hex.string() + "'";
  if (std::system(objcopy.c_str()) == 0) {
    fs::remove(mem);
    r = Dfu({"--save", "1:0:" + mem.string()}, {"flash", hex.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadWhole(mem) == Memory({e}));
  }

  const fs::path held = Put("held.bin", Memory({e}));
  r = Dfu({"--load", "1:0:" + held.string()}, {"verify", "--address", Hex32(e.address), bin.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string changed = Memory({e});
  changed[e.address - kFlashBase + 0x123] ^= 0x40;
  r = Dfu({"--load", "1:0:" + Put("changed.bin", changed).string()},
          {"verify", "--address=" + Hex32(e.address), bin.string()});
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("First difference at address 0x08010023"), std::string::npos) << r.out;
}

TEST_F(CliInputs, MistakesAreRefusedAndNamed) {
  const fs::path hex = Put("fw.hex", test::IntelHex(elements));
  std::string bad = test::IntelHex(elements);
  char& digit = bad[bad.find('\n') + 10];  // a data digit of line 2
  digit = digit == '0' ? '1' : '0';
  const fs::path bin = Put("fw.bin", "\x01\x02\x03\x04"), damaged = path / "damaged.dfu";
  ASSERT_EQ(Tool(Pack(hex.string(), damaged, false)).exit_code, 0);
  std::string plain = ReadWhole(damaged);
  plain[300] ^= 1;
  WriteWhole(damaged, plain);
  const struct {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {{"flash", bin.string()}, 2, "fw.bin: a raw binary needs --address ADDR"},
      {{"flash", "--address", "0x08000000", hex.string()}, 2,
       "is an Intel HEX file, which carries its own addresses"},
      {{"verify", "--address", "0x8000000x", bin.string()}, 2, "--address: not a number"},
      {{"flash", Put("bad.hex", bad).string()}, 3, "bad.hex: line 2: checksum error"},
      {{"verify", damaged.string()}, 3, "not a valid plain DfuSe file, nor an encrypted one (ParseDFU_File (0x00000003): Invalid Image CRC)"},
      {{"flash", Put("overlap.elf", Str(test::Elf(true, {{1, 0, 0x08000000, FwBytes(16)}, {1, 0, 0x08000008, FwBytes(16)}}))).string()},
       3, "program header 1: overlaps program header 0 at 0x08000008"},
  };
  for (const auto& c : cases) {
    const auto r = Dfu({"--save", "1:0:" + mem.string()}, c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[1] << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // The device was left as it was.
  EXPECT_TRUE(ReadWhole(mem) == std::string(kAlt0Size, '\xFF'));
}

// Where the device has no memory for the image is the device's refusal
// (status 4), whatever the file's format, and the reason names the address
// and the memory the device has; nothing is written.
TEST_F(CliInputs, AnImageOutsideTheDevicesMemoryIsRefusedByTheDevice) {
  const std::vector<test::FwElement> outside = {{0x08000000, Random(0x100, 4)}, {0x30000000, Random(0x100, 5)}};
  const fs::path hex = Put("out.hex", test::IntelHex(outside));
  const fs::path elf = Put("out.elf", Str(test::Elf(false, {{1, 0x30000000, 0x30000000, outside[1].data}})));
  const fs::path plain = path / "out.plain.dfu", encrypted = path / "out.dfu", bin = Put("out.bin", Str(outside[1].data));
  ASSERT_EQ(Tool(Pack(hex.string(), plain, false)).exit_code, 0);
  ASSERT_EQ(Tool(Pack(hex.string(), encrypted, true)).exit_code, 0);
  const std::string writeable = ": alternate 0 (Internal Flash) is writeable at 0x08000000-0x080FFFFF";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"flash", encrypted.string()}, "0x30000000 is outside the device's memory" + writeable},
      {{"flash", plain.string()}, "0x30000000 is outside the device's memory" + writeable},
      {{"flash", hex.string()}, "0x30000000 is outside the device's memory" + writeable},
      {{"flash", elf.string()}, "0x30000000 is outside the device's memory" + writeable},
      {{"flash", "--address", "0x30000000", bin.string()}, "0x30000000 is outside the device's memory" + writeable},
      // Past the end: the first byte outside is named.
      {{"flash", "--address", "0x080FFF80", bin.string()}, "0x08100000 is outside the device's memory" + writeable},
      {{"verify", hex.string()},
       "0x30000000 is outside the device's memory: alternate 0 (Internal Flash) is readable at 0x08000000-0x080FFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Dfu({"--save", "1:0:" + mem.string()}, c.args);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE(r.out.find(":DF11: " + c.args[0] + " failed: " + c.says + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(ReadWhole(mem) == std::string(kAlt0Size, '\xFF'));
  }
}

// A raw binary that ends in a DFU suffix (dfu-suffix's own) would have the
// suffix written as firmware: refused before any device is touched, unless
// --raw-suffix takes the file whole.
TEST_F(CliInputs, ARawBinaryWithADfuSuffixIsTakenWholeOnlyWhenAsked) {
  const FwBytes firmware = Random(0x200, 6);
  const fs::path bin = Put("app.bin", Str(firmware));
  const auto added = RunProcess({"dfu-suffix", "-v", "0483", "-p", "df11", "-a", bin.string()});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  const std::string whole = ReadWhole(bin);
  ASSERT_EQ(whole.size(), firmware.size() + 16);
  const std::string refused = "app.bin ends in a DFU suffix (16 bytes, for 0483:DF11), which --address would write "
                              "into the device as firmware; remove it (dfu-suffix -D ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"flash", "--address", "0x08000000", bin.string()},
        {"verify", "--address", "0x08000000", bin.string()},
        {"station", "--address", "0x08000000", bin.string()}}) {
    const auto r = Dfu({"--save", "1:0:" + mem.string()}, args);
    EXPECT_EQ(r.exit_code, 2) << args[0] << r.out << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") or add --raw-suffix to take the file whole, suffix included"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadWhole(mem) == std::string(kAlt0Size, '\xFF'));
  }
  auto r = Dfu({"--save", "1:0:" + mem.string()}, {"flash", "--verify", "--raw-suffix", "--address", "0x08000000", bin.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Raw binary: 528 bytes in 1 element\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWhole(mem).substr(0, whole.size()), whole);

  // Without its suffix, the same binary needs no option.
  const auto deleted = RunProcess({"dfu-suffix", "-D", bin.string()});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  r = Dfu({}, {"flash", "--address", "0x08000000", bin.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(CliInputs, PackTakesHexAndElfBesideElements) {
  const fs::path elf = Put("fw.elf", Str(Elf())), extra = Put("extra.bin", "\xDE\xAD\xBE\xEF");
  const fs::path out = path / "out.dfu";
  auto args = Pack(elf.string(), out, false);
  args.insert(args.end(), {"--element", "0x08040000=" + extra.string()});
  auto r = Tool(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Tool({"info", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Image 0: alternate 0, name \"\", 4 elements, 1876 bytes\n"
                       "  0x08003F00  768 bytes\n  0x0800FF00  1024 bytes\n  0x08020010  80 bytes\n"
                       "  0x08040000  4 bytes\n"),
            std::string::npos)
      << r.out;

  // A raw binary has no addresses of its own; an --element that lands on the
  // HEX file's bytes overlaps them.
  r = Tool(Pack(extra.string(), out, false));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("extra.bin: neither an Intel HEX nor an ELF file"), std::string::npos) << r.err;
  args = Pack(Put("fw.hex", test::IntelHex(elements)).string(), out, false);
  args.insert(args.end(), {"--element", "0x08020000=" + Put("big.bin", std::string(0x20, 'x')).string()});
  r = Tool(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("overlap"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace oskadi
