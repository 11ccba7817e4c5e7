/*
 * End-to-end tests of the oskadi-dfu encrypt, decrypt, pack and info commands, each run as a child
 * process through RunProcess, or through RunningProcess and forkpty when a signal or a terminal is
 * involved. The CliCodec fixture packs a fresh plain DfuSe file from seeded bytes in SetUp, and
 * each test calls the binary through Dfu. Tests check the exit code (0 success, 2 usage, 3 file
 * errors, 130 or 143 after a signal), the text on standard error, and what exists on disk
 * afterwards. Entries, TypeOf and MakeSocket build or inspect folder contents, so a
 * before-and-after comparison shows a refused command left nothing behind.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/dfuse_crc.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::RunProcess;

// Lists names in one folder only, without descending into subfolders. Tests compare two such sets
// taken before and after a command, so any leftover output or temporary file beside it shows up as
// a difference.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The kind of thing at p, without following a link.
unsigned TypeOf(const fs::path& p) {
  struct stat st {};
  // Keeps only the S_IFMT type bits and returns 0 when lstat fails, so a missing path never equals
  // an existing one. A symlink reports S_IFLNK rather than its target's type.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A listening-free UNIX socket bound at p, left in place.
void MakeSocket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The "%s" copy is cut to fit sun_path with its terminator, so a long test folder path would
  // bind a shortened name.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  // ASSERT_EQ in a void helper returns only from this helper on failure; the calling test keeps
  // running unless it checks for fatal failures.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
  ::close(fd);
}



std::string RandomBytes(std::size_t n) {
  // The fixed seed makes every call return the same bytes for the same n, and a longer call starts
  // with the bytes of a shorter one, so file contents are reproducible between runs.
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct CliCodec : TestDir {
  // All three paths live under the per-test folder: plain is the packed input, encrypted the
  // encrypt output, back the decrypt output.
  std::filesystem::path plain, encrypted, back;
  std::string content;  // a plain DfuSe file, as every firmware file holds
  void SetUp() override {
    TestDir::SetUp();
    plain = path / "fw.plain.dfu";
    encrypted = path / "fw.dfu";
    back = path / "fw.back.dfu";
    WriteWhole(path / "fw.bin", RandomBytes(5000 + 7));
    // Packs the payload as one element at 0x08000000 with fixed vid, pid and version. The
    // assertion stops the test at once if pack fails, so every test body starts from a valid plain
    // DfuSe file.
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--element", "0x08000000=" + (path / "fw.bin").string(), "-o", plain.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The plain bytes are kept in memory so later checks compare against them even after files in
    // the folder are overwritten.
    content = ReadWhole(plain);
  }
  test::ProcessResult Dfu(std::vector<std::string> args, const std::string& input = {}) {
    // The binary path becomes argv[0]; input is fed to the child's standard input, empty by
    // default.
    args.insert(args.begin(), OSKADI_DFU_BIN);
    return RunProcess(args, input);
  }
};

TEST_F(CliCodec, EncryptThenDecryptGivesTheFileBack) {
  auto r = Dfu({"encrypt", plain, encrypted});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Encryption adds exactly 8 bytes. The raw-decrypt check further down (100 bytes in, 92 out)
  // shows those 8 bytes lead the file.
  EXPECT_EQ(std::filesystem::file_size(encrypted), content.size() + 8);
  // The body after the 8-byte header must differ from the plain start, so a copy that merely
  // prepends a header fails here.
  EXPECT_NE(ReadWhole(encrypted).substr(8, 64), content.substr(0, 64));
  r = Dfu({"decrypt", encrypted, back});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadWhole(back), content);
}

TEST_F(CliCodec, PasswordFromStandardInputIsUsedAndNeverAnother) {
  ASSERT_EQ(Dfu({"encrypt", "--password-stdin", plain, encrypted}, "other secret\n").exit_code, 0);
  // The program's own password reads it as other bytes of the same length:
  // no DfuSe file, so nothing is written unless raw bytes are asked for.
  auto r = Dfu({"decrypt", encrypted, back});
  // A decrypt whose result does not parse as DfuSe is a file error (3), and the message covers
  // both possible causes.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("wrong password, or not an encrypted DfuSe file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(back));
  // With --raw the wrongly decrypted bytes are written anyway: same length as the plain file,
  // different content. Nothing rejects a wrong key short of the DfuSe parse.
  ASSERT_EQ(Dfu({"decrypt", "--raw", encrypted, back}).exit_code, 0);
  EXPECT_EQ(ReadWhole(back).size(), content.size());
  EXPECT_NE(ReadWhole(back), content);
  // The key was given with "\n" and is matched here with "\r\n", so both line endings are stripped
  // before use.
  ASSERT_EQ(Dfu({"decrypt", "--password-stdin", encrypted, back}, "other secret\r\n").exit_code, 0);
  EXPECT_EQ(ReadWhole(back), content);
}

// A password line up to 4096 bytes is taken whole; anything longer (a file
// piped in by mistake) is refused rather than read whole or cut short.
TEST_F(CliCodec, PasswordFromStandardInputIsBounded) {
  // Exactly 4096 bytes followed by "\r\n" is the longest accepted line.
  const std::string longest(4096, 'k');
  ASSERT_EQ(Dfu({"encrypt", "--password-stdin", plain, encrypted}, longest + "\r\n").exit_code, 0);
  // Not cut short: one byte less is another password.
  EXPECT_EQ(Dfu({"decrypt", "--password-stdin", encrypted, back}, longest.substr(1) + "\n").exit_code, 3);
  // With no line ending at all, the whole input is still taken as the password.
  ASSERT_EQ(Dfu({"decrypt", "--password-stdin", encrypted, back}, longest).exit_code, 0);
  EXPECT_EQ(ReadWhole(back), content);
  fs::remove(encrypted);
  // Two inputs are refused as usage errors (2) with no output created: 4097 bytes, and 4 MiB (1 <<
  // 22) with no newline at all.
  for (const std::string& input : {longest + "k\n", std::string(1 << 22, 'k')}) {
    const auto r = Dfu({"encrypt", "--password-stdin", plain, encrypted}, input);
    EXPECT_EQ(r.exit_code, 2) << input.size();
    EXPECT_NE(r.err.find("longer than 4096 bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(encrypted));
  }
}

TEST_F(CliCodec, UsageErrorsExitWithTwo) {
  // Covers no command, an unknown command, missing and surplus paths, an option the command lacks
  // (--password), and a value attached to a flag.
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
  // Empty standard input gives no password; this is a usage error rather than encrypting with an
  // empty key.
  const auto r = Dfu({"encrypt", "--password-stdin", plain, encrypted}, "");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("no password"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(encrypted));
}

TEST_F(CliCodec, HelpDescribesEachCommand) {
  // Each subcommand's --help goes to standard output with exit 0 and names itself as "oskadi-dfu
  // <command>".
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
  // The existing output must survive a failed decrypt byte for byte.
  WriteWhole(back, "precious");
  auto r = Dfu({"decrypt", path / "missing.dfu", back});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("missing.dfu"), std::string::npos) << r.err;
  EXPECT_EQ(ReadWhole(back), "precious");

  // The error must name the missing folder, not just the full output path.
  r = Dfu({"encrypt", plain, path / "no-such-dir" / "fw.dfu"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("no-such-dir"), std::string::npos) << r.err;

  // A folder as input is a file error (3), and no output appears.
  r = Dfu({"encrypt", path, encrypted});  // a folder is no firmware file
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_FALSE(std::filesystem::exists(encrypted));
}

// encrypt takes what decrypt would give back: a DfuSe file, unless --raw
// asks for any file as it is.
TEST_F(CliCodec, EncryptTakesOnlyDfuseFilesUnlessRaw) {
  std::string miscounted = content;
  miscounted[10] = 2;  // a second target is claimed that is not there
  // FixDfuseCrc recomputes the trailing CRC, so the file fails only on its claimed target count,
  // not on its checksum.
  test::FixDfuseCrc(miscounted);
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } rows[] = {
      {"empty", "", "(ParseDFU_File (0x"},
      {"random bytes", RandomBytes(3000), "(ParseDFU_File (0x"},
      {"cut short", content.substr(0, content.size() - 1), "(ParseDFU_File (0x"},
      {"targets that do not hold", miscounted, "(STDFUFILES_OpenExistingDFUFile (0x12346005): Bad file format)"},
  };
  const fs::path in = path / "in.bin";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteWhole(in, row.bytes);
    fs::remove(encrypted);
    auto r = Dfu({"encrypt", in, encrypted});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    // The message names the input's file name and the layer's reason in parentheses. The first
    // three rows match only the prefix of the ParseDFU_File code.
    EXPECT_NE(r.err.find("in.bin: not a DfuSe file " + std::string(row.reason)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing written (--raw encrypts any file)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(encrypted));
    // --raw accepts every row, including the empty file, and raw decrypt must give the exact bytes
    // back.
    r = Dfu({"encrypt", "--raw", in, encrypted});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(Dfu({"decrypt", "--raw", encrypted, back}).exit_code, 0);
    EXPECT_EQ(ReadWhole(back), row.bytes);
  }
}

// The settings file holds the password every command needs: no command
// writes over it, whatever name or link leads there.
TEST_F(CliCodec, TheSettingsFileIsNoCommandsOutput) {
  // The settings path is XDG_CONFIG_HOME/oskadi-flash/oskadi-flash.conf, with XDG_CONFIG_HOME
  // pointed at this folder for each child.
  const auto config = path / "config";
  const auto settings = config / "oskadi-flash" / "oskadi-flash.conf";
  fs::create_directories(settings.parent_path());
  ASSERT_EQ(Dfu({"encrypt", plain, encrypted}).exit_code, 0);
  // link.dfu reaches the settings file through a symlink, to show the refusal follows links and
  // does not just compare names.
  fs::create_symlink(settings, path / "link.dfu");
  const std::vector<std::vector<std::string>> commands = {
      {"encrypt", plain.string(), settings.string()},
      {"decrypt", encrypted.string(), settings.string()},
      {"decrypt", encrypted.string(), (path / "link.dfu").string()},
      {"pack", "--vid=1", "--pid=2", "--version=3", "--element", "0x08000000=" + (path / "fw.bin").string(), "-o",
       settings.string()},
  };
  // The first pass has no settings file yet, so commands must refuse to create one where it is
  // looked for. The second pass copies the build tree's file into place and requires it unchanged.
  for (const bool exists : {false, true}) {
    // The program's own, from the build tree's data folder beside bin/.
    if (exists)
      fs::copy_file(fs::path(OSKADI_DFU_BIN).parent_path() / ".." / "share" / "oskadi-flash" / "oskadi-flash.conf",
                    settings);
    const std::string before = exists ? ReadWhole(settings) : "";
    for (const auto& args : commands) {
      SCOPED_TRACE(testing::PrintToString(args) + (exists ? " over it" : " where it is looked for"));
      std::vector<std::string> argv = {OSKADI_DFU_BIN};
      argv.insert(argv.end(), args.begin(), args.end());
      // The environment override applies only to the child, so the test process's own XDG settings
      // are left alone.
      const auto r = RunProcess(argv, "", {{"XDG_CONFIG_HOME", config.string()}});
      EXPECT_EQ(r.exit_code, 3) << r.err;
      EXPECT_NE(r.err.find("It is the program's settings file, which holds the codec password"), std::string::npos)
          << r.err;
      // Checked after every command: the file is neither created in the first pass nor removed in
      // the second.
      EXPECT_EQ(fs::exists(settings), exists);
      if (exists) EXPECT_EQ(ReadWhole(settings), before);
    }
  }
}

TEST_F(CliCodec, BrokenSettingsFileIsAClearError) {
  const auto config = path / "config";
  std::filesystem::create_directories(config / "oskadi-flash");
  // A Key value that is not hex must fail with exit 3, name the settings file, and write no
  // output.
  WriteWhole(config / "oskadi-flash" / "oskadi-flash.conf", "[Codec]\nKey=nothex\n");
  const auto r = RunProcess({OSKADI_DFU_BIN, "encrypt", plain, encrypted}, "", {{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("oskadi-flash.conf"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(encrypted));
}

TEST_F(CliCodec, DecryptWritesNothingThatIsNoDfuseFile) {
  ASSERT_EQ(Dfu({"encrypt", plain, encrypted}).exit_code, 0);
  const std::string good = ReadWhole(encrypted);
  WriteWhole(path / "random.bin", RandomBytes(3000));
  ASSERT_EQ(Dfu({"encrypt", "--raw", path / "random.bin", path / "random.enc"}).exit_code, 0);
  ASSERT_EQ(Dfu({"encrypt", "--password-stdin", plain, path / "other.enc"}, "other secret\n").exit_code, 0);
  // Prefix, suffix and CRC hold; a second target is claimed that is not there.
  std::string miscounted = content;
  // Byte 10 is the last byte of the 11-byte DfuSe prefix, the target count, so 2 claims a second
  // target that the file does not hold.
  miscounted[10] = 2;
  test::FixDfuseCrc(miscounted);
  WriteWhole(path / "miscounted.dfu", miscounted);
  ASSERT_EQ(Dfu({"encrypt", "--raw", path / "miscounted.dfu", path / "miscounted.enc"}).exit_code, 0);
  const struct {
    const char* what;
    std::string bytes;
    // An empty reason matches at position 0 of any string, so rows without one check only the
    // general message.
    const char* reason = "";
  } rows[] = {
      {"empty", ""},
      {"three bytes", "abc"},
      {"cut inside the nonce", good.substr(0, 7)},
      {"cut short", good.substr(0, 100)},
      {"the plain file itself", content},
      {"encrypted under another password", ReadWhole(path / "other.enc"), "(ParseDFU_File (0x00000001)"},
      {"encrypted, but no DfuSe file inside", ReadWhole(path / "random.enc")},
      {"encrypted, a DfuSe file inside whose targets do not hold", ReadWhole(path / "miscounted.enc"),
       "(STDFUFILES_OpenExistingDFUFile (0x12346005): Bad file format)"},
  };
  const fs::path in = path / "in.dfu";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteWhole(in, row.bytes);
    fs::remove(back);
    // Taken before each decrypt, so any temporary file left beside the output appears as an extra
    // name.
    const auto before = Entries(path);
    auto r = Dfu({"decrypt", in, back});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("wrong password, or not an encrypted DfuSe file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    EXPECT_EQ(Entries(path), before);  // no output, nothing beside it
    // The second run of each row shows a refused decrypt leaves an existing output untouched.
    WriteWhole(back, "precious");
    EXPECT_EQ(Dfu({"decrypt", in, back}).exit_code, 3);
    EXPECT_EQ(ReadWhole(back), "precious");
  }
  // Raw bytes on request, but never from a file cut inside its nonce.
  WriteWhole(in, good.substr(0, 100));
  // A file cut after its 8-byte header still decrypts with --raw: 100 - 8 = 92 bytes.
  auto r = Dfu({"decrypt", "--raw", in, back});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadWhole(back).size(), 92u);  // the bytes near the cut decrypt wrong, as a cut body does
  EXPECT_EQ(ReadWhole(back).substr(0, 64), content.substr(0, 64));
  // Three bytes is shorter than the 8-byte header, so even --raw refuses with exit 3.
  WriteWhole(in, "abc");
  r = Dfu({"decrypt", "--raw", in, back});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("not an encrypted file"), std::string::npos) << r.err;
}

// encrypt, decrypt and pack write through the same writer: a link is written
// at its target, anything but a regular file is refused and left as it was.
TEST_F(CliCodec, EveryWriterWritesThroughLinksAndRefusesSpecialFiles) {
  ASSERT_EQ(Dfu({"encrypt", plain, encrypted}).exit_code, 0);
  // The shared pack arguments end with "-o", so each writer appends its output path right after.
  const std::vector<std::string> pack = {"pack", "--vid=1", "--pid=2", "--version=3", "--element",
                                         "0x08000000=" + (path / "fw.bin").string(), "-o"};
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const std::string&)> args;
  } writers[] = {
      {"encrypt", [&](const std::string& out) { return std::vector<std::string>{"encrypt", plain, out}; }},
      {"decrypt", [&](const std::string& out) { return std::vector<std::string>{"decrypt", encrypted, out}; }},
      {"pack",
       [&](const std::string& out) {
         auto a = pack;
         a.push_back(out);
         return a;
       }},
      {"pack --encrypt",
       [&](const std::string& out) {
         auto a = pack;
         // --encrypt follows the output path, which shows options are accepted after -o's value.
         a.insert(a.end(), {out, "--encrypt"});
         return a;
       }},
  };
  ASSERT_EQ(::mkfifo((path / "fifo").c_str(), 0600), 0);
  MakeSocket(path / "socket");
  fs::create_directory(path / "folder");
  fs::create_directory(path / "sub");
  const struct {
    std::string out;
    const char* says;
  } refused[] = {
      {"/dev/null", "Not a regular file (a character device)"},
      {(path / "fifo").string(), "Not a regular file (a FIFO)"},
      {(path / "socket").string(), "Not a regular file (a socket)"},
      {"/dev/stdout", "Not a regular file"},
      {(path / "folder").string(), "Is a directory"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    for (const auto& row : refused) {
      SCOPED_TRACE(row.out);
      // The type is recorded before each run to prove the special file was not replaced by a
      // regular one.
      const unsigned type = TypeOf(row.out);
      const auto before = Entries(path);
      const auto r = Dfu(w.args(row.out));
      EXPECT_EQ(r.exit_code, 3) << r.err;
      EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
      EXPECT_EQ(TypeOf(row.out), type);
      EXPECT_EQ(Entries(path), before);
    }
    // "-" is refused as a usage error (2) rather than taken as standard output. The check that
    // follows looks for a file named "-" in the test process's working directory.
    EXPECT_EQ(Dfu(w.args("-")).exit_code, 2);
    EXPECT_FALSE(fs::exists("-"));

    // A link, and a link to a file still to be made: the link stays, its target is written.
    WriteWhole(path / "target.dfu", "old");
    // Both link targets are relative and resolve against the test folder. The dangling one points
    // into sub, which exists, at a file that does not exist yet.
    fs::create_symlink("target.dfu", path / "link.dfu");
    fs::create_symlink("sub/new.dfu", path / "dangling.dfu");
    const auto before = Entries(path);
    for (const char* link : {"link.dfu", "dangling.dfu"}) {
      const auto r = Dfu(w.args((path / link).string()));
      EXPECT_EQ(r.exit_code, 0) << link << ": " << r.err;
      EXPECT_TRUE(fs::is_symlink(path / link)) << link;
    }
    EXPECT_NE(ReadWhole(path / "target.dfu"), "old");
    EXPECT_TRUE(fs::is_regular_file(path / "sub" / "new.dfu"));
    EXPECT_EQ(Entries(path), before);
    EXPECT_EQ(Entries(path / "sub"), std::set<std::string>{"new.dfu"});
    // Removed after each writer because create_symlink fails on a name that already exists, and
    // the next writer recreates the same links.
    for (const char* p : {"target.dfu", "link.dfu", "dangling.dfu", "sub/new.dfu"}) fs::remove(path / p);
  }
}

TEST_F(CliCodec, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((path / "fifo").c_str(), 0600), 0);
  const fs::path out = path / "out.dfu";
  // /dev/zero never ends, and opening a FIFO with no writer blocks, so these inputs only finish if
  // the type is checked before reading.
  for (const std::string& in : {std::string("/dev/zero"), (path / "fifo").string()}) {
    SCOPED_TRACE(in);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"encrypt", in, out},
             {"decrypt", in, out},
             {"info", in},
             {"pack", "--vid=1", "--pid=2", "--version=3", "--element", "0x08000000=" + in, "-o", out}}) {
      const auto r = Dfu(args);
      EXPECT_EQ(r.exit_code, 3) << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find("Not a regular file"), std::string::npos) << args[0] << ": " << r.err;
      // No command may leave the output behind, since none of them gets as far as writing.
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // The settings file too: a link to /dev/zero would never end.
  const auto config = path / "config";
  fs::create_directories(config / "oskadi-flash");
  // The settings file is read like any input, so a link to a character device must be refused the
  // same way.
  fs::create_symlink("/dev/zero", config / "oskadi-flash" / "oskadi-flash.conf");
  const auto r = RunProcess({OSKADI_DFU_BIN, "encrypt", plain, out}, "", {{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("oskadi-flash.conf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Not a regular file"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

// The output is written with no name until complete: a signal that ends the
// work leaves nothing behind, beside the output or anywhere.
TEST_F(CliCodec, CtrlCLeavesNoPartialOutput) {
  const fs::path big = path / "big.dfu", out = path / "out.dfu";
  WriteWhole(big, "");
  fs::resize_file(big, std::uint64_t{4} << 30);  // sparse: costs no disk, takes long to decrypt
  const auto before = Entries(path);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // --raw makes decrypt process the zero bytes without needing a valid DfuSe file, which keeps
    // the child busy long enough for the signal to arrive.
    test::RunningProcess run({OSKADI_DFU_BIN, "decrypt", "--raw", big.string(), out.string()}, {});
    // Until the output is being written: a descriptor open in this folder other than the input.
    bool writing = false;
    // Polls /proc/<pid>/fd up to 6000 times at 10 ms intervals, about 60 s. A descriptor under the
    // test folder other than the input means the output is being written.
    for (int i = 0; i < 6000 && !writing; ++i) {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(run.Pid()) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // rfind with start position 0 is a starts-with test on the link target's path.
        if (target.rfind(path.string() + "/", 0) == 0 && target != big.string()) writing = true;
      }
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(writing);
    run.Signal(sig);
    // Exit statuses follow the shell convention of 128 plus the signal: 130 for SIGINT (2), 143
    // for SIGTERM (15).
    EXPECT_EQ(run.Wait(), sig == SIGINT ? 130 : 143) << run.Text();
    EXPECT_NE(run.Text().find("interrupted"), std::string::npos) << run.Text();
    // Compared against the listing from before the loop, so neither signal may leave an output or
    // a temporary file.
    EXPECT_EQ(Entries(path), before);
  }
}

// Read from the terminal, the password is not shown, and the terminal gets its
// echo back whether the tool ends normally or by Ctrl-C.
TEST_F(CliCodec, PasswordTypedOnATerminalIsNotShownAndTheEchoComesBack) {
  // Waits up to ms for data and appends one read of at most 512 bytes. It returns false on
  // timeout, EOF or error, which ends the read loops once the child closes its side.
  const auto read_some = [](int fd, std::string& into, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);  // EIO once the other side has gone
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "Ctrl-C" : "Enter");
    fs::remove(encrypted);
    int master = -1;
    // forkpty gives the child a new pseudo-terminal as its controlling terminal and standard
    // input, so --password-stdin reads from a terminal here.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(OSKADI_DFU_BIN, OSKADI_DFU_BIN, "encrypt", "--password-stdin", plain.c_str(), encrypted.c_str(),
              static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit skips the parent's gtest state and atexit handlers in
      // the child.
      _exit(127);
    }
    std::string seen;
    // Reads until the prompt appears or 20 s pass without output.
    while (seen.find("Password: ") == std::string::npos && read_some(master, seen, 20000)) {
    }
    ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
    termios t{};
    // The master reports the terminal's current settings: echo must be off while the prompt waits.
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    // "\x03" is the default interrupt character, so the line discipline sends SIGINT to the child.
    // Both inputs begin with "typed sec", which the check after the wait looks for to show nothing
    // was echoed.
    const std::string typed = interrupt ? "typed sec\x03" : "typed secret\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Drains output until the child's side closes, so the waitpid that follows does not block on a
    // child writing to a full terminal.
    while (read_some(master, seen, 20000)) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    // Echo must be back on after either ending, including death by SIGINT.
    EXPECT_NE(t.c_lflag & ECHO, 0u);
    EXPECT_EQ(seen.find("typed sec"), std::string::npos) << seen;
    if (interrupt) {
      // Under a terminal interrupt the child must die by SIGINT itself, not exit with 130 as in
      // the earlier signal test, and it must leave no output.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
      EXPECT_FALSE(fs::exists(encrypted));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << seen;
      EXPECT_TRUE(fs::exists(encrypted));
    }
    ::close(master);
  }
}

}  // namespace
}  // namespace oskadi
