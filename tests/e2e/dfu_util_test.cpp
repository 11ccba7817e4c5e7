// dfu-util, an independent client, against the launcher's simulated devices.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/test_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Result {
  int status = -1;
  std::string output;
};

// Runs the launcher with `args` (arguments passed as data, quoted for sh).
Result Dfusim(const std::vector<std::string>& args) {
  // Each argument goes inside single quotes for sh, and an embedded quote becomes '\'' (close,
  // escaped quote, reopen), so it's turns into 'it'\''s'; the binary path is put between quotes as
  // it stands.
  std::string command = "'" OSKADI_DFUSIM_BIN "'";
  for (const std::string& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  // Stderr joins stdout in the pipe, so output holds both streams in the order they were written.
  command += " 2>&1";
  Result run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  // pclose gives a wait status; a child killed by a signal, or a failed pclose, leaves status at
  // -1 instead of an exit code.
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes Pattern(std::size_t n) {
  Bytes b(n);
  // The i/251 term shifts the sequence once every 251 bytes, so bytes 256 apart differ (byte 0 is
  // 0, byte 256 is 1793 mod 256 = 1), and a read from a wrong offset does not compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + i / 251);
  return b;
}

using SimDfuUtil = TestDir;

TEST_F(SimDfuUtil, ListsTheDeviceWithItsAlternateSettings) {
  // With two devices, the second shows up as devnum 3 on path 1-2.
  Result run = Dfusim({"--devices", "2", "--", "dfu-util", "-l"});
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* line : {
           R"(Found DFU: [0483:df11] ver=2200, devnum=2, cfg=1, intf=0, path="1-1", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="3677375A3036")",
           R"(alt=1, name="@Option Bytes  /0x1FFFC000/01*016 e")",
           R"(alt=2, name="@OTP Memory /0x1FFF7800/01*512 e,01*016 e")",
           R"(devnum=3, cfg=1, intf=0, path="1-2", alt=0)"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

TEST_F(SimDfuUtil, UploadReadsTheDevicesBytes) {
  Bytes image = Pattern(1024 * 1024);
  WriteFile(path / "flash.bin", image);
  std::string out = (path / "out.bin").string();
  Result run = Dfusim({"--load", "1:0:" + (path / "flash.bin").string(), "--", "dfu-util", "-a", "0", "-s",
                    "0x08004000:70000", "-U", out});
  ASSERT_EQ(run.status, 0) << run.output;
  // 0x08004000 is 0x4000 into the loaded image; 0x4000 + 70000 = 0x15170 runs past the four 16 KiB
  // sectors into the 64 KiB one.
  EXPECT_EQ(ReadFile(out), Bytes(image.begin() + 0x4000, image.begin() + 0x4000 + 70000));
}

TEST_F(SimDfuUtil, DownloadWritesTheBytesAndErasesOnlyTouchedSectors) {
  Bytes image = Pattern(20000);
  WriteFile(path / "in.bin", image);
  Bytes before(1024 * 1024, 0x00);  // all programmed: a missed erase shows as errPROG
  WriteFile(path / "before.bin", before);
  std::string after = (path / "after.bin").string();
  Result run = Dfusim({"--load", "1:0:" + (path / "before.bin").string(), "--save", "1:0:" + after, "--", "dfu-util",
                    "-a", "0", "-s", "0x08004000", "-D", (path / "in.bin").string()});
  ASSERT_EQ(run.status, 0) << run.output;
  Bytes mem = ReadFile(after);
  ASSERT_EQ(mem.size(), before.size());
  // 0x4000 + 20000 ends inside the third 16 KiB sector, so only sectors 1 and 2 (0x4000 to 0xC000)
  // are erased.
  EXPECT_EQ(Bytes(mem.begin() + 0x4000, mem.begin() + 0x4000 + 20000), image);
  EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 0x4000), Bytes(0x4000, 0x00));  // sector 0 untouched
  // The erased tail of sector 2 past the image reads 0xFF, while the untouched sectors keep their
  // 0x00.
  EXPECT_EQ(Bytes(mem.begin() + 0x4000 + 20000, mem.begin() + 0xC000), Bytes(0xC000 - 0x4000 - 20000, 0xFF));
  EXPECT_EQ(Bytes(mem.begin() + 0xC000, mem.end()), Bytes(mem.size() - 0xC000, 0x00));
}

TEST_F(SimDfuUtil, FaultsMakeTheClientFailAndTheExitStatusPassesThrough) {
  WriteFile(path / "in.bin", Pattern(8192));
  struct Case {
    std::vector<std::string> options;
  };
  // Each case injects one fault into the simulated device, and dfu-util must exit with a nonzero
  // status.
  const Case cases[] = {
      {{"--error-at-block", "2:errWRITE"}},
      {{"--stall", "getstatus:5"}},
      {{"--unplug-at-block", "1"}},
      {{"--deny-open"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    for (const char* a : {"--", "dfu-util", "-a", "0", "-s", "0x08000000", "-D"}) args.push_back(a);
    args.push_back((path / "in.bin").string());
    Result run = Dfusim(args);
    EXPECT_NE(run.status, 0) << c.options[0] << "\n" << run.output;
  }
  // The launcher returns its child's exit status unchanged, here 7 from sh.
  EXPECT_EQ(Dfusim({"--", "sh", "-c", "exit 7"}).status, 7);
}

}  // namespace
