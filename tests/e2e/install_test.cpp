#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "dfuse/usb/quirks.h"
#include "ops/failure_reason.h"
#include "oskadi_version.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::RunProcess;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool Executable(const fs::path& p) { return fs::is_regular_file(p) && access(p.c_str(), X_OK) == 0; }

// Where a shell would find a program, or "" when it is not installed.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && Executable(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return {};
}

struct Install : TestDir {
  // `cmake --install` of this build tree, as the README says to run it.
  fs::path InstallTo(const fs::path& prefix, const fs::path& destdir = {}) {
    const auto r = RunProcess({OSKADI_CMAKE_BIN, "--install", OSKADI_BUILD_DIR, "--prefix", prefix.string()}, "",
                              {{"DESTDIR", destdir.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return destdir.empty() ? prefix : destdir / prefix.relative_path();
  }
  // The installed tool with no configuration of the user's in the way.
  test::ProcessResult Dfu(const fs::path& bin, std::vector<std::string> args) {
    fs::create_directories(path / "home");
    args.insert(args.begin(), bin.string());
    return RunProcess(args, "", {{"XDG_CONFIG_HOME", (path / "home" / "config").string()},
                                 {"HOME", (path / "home").string()}});
  }
};

TEST_F(Install, PutsEveryFileInItsUsualPlace) {
  // A local install, and a distribution's (prefix /usr, staged with DESTDIR).
  for (const auto& [prefix, destdir] : {std::pair<fs::path, fs::path>{path / "local", {}}, {"/usr", path / "stage"}}) {
    SCOPED_TRACE(prefix);
    const fs::path root = InstallTo(prefix, destdir);
    EXPECT_TRUE(Executable(root / "bin" / "oskadi-flash"));
    EXPECT_TRUE(Executable(root / "bin" / "oskadi-dfu"));
    EXPECT_NE(Read(root / "share/oskadi-flash/oskadi-flash.conf").find("[Codec]"), std::string::npos);

    const std::string desktop = Read(root / "share/applications/oskadi-flash.desktop");
    EXPECT_EQ(desktop.rfind("[Desktop Entry]\n", 0), 0u) << desktop;
    for (const char* line : {"\nType=Application\n", "\nExec=oskadi-flash\n", "\nIcon=oskadi-flash\n"})
      EXPECT_NE(desktop.find(line), std::string::npos) << line;

    // Manual pages and completions where man and the shells look under the prefix.
    for (const char* file : {"share/man/man1/oskadi-dfu.1.gz", "share/man/man1/oskadi-flash.1.gz",
                             "share/bash-completion/completions/oskadi-dfu", "share/zsh/site-functions/_oskadi-dfu",
                             "share/fish/vendor_completions.d/oskadi-dfu.fish"})
      EXPECT_GT(fs::file_size(root / file), 0u) << file;
    const std::string metainfo = Read(root / "share/metainfo/example.oskadi.flash.metainfo.xml");
    EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">oskadi-flash.desktop</launchable>"), std::string::npos);

    const std::string icon = Read(root / "share/icons/hicolor/scalable/apps/oskadi-flash.svg");
    EXPECT_NE(icon.find("<svg"), std::string::npos);
    EXPECT_NE(icon.find("</svg>"), std::string::npos);

    // The rule file is the one the tool names when it is refused a device.
    const fs::path rules = root / "lib/udev/rules.d" / ops::kUdevRuleFile;
    ASSERT_TRUE(fs::is_regular_file(rules)) << rules;
    std::istringstream in(Read(rules));
    bool dfuClass = false;
    std::vector<std::string> ids;  // "0483:df11", as the rules name them
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      SCOPED_TRACE(line);
      EXPECT_NE(line.find("SUBSYSTEM==\"usb\""), std::string::npos);
      EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos);  // every rule grants access, nothing else
      const std::string vid = "ATTR{idVendor}==\"", pid = "ATTR{idProduct}==\"";
      if (const auto v = line.find(vid), p = line.find(pid); v != std::string::npos && p != std::string::npos)
        ids.push_back(line.substr(v + vid.size(), 4) + ":" + line.substr(p + pid.size(), 4));
      dfuClass |= line.find("ENV{ID_USB_INTERFACES}==\"*:fe0102:*\"") != std::string::npos;
    }
    // Every bootloader the layer knows by name, whatever its vendor, by its VID:PID.
    for (const auto& family : dfuse::usb::FamilyTable()) {
      char id[10];
      std::snprintf(id, sizeof id, "%04x:%04x", family.key.vid, family.key.pid);
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << family.part << " " << id;
    }
    EXPECT_TRUE(dfuClass);
  }
}

TEST_F(Install, DesktopEntryPassesTheValidator) {
  const std::string validator = FindInPath("desktop-file-validate");
  if (validator.empty()) GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
  const fs::path root = InstallTo(path / "prefix");
  const auto r = RunProcess({validator, (root / "share/applications/oskadi-flash.desktop").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");  // hints and warnings too
}

TEST_F(Install, MetainfoPassesTheValidator) {
  const std::string validator = FindInPath("appstreamcli");
  if (validator.empty()) GTEST_SKIP() << "appstreamcli is not installed (package appstream)";
  const fs::path root = InstallTo(path / "prefix");
  const auto r =
      RunProcess({validator, "validate", "--no-net", (root / "share/metainfo/example.oskadi.flash.metainfo.xml").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // What the software centre shows must be this build's version.
  EXPECT_NE(Read(root / "share/metainfo/example.oskadi.flash.metainfo.xml").find("<release version=\"" OSKADI_VERSION "\""),
            std::string::npos);
}

TEST_F(Install, InstalledToolFindsItsSettingsFile) {
  const fs::path root = InstallTo(path / "prefix");
  const fs::path dfu = root / "bin" / "oskadi-dfu";
  std::mt19937 rng(7);
  std::string content(3000, '\0');
  for (auto& c : content) c = static_cast<char>(rng());
  WriteFile(path / "fw.plain.dfu", content);

  auto r = Dfu(dfu, {"encrypt", "--raw", (path / "fw.plain.dfu").string(), (path / "fw.dfu").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The build tree's tool reads its own copy: the same password both ways.
  r = RunProcess({OSKADI_DFU_BIN, "decrypt", "--raw", (path / "fw.dfu").string(), (path / "back.dfu").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Read(path / "back.dfu"), content);

  // It is the installed file that was read: break it and the tool names it.
  const fs::path conf = root / "share/oskadi-flash/oskadi-flash.conf";
  WriteFile(conf, "[Codec]\nKey=nothex\n");
  r = Dfu(dfu, {"decrypt", (path / "fw.dfu").string(), (path / "back2.dfu").string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find(conf.string()), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path / "back2.dfu"));
}

}  // namespace
}  // namespace oskadi
