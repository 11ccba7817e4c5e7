/*
 * Runs oskadi-dfu list under the simulator launcher and checks its stdout line by line against
 * whole-line regular expressions. Each test builds one launcher command through List and splits
 * stdout with Lines. List puts the simulator's options before "--" and list's own arguments after
 * it. The cases cover the plain one-line-per-device table, the verbose sector map, devices that
 * refuse to open, escaping of serials and product strings, and usage errors that exit 2.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "tests/support/run_process.h"

namespace oskadi {
namespace {

using test::RunProcess;

// oskadi-dfu list under the launcher, with the launcher's options before "--".
test::ProcessResult List(std::vector<std::string> sim, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{OSKADI_DFUSIM_BIN};
  argv.insert(argv.end(), sim.begin(), sim.end());
  // Everything before "--" is for the launcher, which runs what follows as the command. "list" is
  // fixed here, so args can only add list's own options.
  argv.insert(argv.end(), {"--", OSKADI_DFU_BIN, "list"});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// getline splits on '\n', so a trailing newline adds no empty last line, and empty output gives an
// empty vector. The zero-device case relies on that to expect no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CliList, OneLinePerDevice) {
  struct Case {
    std::vector<std::string> sim;
    std::vector<std::string> lines;  // regular expressions, whole lines
  };
  // Group 1 captures the device path so each line's path can be collected and checked for
  // uniqueness. The part after the bus allows dots, so a path such as usb:1-1.2:0483:DF11 also
  // matches.
  const std::string path = "(usb:[0-9]+-[0-9.]+:[0-9A-F]{4}:[0-9A-F]{4})";
  // The multi-device rows allow any run of spaces after the path, while the single-device row
  // fixes two. The escaped serial is doubled twice, once for C++ and once for the regex. So the
  // output must show the space in "A B\C" as \x20 and the backslash as \x5C.
  const std::vector<Case> cases = {
      {{"--devices", "0"}, {}},
      {{"--devices", "1"}, {"0  " + path + "  0483:DF11  22\\.00  3677375A3036  STM32  BOOTLOADER"}},
      {{"--device", "product=Board A,bcd=0105", "--device", "vid=1234,pid=ABCD,bcd=1a00,product=Other,serial=7"},
       {"0  " + path + " *  0483:DF11  1\\.05   3677375A3036  Board A",
        "1  " + path + " *  1234:ABCD  1a\\.00  7             Other"}},
      // The serial stays one word: none is "-", a space or a backslash is escaped; "?" when unreadable.
      {{"--device", "serial=,product=P", "--device", "serial=A B\\C,product=Q"},
       {"0  " + path + " *  0483:DF11  22\\.00  -            P", "1  " + path + " *  0483:DF11  22\\.00  A\\\\x20B\\\\x5CC  Q"}},
  };
  for (const auto& c : cases) {
    // The rows differ only in the launcher options, so printing them names the failing case.
    SCOPED_TRACE(testing::PrintToString(c.sim));
    const auto r = List(c.sim);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), c.lines.size()) << r.out;
    std::set<std::string> paths;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      // regex_match must match the whole line, not just a part of it, and fills m for the path
      // capture.
      ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(c.lines[i]))) << lines[i];
      paths.insert(m[1]);
    }
    // The set drops duplicates, so a size below the line count means two devices printed the same
    // path.
    EXPECT_EQ(paths.size(), lines.size()) << "two devices share a path:\n" << r.out;
    // "None found" is for the person, not for a script counting lines.
    EXPECT_EQ(r.err.find("No DFU device found.") != std::string::npos, lines.empty()) << r.err;
  }
}

TEST(CliList, VerboseShowsEveryTargetWithItsSectors) {
  const auto r = List({"--devices", "1"}, {"--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  // The device line keeps the same form as without --verbose; the map lines follow it.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("0  usb:\\S+  0483:DF11  22\\.00  3677375A3036  STM32  BOOTLOADER")))
      << lines[0];
  // Each target's table repeats this header. The expected lines compare as exact strings, so every
  // column's spacing and alignment is part of the check.
  const std::string header = "      sector  start       end         size      rights";
  const std::vector<std::string> expected = {
      "    option bytes: alt 1, 0x1FFFC000, 16 bytes (layout not known: 'oskadi-dfu options' shows them raw)",
      "    alt 0: Internal Flash (12 sectors)",
      header,
      "           0  0x08000000  0x08003FFF    16 KiB  RWE",
      "           1  0x08004000  0x08007FFF    16 KiB  RWE",
      "           2  0x08008000  0x0800BFFF    16 KiB  RWE",
      "           3  0x0800C000  0x0800FFFF    16 KiB  RWE",
      "           4  0x08010000  0x0801FFFF    64 KiB  RWE",
      "           5  0x08020000  0x0803FFFF   128 KiB  RWE",
      "           6  0x08040000  0x0805FFFF   128 KiB  RWE",
      "           7  0x08060000  0x0807FFFF   128 KiB  RWE",
      "           8  0x08080000  0x0809FFFF   128 KiB  RWE",
      "           9  0x080A0000  0x080BFFFF   128 KiB  RWE",
      "          10  0x080C0000  0x080DFFFF   128 KiB  RWE",
      "          11  0x080E0000  0x080FFFFF   128 KiB  RWE",
      "    alt 1: Option Bytes (1 sector)",
      header,
      "           0  0x1FFFC000  0x1FFFC00F      16 B  RW-",
      "    alt 2: OTP Memory (2 sectors)",
      header,
      "           0  0x1FFF7800  0x1FFF79FF     512 B  RW-",
      "           1  0x1FFF7A00  0x1FFF7A0F      16 B  RW-",
  };
  // Skips the device line already matched and compares the rest in order, so an extra, missing or
  // reordered line fails.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected) << r.out;
}

TEST(CliList, DeviceThatCannotBeOpenedIsListedWithTheUdevRule) {
  // Runs once plain and once with --verbose. In both, a device denied opening gives one line with
  // '-' for the version and '?' for the serial, and the exit status stays 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--verbose"}}) {
    const auto r = List({"--devices", "2", "--deny-open"}, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;  // no map for a device we may not open
    // The pattern is built with to_string(i), so the two lines must carry indices 0 and 1 in that
    // order.
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::to_string(i) +
                                                        "  usb:\\S+  0483:DF11  -      \\?  cannot open: permission denied: "
                                                        "install the udev rule 70-oskadi-flash\\.rules \\(see README, "
                                                        "Install\\)")))
          << lines[i];
  }
}

// One device of two may be the one refused: the other is listed whole.
TEST(CliList, OnlyTheDeviceThatCannotBeOpenedLacksItsName) {
  // The serials OPEN1 and SHUT2 tell the two lines apart; only the second device carries
  // deny-open.
  const auto r = List({"--device", "serial=OPEN1", "--device", "serial=SHUT2,deny-open"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("0  usb:\\S+  0483:DF11  22\\.00  OPEN1  STM32  BOOTLOADER"))) << lines[0];
  // The serial column takes the width of the widest serial. OPEN1 is five characters, so '?' is
  // followed by six spaces here, against two when every serial is '?'.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("1  usb:\\S+  0483:DF11  -      \\?      cannot open: permission denied: .*")))
      << lines[1];
}

// A product string is the device's to choose: a newline or an escape
// sequence in it is shown, never obeyed, so each device stays one line.
TEST(CliList, ControlCharactersInAProductStringAreShownEscaped) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--verbose"}}) {
    // The product text holds a newline followed by what looks like a device line, plus ESC and BEL
    // bytes. All of it reaches the launcher as one argument.
    const auto r = List({"--device", "product=Evil\n1  usb:9-9:0483:DF11  0483:DF11  1.00  Forged\x1b[2J\x1b]0;t\x07",
                         "--device", "product=Good"},
                        args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> devices;
    for (const auto& line : Lines(r.out))
      if (line.rfind("  ", 0) != 0) devices.push_back(line);  // map lines are indented
    // Exactly two unindented lines shows the embedded newline did not start a line of its own.
    ASSERT_EQ(devices.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(
        devices[0], std::regex("0  usb:\\S+  0483:DF11  22\\.00  3677375A3036  Evil\\\\n1  usb:9-9:0483:DF11  0483:DF11  1\\.00  "
                               "Forged\\\\x1b\\[2J\\\\x1b\\]0;t\\\\x07")))
        << devices[0];
    EXPECT_TRUE(std::regex_match(devices[1], std::regex("1  usb:\\S+  0483:DF11  22\\.00  3677375A3036  Good"))) << devices[1];
    // No raw ESC or BEL byte may reach stdout in either mode, including verbose map lines not
    // matched above.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  }
}

TEST(CliList, UsageErrors) {
  // Each list is something list does not take: a stray operand, a value on a flag that takes none,
  // and an unknown option. Each must exit 2 with a message naming the command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"extra"}, {"--verbose=yes"}, {"--all"}}) {
    const auto r = List({"--devices", "0"}, args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("oskadi-dfu list"), std::string::npos) << r.err;
  }
  // --help runs the tool directly, without the launcher, and must exit 0 with the usage on stdout.
  const auto r = RunProcess({OSKADI_DFU_BIN, "list", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: oskadi-dfu list [--verbose]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace oskadi
