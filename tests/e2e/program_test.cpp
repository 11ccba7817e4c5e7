#include <gtest/gtest.h>

#include <regex>

#include "tests/support/run_process.h"

namespace oskadi {
namespace {

// The window program under the launcher: it must come up, stay up, and find
// the device on its own (enumerate it, open it and read its memory map), which
// the simulated device's request count shows from the outside.
TEST(Program, ComesUpAndSelectsTheOnlyDeviceUnderTheLauncher) {
  const auto r = test::RunProcess({OSKADI_DFUSIM_BIN, "--report", "--", "timeout", "5", OSKADI_FLASH_BIN}, "",
                                  {{"QT_QPA_PLATFORM", "offscreen"}});
  EXPECT_EQ(r.exit_code, 124) << r.err;  // still running when the timeout stopped it
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("standard=(\\d+)"))) << r.err;
  // Product string, device descriptor and the three layout strings at least.
  EXPECT_GE(std::stoi(m[1]), 5) << r.err;
}

}  // namespace
}  // namespace oskadi
