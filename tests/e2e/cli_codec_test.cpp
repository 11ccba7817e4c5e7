#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

using test::RunProcess;



std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct CliCodec : TestDir {
  std::filesystem::path plain, encrypted, back;
  std::string content = RandomBytes(5000 + 7);
  void SetUp() override {
    TestDir::SetUp();
    plain = path / "fw.plain.dfu";
    encrypted = path / "fw.dfu";
    back = path / "fw.back.dfu";
    WriteWhole(plain, content);
  }
  test::ProcessResult Dfu(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), OSKADI_DFU_BIN);
    return RunProcess(args, input);
  }
};

TEST_F(CliCodec, EncryptThenDecryptGivesTheFileBack) {
  auto r = Dfu({"encrypt", plain, encrypted});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(encrypted), content.size() + 8);
  EXPECT_NE(ReadWhole(encrypted).substr(8, 64), content.substr(0, 64));
  r = Dfu({"decrypt", encrypted, back});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadWhole(back), content);
}

TEST_F(CliCodec, PasswordFromStandardInputIsUsedAndNeverAnother) {
  ASSERT_EQ(Dfu({"encrypt", "--password-stdin", plain, encrypted}, "other secret\n").exit_code, 0);
  // The program's own password reads it as other bytes of the same length.
  ASSERT_EQ(Dfu({"decrypt", encrypted, back}).exit_code, 0);
  EXPECT_EQ(ReadWhole(back).size(), content.size());
  EXPECT_NE(ReadWhole(back), content);
  ASSERT_EQ(Dfu({"decrypt", "--password-stdin", encrypted, back}, "other secret\r\n").exit_code, 0);
  EXPECT_EQ(ReadWhole(back), content);
}

TEST_F(CliCodec, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"encrypt"},
      {"encrypt", "a"},
      {"encrypt", "a", "b", "c"},
      {"decrypt", "--password", "x", "a", "b"},
      {"encrypt", "--password-stdin=yes", "a", "b"},
  };
  for (const auto& c : cases) {
    const auto r = Dfu(c);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c);
    EXPECT_FALSE(r.err.empty());
  }
  const auto r = Dfu({"encrypt", "--password-stdin", plain, encrypted}, "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("no password"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(encrypted));
}

TEST_F(CliCodec, HelpDescribesEachCommand) {
  for (const char* c : {"encrypt", "decrypt"}) {
    const auto r = Dfu({c, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(std::string("oskadi-dfu ") + c), std::string::npos);
  }
  const auto r = Dfu({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("decrypt"), std::string::npos);
}

TEST_F(CliCodec, FileErrorsNameThePathAndLeaveTheOutputAlone) {
  WriteWhole(back, "precious");
  auto r = Dfu({"decrypt", path / "missing.dfu", back});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("missing.dfu"), std::string::npos) << r.err;
  EXPECT_EQ(ReadWhole(back), "precious");

  r = Dfu({"encrypt", plain, path / "no-such-dir" / "fw.dfu"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("no-such-dir"), std::string::npos) << r.err;

  r = Dfu({"encrypt", path, encrypted});  // a folder is no firmware file
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_FALSE(std::filesystem::exists(encrypted));
}

TEST_F(CliCodec, BrokenSettingsFileIsAClearError) {
  const auto config = path / "config";
  std::filesystem::create_directories(config / "oskadi-flash");
  WriteWhole(config / "oskadi-flash" / "oskadi-flash.conf", "[Codec]\nKey=nothex\n");
  const auto r = RunProcess({OSKADI_DFU_BIN, "encrypt", plain, encrypted}, "", {{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("oskadi-flash.conf"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(encrypted));
}

}  // namespace
}  // namespace oskadi
