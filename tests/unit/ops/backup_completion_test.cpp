// The backup's completion over the real file layer and codec. Only the device
// half of the layer is stood in for, by an upload that has already read the
// device, so that a test can force a file call to fail or an image to be
// larger than any simulated device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>

#include "codec/codec.h"
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/file/files.h"
#include "dfuse/result_codes.h"
#include "ops/flash_operations.h"
#include "platform/temp_dir.h"
#include "tests/support/test_dir.h"

namespace oskadi::ops {
namespace {

using namespace dfuse;
namespace fs = std::filesystem;

// A library whose device half does nothing real. Launch stores the context's image handle, and the
// first status poll reports an upload at 100% with that handle, so one timer tick completes the
// backup. The file calls go to a real TDfuseFiles unless a result or size is forced.
class FinishedUpload final : public IDfuseLibrary {
 public:
  TDfuseFiles files;
  // When set, the matching file call returns this code without touching the disk.
  std::optional<DWORD> create_result, append_result;  // forced, when set
  // Replaces GetImageSize's answer, so sizes larger than any simulated device can be reported.
  std::optional<DWORD> image_size;                    // claimed, when set
  // Called with the file name before the create, so a test can inspect the file as it exists at
  // that moment.
  std::function<void(const char*)> on_create;

  DWORD STDFU_Open(const char*, HANDLE*) override { return STDFU_NOTIMPLEMENTED; }
  DWORD STDFU_Close(HANDLE*) override { return STDFU_NOTIMPLEMENTED; }
  DWORD STDFU_GetDeviceDescriptor(HANDLE*, USB_DEVICE_DESCRIPTOR*) override { return STDFU_NOTIMPLEMENTED; }
  DWORD STDFU_GetDFUDescriptor(HANDLE*, DWORD*, DWORD*, DFU_FUNCTIONAL_DESCRIPTOR*) override {
    return STDFU_NOTIMPLEMENTED;
  }
  DWORD STDFUPRT_CreateMappingFromDevice(const char*, PMAPPING*, DWORD*) override { return STDFU_NOTIMPLEMENTED; }
  DWORD STDFUPRT_LaunchOperation(PDFUThreadContext c, DWORD* code) override {
    image_ = c->hImage;
    *code = 1;
    return STDFUPRT_NOERROR;
  }
  DWORD STDFUPRT_GetOperationStatus(DWORD, PDFUThreadContext c) override {
    c->Operation = OPERATION_UPLOAD;
    c->hImage = image_;
    c->Percent = 100;
    return STDFUPRT_NOERROR;
  }
  DWORD STDFUPRT_StopOperation(DWORD, PDFUThreadContext) override { return STDFUPRT_BADPARAMETER; }

  DWORD STDFUFILES_OpenExistingDFUFile(const char* n, HANDLE* f, WORD* v, WORD* p, WORD* b, BYTE* c) override {
    return files.STDFUFILES_OpenExistingDFUFile(n, f, v, p, b, c);
  }
  DWORD STDFUFILES_ReadImageFromDFUFile(HANDLE f, int r, HANDLE* i) override {
    return files.STDFUFILES_ReadImageFromDFUFile(f, r, i);
  }
  DWORD STDFUFILES_GetImageAlternate(HANDLE i, BYTE* a) override { return files.STDFUFILES_GetImageAlternate(i, a); }
  DWORD STDFUFILES_CloseDFUFile(HANDLE f) override { return files.STDFUFILES_CloseDFUFile(f); }
  DWORD STDFUFILES_CreateImageFromMapping(HANDLE* i, PMAPPING m) override {
    return files.STDFUFILES_CreateImageFromMapping(i, m);
  }
  DWORD STDFUFILES_FilterImageForOperation(HANDLE i, PMAPPING m, DWORD o, BOOL t) override {
    return files.STDFUFILES_FilterImageForOperation(i, m, o, t);
  }
  DWORD STDFUFILES_DuplicateImage(HANDLE s, HANDLE* d) override { return files.STDFUFILES_DuplicateImage(s, d); }
  DWORD STDFUFILES_SetImageName(HANDLE i, const char* n) override { return files.STDFUFILES_SetImageName(i, n); }
  DWORD STDFUFILES_GetImageSize(HANDLE i) override { return image_size.value_or(files.STDFUFILES_GetImageSize(i)); }
  DWORD STDFUFILES_GetImageNbElement(HANDLE i, DWORD* n) override { return files.STDFUFILES_GetImageNbElement(i, n); }
  DWORD STDFUFILES_GetImageElement(HANDLE i, DWORD r, DFUIMAGEELEMENT* e) override {
    return files.STDFUFILES_GetImageElement(i, r, e);
  }
  DWORD STDFUFILES_CreateNewDFUFile(const char* n, HANDLE* f, WORD v, WORD p, WORD b) override {
    if (on_create) on_create(n);
    if (create_result) return *create_result;
    return files.STDFUFILES_CreateNewDFUFile(n, f, v, p, b);
  }
  DWORD STDFUFILES_AppendImageToDFUFile(HANDLE f, HANDLE i) override {
    if (append_result) return *append_result;
    return files.STDFUFILES_AppendImageToDFUFile(f, i);
  }
  DWORD STDFUFILES_DestroyImage(HANDLE* i) override { return files.STDFUFILES_DestroyImage(i); }
  // Reports the file layer's last error text as a file error. An empty text leaves the failure's
  // kind at its default.
  TFailure LastError() const override {
    TFailure f;
    f.message = files.LastErrorText();
    if (!f.message.empty()) f.kind = TErrorKind::kFile;
    return f;
  }

 private:
  HANDLE image_ = 0;
};

// Keeps every log line and only the latest progress text. It always names the same device link.
struct Host final : IOperationHost {
  std::vector<std::string> log;
  std::string progress;
  void Log(const std::string& text) override { log.push_back(text); }
  std::optional<std::string> SelectedDeviceLink() override { return "usb:1-1:0483:DF11"; }
  void ShowProgress(int, const std::string& bytes) override { progress = bytes; }
};

// The mapping has two readable sectors of 0x4000 bytes each, which makes 32768 bytes. That is the
// "Size: 32768" the failure logs expect.
struct BackupCompletion : TestDir {
  std::string saved_runtime;
  bool had_runtime = false;
  FinishedUpload dfu;
  Host host;
  std::vector<TMappingsector> sectors = {{0x08000000, 0, 0, 0x4000, BIT_READABLE, 0},
                                         {0x08004000, 0, 1, 0x4000, BIT_READABLE | BIT_WRITEABLE, 0}};
  TMapping mapping;
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  fs::path out;

  void SetUp() override {
    TestDir::SetUp();
    // XDG_RUNTIME_DIR is saved and pointed at a folder inside the test folder, so the run-time
    // folder the code sees belongs to the test. TearDown restores or unsets it.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) had_runtime = true, saved_runtime = v;
    fs::create_directory(path / "run");
    setenv("XDG_RUNTIME_DIR", (path / "run").c_str(), 1);
    mapping.NbSectors = static_cast<DWORD>(sectors.size());
    mapping.pSectors = sectors.data();
    codec::ConfigureProgramCodec(codec, library, u"0123456789ABCDEF");
    // New files the codec writes get mode 0600.
    codec.SetNewFileMode(0600);
    out = path / "backup.dfu";
    // Seeding the output with "precious" shows whether the completion replaced it or left it
    // alone.
    WriteWhole(out, "precious");
  }
  void TearDown() override {
    if (had_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    TestDir::TearDown();
  }

  // Upload, then the tick that sees it complete.
  TOutcome Backup() {
    // Builds a selection already at kSelected with one mapping and starts the upload. The log is
    // then cleared so only the completion's lines are compared. A single OperationCtlTimer tick
    // sees 100% and finishes, and an operation code of 0 afterwards means nothing is still
    // running.
    TFlashOperations ops(dfu, host);
    ops.SetCodec(&codec);
    TSelectedDevice selected;
    selected.reached = TSelectedDevice::TStep::kSelected;
    selected.DeviceDesc.idVendor = 0x0483;
    selected.DeviceDesc.idProduct = 0xDF11;
    selected.map = TDeviceMap(&mapping, 1);
    ops.SetSelection(std::move(selected));
    ops.Upload(out.string());
    host.log.clear();
    ops.OperationCtlTimer();
    EXPECT_EQ(ops.m_OperationCode, 0u);
    return ops.Outcome();
  }

  // Lists only the names directly inside dir, without descending into subfolders.
  std::set<std::string> Entries(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(BackupCompletion, ThePlainFileIsMadeInThePrivateFolderForItsOwnerAlone) {
  ::umask(022);
  bool seen = false;
  dfu.on_create = [&](const char* name) {
    seen = true;
    struct stat st {};
    // lstat does not follow a link, so a symlink in the file's place would fail the S_ISREG check.
    ASSERT_EQ(::lstat(name, &st), 0) << name;  // made before the layer writes it: its mode is kept
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::path(name).parent_path(), platform::PrivateTempDir());
  };
  EXPECT_EQ(Backup(), TOutcome::kCompleted);
  EXPECT_TRUE(seen);
  // The output was replaced, nothing was left beside it, and the plain file in the private folder
  // was removed.
  EXPECT_NE(ReadWhole(out), "precious");
  EXPECT_EQ(Entries(path), (std::set<std::string>{"backup.dfu", "run"}));
  EXPECT_TRUE(Entries(platform::PrivateTempDir()).empty());
}

// The completion stops at the first call that fails, says why, and leaves
// the output and the private folder as they were.
TEST_F(BackupCompletion, TheFirstFailingFileCallEndsTheBackup) {
  // When the create fails, the append never runs and is absent from the log. In both rows the
  // image is still destroyed after the size is logged.
  const struct {
    const char* what;
    std::optional<DWORD> create, append;
    std::vector<std::string> log;
  } rows[] = {
      {"file not made", STDFUFILES_UNABLETOOPENFILE, std::nullopt,
       {"[B]STDFUFILES_CreateNewDFUFile (0x12346003): Unable to open file", "Size: 32768",
        "[F]STDFUFILES_DestroyImage (0x12340000): OK"}},
      {"image not appended", std::nullopt, STDFUFILES_BADFORMAT,
       {"[B]STDFUFILES_CreateNewDFUFile (0x12340000): OK",
        "[B]STDFUFILES_AppendImageToDFUFile (0x12346005): Bad file format", "Size: 32768",
        "[F]STDFUFILES_DestroyImage (0x12340000): OK"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    dfu.create_result = row.create;
    dfu.append_result = row.append;
    // The same fixture serves both rows. A failed row leaves the output as "precious", so the
    // second row starts from the same state.
    EXPECT_EQ(Backup(), TOutcome::kBackupFailed);
    EXPECT_EQ(host.log, row.log);
    EXPECT_EQ(ReadWhole(out), "precious");
    EXPECT_EQ(Entries(path), (std::set<std::string>{"backup.dfu", "run"}));
    EXPECT_TRUE(Entries(platform::PrivateTempDir()).empty());
  }
}

// Byte counts come from 64 bits: 2 GiB and more never read negative, and
// smaller ones read as they always did.
TEST_F(BackupCompletion, SizesPrintWholePastTwoGiB) {
  // 0x7FFFFFFF is the largest value a signed 32-bit number holds. Read that way, 0x80000000 would
  // print -2147483648 and 0xFFFFFFFF would print -1.
  const std::pair<DWORD, std::string> rows[] = {
      {40000, "40000"}, {0x7FFFFFFF, "2147483647"}, {0x80000000, "2147483648"}, {0xFFFFFFFF, "4294967295"}};
  for (const auto& [size, text] : rows) {
    dfu.image_size = size;
    EXPECT_EQ(Backup(), TOutcome::kCompleted);
    // Progress reads "N of N bytes" for a finished upload.
    EXPECT_EQ(host.progress, text + " of " + text + " bytes");
    EXPECT_NE(std::find(host.log.begin(), host.log.end(), "Size: " + text), host.log.end()) << text;
  }
}

}  // namespace
}  // namespace oskadi::ops
