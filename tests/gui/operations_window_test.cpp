// Flash, Verify, Backup, Erase and Abort from the window's buttons, over the
// real DfuSe layer and a simulated device on the real libusb.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QRegularExpression>
#include <QTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include "app/flash_form.h"
#include "codec/codec.h"
#include "device/usb_enumerator.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/files.h"
#include "dfuse/layer/library.h"
#include "dfuse/result_codes.h"
#include "platform/settings.h"
#include "platform/temp_dir.h"
#include "sim/fixture.h"
#include "sim/profiles.h"
#include "tests/support/file_opens.h"
#include "tests/support/qt_environment.h"
#include "tests/support/recording_dialogs.h"
#include "tests/support/test_dir.h"

namespace oskadi::app {
namespace {

namespace fs = std::filesystem;
using sim::TestBed;


constexpr std::uint32_t kFlash = 0x08000000;

std::vector<std::uint8_t> Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Our plain temporary files still lying in the private folder.
std::vector<fs::path> LeftoverTempFiles() {
  std::vector<fs::path> out;
  const std::string mine = "tmpf-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(platform::PrivateTempDir()))
    if (e.path().filename().string().rfind(mine, 0) == 0) out.push_back(e.path());
  return out;
}

struct Operations : TestDir {
  test::RecordingDialogs dialogs;
  std::unique_ptr<dfuse::TDfuseLibrary> dfu;
  std::unique_ptr<device::TUsbEnumerator> enumerator;
  std::unique_ptr<TFlashForm> form;
  sim::SimDevice* dev = nullptr;
  std::vector<std::uint8_t> firmware = Random(40000, 7);  // three 16 KiB sectors, the last in part

  void TearDown() override {
    form.reset();
    TestBed::Get().UnplugAll();
    EXPECT_TRUE(LeftoverTempFiles().empty());
    TestDir::TearDown();
  }

  void Start(sim::DeviceConfig config = {}, dfuse::TDfuseDevices::Options options = {}) {
    dev = &TestBed::Get().Plug(config);
    dfu = std::make_unique<dfuse::TDfuseLibrary>(options);
    enumerator = std::make_unique<device::TUsbEnumerator>(dfu->Devices().Registry());
    TFlashForm::Services s;
    s.dfu = dfu.get();
    s.enumerator = enumerator.get();
    s.dialogs = &dialogs;
    s.devices = dfu->Devices().Registry();
    form = std::make_unique<TFlashForm>(s);
    form->OperationCtl->stop();  // the test ticks by hand
    ASSERT_TRUE(form->Ops.MappingRead());
  }

  // An encrypted firmware file with the given images (alternate, address, bytes);
  // a plain DfuSe file when not encrypted.
  fs::path FirmwareFile(const std::vector<std::tuple<std::uint8_t, std::uint32_t, std::vector<std::uint8_t>>>& images,
                        const std::string& name = "fw.dfu", bool encrypted_file = true) {
    dfuse::TDfuseFiles files;
    const fs::path plain = path / (name + ".plain"), encrypted = path / name;
    dfuse::HANDLE file = 0;
    EXPECT_EQ(files.STDFUFILES_CreateNewDFUFile(plain.c_str(), &file, 0x0483, 0xDF11, 0x2200), dfuse::STDFUFILES_NOERROR);
    for (const auto& [alt, address, bytes] : images) {
      auto image = std::make_shared<dfuse::Image>();
      image->alternate = alt;
      image->name = "firmware";
      image->elements.push_back({address, bytes});
      EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, files.AddImage(image)), dfuse::STDFUFILES_NOERROR);
    }
    EXPECT_EQ(files.STDFUFILES_CloseDFUFile(file), dfuse::STDFUFILES_NOERROR);
    if (!encrypted_file) {
      fs::rename(plain, encrypted);
      return encrypted;
    }
    codec::TCryptographicLibrary lib;
    codec::TCodec codec;
    codec::ConfigureProgramCodec(codec, lib, platform::LoadCodecPassword());
    codec.EncryptFile(plain, encrypted);
    fs::remove(plain);
    return encrypted;
  }

  QStringList Log() const { return form->Memo1->toPlainText().split('\n'); }
  // Everything logged from now on.
  int Mark() const { return static_cast<int>(Log().size()); }
  QStringList LogSince(int mark) const { return Log().mid(mark); }

  // Ticks as the timer would until the operation has ended.
  void RunToEnd(int limit_ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (form->Ops.Busy() && t.elapsed() < limit_ms) {
      form->OperationCtlTimer();
      QTest::qWait(5);
    }
    ASSERT_FALSE(form->Ops.Busy()) << "operation did not end";
    form->OperationCtlTimer();  // the next tick unlocks
  }
  void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  void Choose(const fs::path& file) { form->dfuSelector->setText(QString::fromStdString(file.string())); }
};

QString Hex2(unsigned b) { return QString("%1").arg(b, 2, 16, QChar('0')).toUpper(); }

QString HexHandleLine(const QStringList& log) {
  for (const auto& l : log)
    if (l.startsWith("hImage: ")) return l;
  return {};
}

TEST_F(Operations, ChoosingAFileChecksItAndFlashWritesExactlyTheImage) {
  Start();
  dev->Fill(kFlash, 0x40000, 0x00);  // programmed: the flash must be erased first
  const auto file = FirmwareFile({{1, 0x1FFFC000, Random(16, 1)}, {0, kFlash, firmware}});
  int mark = Mark();
  Choose(file);
  const QStringList check = LogSince(mark);
  ASSERT_EQ(check.size(), 3);
  EXPECT_EQ(check[0], "VID/PID: 0x0483/0xDF11");
  EXPECT_EQ(check[1], "Version: 0x2200");
  EXPECT_TRUE(check[2].startsWith("CRC: 0x")) << check[2].toStdString();

  mark = Mark();
  Click(form->btnUpgrade);
  EXPECT_NE(form->Ops.m_OperationCode, 0u);
  RunToEnd();
  const QStringList log = LogSince(mark);
  const QStringList expected = {
      "[U]STDFUFILES_OpenExistingDFUFile (0x12340000): OK",
      "[U]STDFUFILES_GetImageAlternate (0x12340000): OK",
      "Alt: 1",
      "[U]STDFUFILES_GetImageAlternate (0x12340000): OK",
      "Alt: 0",
      "[U]STDFUFILES_CloseDFUFile (0x12340000): OK",
      "[U]STDFUFILES_FilterImageForOperation (0x12340000): OK",
      HexHandleLine(log),
      "[U]STDFUPRT_LaunchOperation (0x12340000): OK",
      "Size: 40000",
      "[F]STDFUFILES_DestroyImage (0x12340000): OK",
  };
  EXPECT_EQ(log, expected);
  EXPECT_TRUE(HexHandleLine(log).contains(QRegularExpression("^hImage: [0-9A-F]{8}$")));
  EXPECT_EQ(dev->Read(kFlash, firmware.size()), firmware);
  // Exactly the three touched sectors were erased: the rest of the third is
  // blank, the fourth keeps what it held.
  const auto rest = dev->Read(kFlash + 40000, 0xC000 - 40000);
  EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](auto b) { return b == 0xFF; }));
  EXPECT_EQ(dev->Read(kFlash + 0xC000, 0x4000), std::vector<std::uint8_t>(0x4000, 0x00));
  EXPECT_EQ(form->StatusPanel0->text(), "40000 of 40000 bytes");
  EXPECT_FALSE(form->btnAbort->isEnabled());
  EXPECT_TRUE(form->btnUpgrade->isEnabled());
}

// Every tick's step is drawn, however small: what the window shows, read
// back from the screen, grows at each one.
TEST_F(Operations, TheProgressBarMovesWithEveryTick) {
  Start();
  form->show();
  QApplication::processEvents();
  const auto filled = [&] {
    const QRect bar(form->m_Progress->mapTo(form.get(), QPoint(0, 0)), form->m_Progress->size());
    const QImage shown = form->screen()->grabWindow(form->winId(), bar.x(), bar.y(), bar.width(), bar.height()).toImage();
    const QColor chunk = form->m_Progress->palette().color(QPalette::Highlight);
    int n = 0;
    for (int x = 0; x < shown.width(); ++x) {
      const QColor c = shown.pixelColor(x, shown.height() / 2);
      n += std::abs(c.red() - chunk.red()) + std::abs(c.green() - chunk.green()) + std::abs(c.blue() - chunk.blue()) < 60;
    }
    return n;
  };
  int last = -1;
  for (int percent = 20; percent <= 30; ++percent) {
    form->ShowProgress(percent, std::to_string(percent * 400) + " of 40000 bytes");
    QApplication::processEvents();
    const int now = filled();
    EXPECT_GT(now, last) << percent << "%";
    last = now;
  }
}

// The chosen file is read once: Flash and Verify take what its check read,
// until the file changes on disk.
TEST_F(Operations, TheChosenFileIsReadOnceForEveryOperationUntilItChanges) {
  Start();
  const auto file = FirmwareFile({{0, kFlash, firmware}});
  EXPECT_EQ(test::OpensDuring(file, [&] {
              Choose(file);
              Click(form->btnUpgrade);
              RunToEnd();
              Click(form->btnVerify);
              RunToEnd();
            }),
            1);
  EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kCompleted);
  // Rebuilt meanwhile: the next Verify reads the new file and finds the difference.
  auto changed = firmware;
  changed[100] ^= 0xFF;
  fs::rename(FirmwareFile({{0, kFlash, changed}}, "new.dfu"), file);
  Click(form->btnVerify);
  RunToEnd();
  EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kVerifyDifferent);
}

TEST_F(Operations, APlainDfuseFileIsUsedAsItIsAndOtherFormatsStayTheTools) {
  Start();
  const auto file = FirmwareFile({{0, kFlash, firmware}}, "plain.dfu", false);
  int mark = Mark();
  Choose(file);
  const QStringList check = LogSince(mark);
  ASSERT_EQ(check.size(), 4) << check.join('\n').toStdString();
  EXPECT_EQ(check[0], "Plain DfuSe file");
  EXPECT_EQ(check[1], "VID/PID: 0x0483/0xDF11");
  EXPECT_EQ(check[2], "Version: 0x2200");
  EXPECT_TRUE(check[3].startsWith("CRC: 0x")) << check[3].toStdString();

  mark = Mark();
  Click(form->btnUpgrade);
  RunToEnd();
  QStringList log = LogSince(mark);
  ASSERT_GE(log.size(), 2);
  EXPECT_EQ(log[0], "Plain DfuSe file");
  EXPECT_EQ(log[1], "[U]STDFUFILES_OpenExistingDFUFile (0x12340000): OK");
  EXPECT_EQ(dev->Read(kFlash, firmware.size()), firmware);
  mark = Mark();
  Click(form->btnVerify);
  RunToEnd();
  EXPECT_TRUE(LogSince(mark).contains("Verify successful!")) << LogSince(mark).join('\n').toStdString();

  // An Intel HEX file is no firmware file for the window: taken for an
  // encrypted one, it decrypts to no DfuSe file and nothing is written.
  dev->Fill(kFlash, 0x4000, 0x00);
  const fs::path hex = path / "fw.hex";
  WriteWhole(hex, ":0400000001020304F2\n:00000001FF\n");
  form->dfuSelector->blockSignals(true);
  Choose(hex);
  mark = Mark();
  Click(form->btnUpgrade);
  log = LogSince(mark);
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
  EXPECT_FALSE(log.join('\n').contains("Intel HEX")) << log.join('\n').toStdString();
  EXPECT_EQ(dev->Read(kFlash, 0x4000), std::vector<std::uint8_t>(0x4000, 0x00));
}

TEST_F(Operations, VerifyReportsSuccessThenTheFirstDifference) {
  Start();
  const auto file = FirmwareFile({{0, kFlash, firmware}});
  dev->Fill(kFlash, 0x10000, 0xFF);
  dev->Write(kFlash, firmware);
  form->dfuSelector->blockSignals(true);
  Choose(file);
  int mark = Mark();
  Click(form->btnVerify);
  RunToEnd();
  QStringList log = LogSince(mark);
  EXPECT_TRUE(log.contains("[V]STDFUFILES_ReadImageFromDFUFile (0x12340000): OK"));
  EXPECT_FALSE(log.contains("[V]STDFUFILES_CloseDFUFile (0x12340000): OK"));
  const int n = static_cast<int>(log.indexOf("[V]STDFUFILES_GetImageNbElement (0x12340000): OK"));
  ASSERT_GE(n, 0) << log.join('\n').toStdString();
  const QStringList tail = log.mid(n + 1);
  // One [D] and one [S] line per element (the image is cut at sector boundaries).
  EXPECT_EQ(tail.count("[V][D]STDFUFILES_GetImageElement (0x12340000): OK"), 3);
  EXPECT_EQ(tail.mid(tail.size() - 4),
            QStringList({"[V][S]STDFUFILES_DestroyImage (0x12340000): OK", "Verify successful!", "Size: 40000",
                         "[F]STDFUFILES_DestroyImage (0x12340000): OK"}));
  EXPECT_EQ(form->Ops.m_BufferedImage, 0u);

  dev->Write(kFlash + 0x4002, std::vector<std::uint8_t>{static_cast<std::uint8_t>(firmware[0x4002] ^ 0x5A)});
  mark = Mark();
  Click(form->btnVerify);
  RunToEnd();
  log = LogSince(mark);
  const int diff = static_cast<int>(log.indexOf("Reading successful, but data not matched."));
  ASSERT_GE(diff, 0) << log.join('\n').toStdString();
  EXPECT_EQ(log.mid(diff + 1, 3),
            QStringList({"First difference at address 0x08004002: ", "File byte is 0x" + Hex2(firmware[0x4002]) + ".",
                         "Device byte is 0x" + Hex2(firmware[0x4002] ^ 0x5A) + "."}));
  EXPECT_FALSE(log.contains("Verify successful!"));
  EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kVerifyDifferent);
}

TEST_F(Operations, BackupWritesOnlyTheEncryptedFileHoldingTheDeviceMemory) {
  Start();
  dev->Fill(kFlash, 0x100000, 0xFF);
  dev->Write(kFlash + 0x20000, firmware);
  const fs::path chosen = path / "backup.dfu";
  // A file of the name the plain backup once had beside the output: not ours to touch.
  std::ofstream(path / "backup.oskadi.dfu") << "not ours";
  dialogs.save_answers.push_back(QString::fromStdString(chosen.string()));
  const int mark = Mark();
  Click(form->btnBackup);
  RunToEnd(60000);
  const QStringList log = LogSince(mark);
  EXPECT_EQ(log.mid(0, 4), QStringList({"[B]STDFUFILES_CreateImageFromMapping (0x12340000): OK",
                                        "[B]STDFUFILES_SetImageName (0x12340000): OK",
                                        "[B]STDFUFILES_FilterImageForOperation (0x12340000): OK",
                                        "[B]STDFUPRT_LaunchOperation (0x12340000): OK"}));
  EXPECT_EQ(log.mid(4), QStringList({"[B]STDFUFILES_CreateNewDFUFile (0x12340000): OK",
                                     "[B]STDFUFILES_AppendImageToDFUFile (0x12340000): OK",
                                     "[B]STDFUFILES_CloseDFUFile (0x12340000): OK", "Size: 1048576",
                                     "[F]STDFUFILES_DestroyImage (0x12340000): OK"}));
  EXPECT_TRUE(fs::exists(chosen));
  EXPECT_EQ(ReadWhole(path / "backup.oskadi.dfu"), "not ours");
  EXPECT_EQ(std::distance(fs::directory_iterator(path), {}), 2);

  // It decrypts into a DfuSe file of the device's identity holding its memory.
  codec::TCryptographicLibrary lib;
  codec::TCodec codec;
  codec::ConfigureProgramCodec(codec, lib, platform::LoadCodecPassword());
  codec.DecryptFile(path / "plain.dfu", chosen);
  dfuse::WORD vid = 0, pid = 0, version = 0;
  dfuse::DWORD crc = 0;
  ASSERT_EQ(dfuse::ParseDFU_File(path / "plain.dfu", vid, pid, version, crc), dfuse::DFU_FILE_NOERROR);
  EXPECT_EQ(vid, 0x0483);
  EXPECT_EQ(pid, 0xDF11);
  EXPECT_EQ(version, 0x2200);
  dfuse::TDfuseFiles files;
  dfuse::HANDLE file = 0, image = 0;
  dfuse::BYTE count = 0;
  ASSERT_EQ(files.STDFUFILES_OpenExistingDFUFile((path / "plain.dfu").c_str(), &file, &vid, &pid, &version, &count),
            dfuse::STDFUFILES_NOERROR);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(files.STDFUFILES_ReadImageFromDFUFile(file, 0, &image), dfuse::STDFUFILES_NOERROR);
  std::vector<std::uint8_t> memory;
  for (const auto& e : files.FindImage(image)->elements) {
    EXPECT_EQ(e.address, kFlash + memory.size());
    memory.insert(memory.end(), e.data.begin(), e.data.end());
  }
  EXPECT_EQ(memory, dev->Read(kFlash, 0x100000));
  EXPECT_EQ(files.FindImage(image)->name, chosen.string());
  files.STDFUFILES_CloseDFUFile(file);
}

// The save dialog opens beside the chosen firmware; with none chosen, where it always did.
TEST_F(Operations, TheBackupDialogOpensInTheFirmwaresFolder) {
  Start();
  Click(form->btnBackup);
  fs::create_directory(path / "board7");
  Choose(FirmwareFile({{0, kFlash, firmware}}, "board7/fw.dfu"));
  Click(form->btnBackup);
  EXPECT_EQ(dialogs.save_dirs, (std::vector<QString>{".", QString::fromStdString((path / "board7").string())}));
}

// A workaround the layer applies shows in the window's log too, once.
TEST_F(Operations, AQuirkWorkaroundIsLoggedOnce) {
  auto profile = sim::FindProfile("g474");
  ASSERT_TRUE(profile);
  profile->config.timing.scale = 0;
  Start(profile->config);
  Choose(FirmwareFile({{0, kFlash, firmware}}));
  const int mark = Mark();
  Click(form->btnUpgrade);
  RunToEnd();
  EXPECT_EQ(LogSince(mark).filter(QRegularExpression("^note: STM32G474: takes only 1024-byte download blocks")).size(), 1)
      << LogSince(mark).join('\n').toStdString();
  EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kCompleted);
}

TEST_F(Operations, EraseLeavesTheErasableSectorsBlankAndLogsNoSize) {
  Start();
  dev->Fill(kFlash, 0x100000, 0x12);
  const int mark = Mark();
  Click(form->btnErase);
  RunToEnd(60000);
  EXPECT_EQ(LogSince(mark), QStringList({"[E]STDFUFILES_CreateImageFromMapping (0x12340000): OK",
                                         "[E]STDFUFILES_FilterImageForOperation (0x12340000): OK",
                                         "[E]STDFUPRT_LaunchOperation (0x12340000): OK",
                                         "[F]STDFUFILES_DestroyImage (0x12340000): OK"}));
  const auto flash = dev->Read(kFlash, 0x100000);
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; }));
  EXPECT_EQ(form->StatusPanel0->text(), "");
}

TEST_F(Operations, AbortStopsEachKindAndLeavesTheDeviceUsable) {
  sim::DeviceConfig slow;
  slow.timing = sim::Timing::Realistic(0.2);  // long enough to press Abort
  Start(slow);
  const auto file = FirmwareFile({{0, kFlash, Random(0x30000, 3)}});
  form->dfuSelector->blockSignals(true);
  Choose(file);
  struct Case {
    QPushButton* button;
    int destroy_lines;
  } cases[] = {{form->btnUpgrade, 1}, {form->btnVerify, 2}, {form->btnErase, 1}};
  for (const auto& c : cases) {
    c.button->click();
    ASSERT_NE(form->Ops.m_OperationCode, 0u);
    form->OperationCtlTimer();
    EXPECT_TRUE(form->btnAbort->isEnabled());
    EXPECT_FALSE(form->btnUpgrade->isEnabled());
    const int mark = Mark();
    Click(form->btnAbort);
    const QStringList log = LogSince(mark);
    EXPECT_EQ(log.value(0), "[A]STDFUPRT_StopOperation (0x12340000): OK");
    EXPECT_EQ(log.count("[A]STDFUFILES_DestroyImage (0x12340000): OK"), c.destroy_lines);
    EXPECT_EQ(form->Ops.m_OperationCode, 0u);
    EXPECT_EQ(form->Ops.m_BufferedImage, 0u);
    // Until the device is back in dfuIDLE nothing may be pressed, Abort included.
    while (form->Ops.Stopping()) {
      form->OperationCtlTimer();
      if (form->Ops.Stopping()) {
        EXPECT_FALSE(form->btnAbort->isEnabled());
        EXPECT_FALSE(form->btnUpgrade->isEnabled());
      }
      QTest::qWait(5);
    }
    form->OperationCtlTimer();
    EXPECT_FALSE(form->btnAbort->isEnabled());
    EXPECT_TRUE(form->btnUpgrade->isEnabled());
    EXPECT_EQ(dev->State(), sim::DfuState::dfuIDLE);
  }
  // The device still works: a backup after the aborts runs to its end.
  dialogs.save_answers.push_back(QString::fromStdString((path / "after.dfu").string()));
  dev->Model();  // same device, same timing
  Click(form->btnBackup);
  Click(form->btnAbort);  // an aborted backup writes no file
  EXPECT_FALSE(fs::exists(path / "after.dfu"));
}

TEST_F(Operations, ASecondOperationWhileOneRunsIsRefusedAndTheFirstRunsToItsEnd) {
  sim::DeviceConfig slow;
  slow.timing = sim::Timing::Realistic(0.05);
  Start(slow);
  const auto file = FirmwareFile({{0, kFlash, firmware}});
  form->dfuSelector->blockSignals(true);
  Choose(file);
  Click(form->btnUpgrade);
  const auto running = form->Ops.m_OperationCode;
  ASSERT_NE(running, 0u);
  // Locked at the launch, not at the next tick.
  EXPECT_FALSE(form->btnVerify->isEnabled());
  EXPECT_TRUE(form->btnAbort->isEnabled());
  // A click that got in before the lock (a queued event) changes nothing.
  const int mark = Mark();
  form->btnVerifyClick();
  form->btnEraseClick();
  form->Ops.Upload((path / "never.dfu").string());
  EXPECT_EQ(LogSince(mark), QStringList(3, "An operation is still running; wait for its end or press Abort"));
  EXPECT_EQ(form->Ops.m_OperationCode, running);
  EXPECT_EQ(form->Ops.m_BufferedImage, 0u);
  RunToEnd();
  EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kCompleted);
  EXPECT_EQ(dev->Read(kFlash, firmware.size()), firmware);
  EXPECT_FALSE(fs::exists(path / "never.dfu"));
}

TEST_F(Operations, ClosingDuringAnOperationAsksThenStopsItAndQuitsOnceTheDeviceIsIdle) {
  sim::DeviceConfig slow;
  slow.timing = sim::Timing::Realistic(0.2);
  Start(slow);
  form->show();
  Click(form->btnErase);
  ASSERT_NE(form->Ops.m_OperationCode, 0u);
  // No: nothing changes.
  form->close();
  ASSERT_EQ(dialogs.questions.size(), 1u);
  EXPECT_TRUE(form->isVisible());
  EXPECT_NE(form->Ops.m_OperationCode, 0u);
  // Yes: stopped as Abort does; the window goes once the device is back.
  dialogs.confirm_answers = {true};
  const int mark = Mark();
  form->close();
  EXPECT_EQ(LogSince(mark).value(0), "[A]STDFUPRT_StopOperation (0x12340000): OK");
  QElapsedTimer t;
  t.start();
  while (form->isVisible() && t.elapsed() < 20000) {
    form->OperationCtlTimer();
    QTest::qWait(5);
  }
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(dialogs.questions.size(), 2u);
  EXPECT_EQ(dev->State(), sim::DfuState::dfuIDLE);
}

TEST_F(Operations, TheWindowStaysResponsiveAndNoticesLeaveTheBusyDeviceAlone) {
  dfuse::TDfuseDevices::Options options;
  options.limits.returnToIdle = std::chrono::milliseconds(1500);
  Start({}, options);
  form->show();
  form->OperationCtl->start();  // the real 500 ms tick this time
  sim::Faults busy;
  busy.stay_busy_poll_ms = 700;  // an erase that never ends, answering every 700 ms
  dev->SetFaults(busy);
  // The largest gap between two turns of the UI thread's event loop.
  QElapsedTimer since;
  qint64 largest = 0;
  QTimer beat;
  beat.setInterval(5);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    if (since.isValid()) largest = std::max(largest, since.elapsed());
    since.restart();
  });
  beat.start();
  Click(form->btnErase);
  ASSERT_NE(form->Ops.m_OperationCode, 0u);
  QTest::qWait(800);
  // Plug notices while it erases: the device being erased is asked nothing.
  dev->ResetCounters();
  auto& other = TestBed::Get().Plug();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->comboDevices->count() == 2; }, 5000));
  TestBed::Get().Unplug(other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->comboDevices->count() == 1; }, 5000));
  EXPECT_EQ(dev->GetCounters().Of(sim::Request::kStandard), 0u);
  EXPECT_EQ(dev->GetCounters().opens, 0u);  // the list's one device is selected once the erase has ended
  EXPECT_EQ(dev->GetCounters().total_requests, dev->GetCounters().Of(sim::Request::kGetStatus));
  // Abort: the device keeps answering "busy", so the stop runs to its bound
  // while the window goes on.
  Click(form->btnAbort);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->btnErase->isEnabled(); }, 10000));
  EXPECT_TRUE(Log().join('\n').contains("did not return to dfuIDLE"));
  EXPECT_LT(largest, 500) << "the UI thread stood still for " << largest << " ms";
  dev->ClearFaults();
}

TEST_F(Operations, ADeviceThatErrsOrVanishesGivesTheFailureReport) {
  struct Case {
    const char* what;
    sim::Faults faults;
    const char* error_line;
    const char* why;  // the last line, as the tool's result line says it
  };
  sim::Faults err;
  err.block_error = sim::Faults::BlockError{2, sim::DfuStatus::errPROG};
  sim::Faults gone;
  gone.unplug_at_block = 2;
  const Case cases[] = {{"error status", err, "Target 00: Error Code: DFU error",
                         "Flash failed: write 0x08000800: device reported errPROG in dfuERROR"},
                        {"unplugged", gone, "Target 00: Error Code: Unexpected error",
                         "Flash failed: device gone: write 0x08000800: LIBUSB_ERROR_NO_DEVICE"}};
  for (const auto& c : cases) {
    Start();
    const auto file = FirmwareFile({{0, kFlash, firmware}});
    form->dfuSelector->blockSignals(true);
    Choose(file);
    dev->SetFaults(c.faults);
    const int mark = Mark();
    Click(form->btnUpgrade);
    RunToEnd();
    const QStringList log = LogSince(mark);
    const int failed = static_cast<int>(log.indexOf(QRegularExpression("^\\[!\\]STDFUPRT_GetOperationStatus .*")));
    ASSERT_GE(failed, 0) << c.what << "\n" << log.join('\n').toStdString();
    EXPECT_TRUE(log[failed + 1].startsWith("[!]STDFUPRT_StopOperation")) << c.what;
    EXPECT_EQ(log[failed + 2], "[!]STDFUFILES_DestroyImage (0x12340000): OK") << c.what;
    EXPECT_EQ(log[failed + 3], c.error_line) << c.what;
    EXPECT_EQ(log[failed + 4], "Target: 00");
    EXPECT_EQ(log[failed + 5], QString(c.error_line).mid(11));
    EXPECT_EQ(log[failed + 6], "Operation: UPGRADE");
    EXPECT_EQ(log[failed + 7], "TransferSize: 2048");
    EXPECT_TRUE(log[failed + 8].startsWith("DFU State: ")) << c.what;
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[log.size() - 2], "");  // the report ends with an empty line
    EXPECT_TRUE(log.last().startsWith(c.why)) << log.last().toStdString();
    EXPECT_TRUE(form->btnUpgrade->isEnabled());
    EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kFailed);
    form.reset();
    TestBed::Get().UnplugAll();
  }
}

TEST_F(Operations, ALaunchTheLayerRefusesGivesTheFailureReport) {
  sim::DeviceConfig slow;
  slow.timing = sim::Timing::Realistic(0.2);
  Start(slow);
  const auto file = FirmwareFile({{0, kFlash, firmware}});
  form->dfuSelector->blockSignals(true);
  Choose(file);
  // Another user of the same layer holds the device.
  dfuse::DFUThreadContext other{};
  other.Operation = dfuse::OPERATION_ERASE;
  dfuse::HANDLE image = 0;
  ops::TDeviceMap map = form->Ops.Selection().map;
  ASSERT_EQ(dfu->STDFUFILES_CreateImageFromMapping(&image, map.Data()), dfuse::STDFUFILES_NOERROR);
  other.hImage = image;
  const std::string link = "usb:" + dev->PortPath() + ":0483:DF11";
  std::strncpy(other.szDevLink, link.c_str(), dfuse::MAX_PATH - 1);
  dfuse::DWORD running = 0;
  ASSERT_EQ(dfu->STDFUPRT_LaunchOperation(&other, &running), dfuse::STDFUPRT_NOERROR);
  const int mark = Mark();
  Click(form->btnUpgrade);
  const QStringList log = LogSince(mark);
  EXPECT_TRUE(log.contains("[U]STDFUPRT_LaunchOperation (0x12345007): DFU already running"));
  EXPECT_TRUE(log.contains("Target 00: Error Code: DFU already running"));
  EXPECT_TRUE(log.contains("Target: 00"));
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
  EXPECT_TRUE(form->btnUpgrade->isEnabled());
  // Let the other erase end before the device goes.
  dfu->STDFUPRT_StopOperation(running, &other);
  while (!dfu->OperationEnded(running, nullptr)) QTest::qWait(5);
  dfu->STDFUFILES_DestroyImage(&image);
}

TEST_F(Operations, MissingThingsAreRefusedWithAPlainLine) {
  Start();
  int mark = Mark();
  Click(form->btnUpgrade);  // empty name
  EXPECT_EQ(LogSince(mark), QStringList({"DFU File  not found"}));
  mark = Mark();
  Click(form->btnAbort);  // nothing runs yet: the stop is refused and nothing is released
  ASSERT_EQ(LogSince(mark).size(), 1);
  EXPECT_TRUE(LogSince(mark)[0].startsWith("[A]STDFUPRT_StopOperation (0x1234")) << LogSince(mark)[0].toStdString();
  EXPECT_FALSE(LogSince(mark)[0].contains("(0x12340000)"));

  // A device whose map could not be read takes no operation.
  ops::TSelectedDevice unmapped = form->Ops.Selection();
  unmapped.reached = ops::TSelectedDevice::TStep::kMapping;
  form->Ops.SetSelection(unmapped);
  mark = Mark();
  Click(form->btnErase);
  EXPECT_EQ(LogSince(mark).size(), 1);
  EXPECT_TRUE(LogSince(mark)[0].contains("memory map"));
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
}

// A device whose map gives a button nothing to work on is refused before any
// launch (and, for Backup, before the save dialog) with one line saying why;
// the buttons stay as they are when nothing runs.
TEST_F(Operations, OperationsTheMapCannotServeAreRefusedWithTheReason) {
  sim::DeviceConfig writeable_only;
  writeable_only.alts[0].layout = "@Internal Flash  /0x08000000/04*016Kd";
  sim::DeviceConfig unparsed;
  unparsed.alts[0] = {"@Internal Flash  /0x08000000/04*016Kz", sim::AltKind::kUndescribed};
  struct Row {
    sim::DeviceConfig* device;
    QPushButton* TFlashForm::*button;
    QString says;
  };
  const Row rows[] = {
      {&writeable_only, &TFlashForm::btnBackup, "Backup refused: alternate 0 has no readable sector"},
      {&writeable_only, &TFlashForm::btnVerify, "Verify refused: alternate 0 has no readable sector"},
      {&writeable_only, &TFlashForm::btnErase, "Erase refused: alternate 0 has no erasable sector"},
      {&unparsed, &TFlashForm::btnErase,
       "Erase refused: the memory layout of alternate 0 could not be parsed (missing or unknown access letter at "
       "offset 18)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says.toStdString());
    form.reset();
    TestBed::Get().UnplugAll();
    Start(*row.device);
    Choose(FirmwareFile({{0, kFlash, firmware}}));
    dialogs.save_answers = {QString::fromStdString((path / "backup.dfu").string())};
    const int mark = Mark();
    Click((*form).*row.button);
    EXPECT_EQ(LogSince(mark), QStringList({row.says}));
    EXPECT_EQ(form->Ops.m_OperationCode, 0u);
    EXPECT_EQ(dialogs.save_answers.size(), 1u);  // no file was asked for
    form->OperationCtlTimer();
    EXPECT_FALSE(form->btnAbort->isEnabled());
    for (QPushButton* b : {form->btnUpgrade, form->btnErase, form->btnBackup, form->btnVerify, form->btnScanDevices})
      EXPECT_TRUE(b->isEnabled());
  }
  EXPECT_FALSE(fs::exists(path / "backup.dfu"));
}

TEST_F(Operations, FileProblemsAreReportedAndLeaveNoPlainFile) {
  Start();
  // A file that is not encrypted with our password is no DfuSe file once decrypted.
  const fs::path foreign = path / "foreign.dfu";
  std::ofstream(foreign, std::ios::binary) << std::string(300, 'x');
  int mark = Mark();
  Choose(foreign);
  EXPECT_EQ(LogSince(mark), QStringList({"ParseDFU_File (0x00000001): Invalid DFU File"}));
  mark = Mark();
  Click(form->btnUpgrade);
  EXPECT_EQ(LogSince(mark).size(), 1);
  EXPECT_TRUE(LogSince(mark)[0].startsWith("[U]STDFUFILES_OpenExistingDFUFile (0x1234600")) << LogSince(mark)[0].toStdString();

  // A file that cannot be read: the error report, and no plain file left behind.
  form->dfuSelector->blockSignals(true);
  Choose("/proc/self/mem");
  Click(form->btnVerify);
  Click(form->btnUpgrade);
  ASSERT_EQ(dialogs.errors.size(), 2u);
  EXPECT_TRUE(dialogs.errors[0].contains("/proc/self/mem"));
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
  EXPECT_TRUE(LeftoverTempFiles().empty());

  // Only images for other alternate settings.
  Choose(FirmwareFile({{1, 0x1FFFC000, Random(16, 2)}, {2, 0x1FFF7800, Random(16, 3)}}, "other.dfu"));
  mark = Mark();
  Click(form->btnUpgrade);
  const QStringList log = LogSince(mark);
  EXPECT_EQ(log.mid(log.size() - 2), QStringList({"[U]STDFUFILES_CloseDFUFile (0x12340000): OK", "Image not found"}));
  EXPECT_EQ(log.filter(QRegularExpression("^Alt: ")).size(), 2);
}

TEST_F(Operations, ABackupNamesTheDeviceItReadEvenWhenAnotherIsChosenMeanwhile) {
  Start();
  const fs::path chosen = path / "first.dfu";
  dialogs.save_answers.push_back(QString::fromStdString(chosen.string()));
  Click(form->btnBackup);
  ASSERT_NE(form->Ops.m_OperationCode, 0u);
  sim::DeviceConfig other;
  other.pid = 0xDF12;
  other.bcd_device = 0x3300;
  auto& second = TestBed::Get().Plug(other);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->comboDevices->count() == 2; }, 5000));
  const std::string second_path = "usb:" + second.PortPath() + ":0483:DF12";
  const int index = form->DeviceList[0].SymLink == second_path ? 0 : 1;
  form->comboDevices->setCurrentIndex(index);
  emit form->comboDevices->activated(index);
  RunToEnd(60000);
  ASSERT_EQ(form->Ops.Outcome(), ops::TOutcome::kCompleted);
  ASSERT_EQ(form->pId->text(), "DF12");  // chosen meanwhile, selected once the backup had ended
  codec::TCryptographicLibrary lib;
  codec::TCodec codec;
  codec::ConfigureProgramCodec(codec, lib, platform::LoadCodecPassword());
  codec.DecryptFile(path / "plain.dfu", chosen);
  dfuse::WORD vid = 0, pid = 0, version = 0;
  dfuse::DWORD crc = 0;
  ASSERT_EQ(dfuse::ParseDFU_File(path / "plain.dfu", vid, pid, version, crc), dfuse::DFU_FILE_NOERROR);
  EXPECT_EQ(pid, 0xDF11);
  EXPECT_EQ(version, 0x2200);
}

TEST_F(Operations, ABackupWhoseEncryptionFailsIsReportedOnceAndKeepsTheDeviceBytes) {
  Start();
  dev->Fill(kFlash, 0x100000, 0xA5);
  const fs::path chosen = path / "backup.dfu";
  fs::create_directory(chosen);  // cannot be replaced by a file: the encryption fails
  std::ofstream(path / "backup.oskadi.dfu") << "not ours";
  dialogs.save_answers.push_back(QString::fromStdString(chosen.string()));
  Click(form->btnBackup);
  RunToEnd(60000);
  ASSERT_EQ(dialogs.errors.size(), 1u);
  EXPECT_TRUE(dialogs.errors[0].contains("backup.dfu"));
  // Kept for its owner alone, under a name nothing had, never over anything.
  EXPECT_EQ(ReadWhole(path / "backup.oskadi.dfu"), "not ours");
  const fs::path plain = path / "backup.oskadi-2.dfu";
  ASSERT_TRUE(fs::exists(plain));
  EXPECT_EQ(fs::status(plain).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  dfuse::WORD vid = 0, pid = 0, version = 0;
  dfuse::DWORD crc = 0;
  EXPECT_EQ(dfuse::ParseDFU_File(plain, vid, pid, version, crc), dfuse::DFU_FILE_NOERROR);
  EXPECT_TRUE(Log().contains(QString::fromStdString("Backup not encrypted; the device's memory is kept in " + plain.string())));
  EXPECT_TRUE(Log().contains("[F]STDFUFILES_DestroyImage (0x12340000): OK"));
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
  for (int i = 0; i < 3; ++i) form->OperationCtlTimer();
  EXPECT_EQ(dialogs.errors.size(), 1u);  // no stack of error boxes
  EXPECT_TRUE(form->btnBackup->isEnabled());
  EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kBackupFailed);
}

// A plain backup that cannot be written whole (a full disk, a file size
// limit) ends the backup as failed with the system's reason, and the output
// is never touched. The full disk is a real one where a small tmpfs can be
// mounted (root), holding the private folder.
TEST_F(Operations, ABackupWhoseFileCannotBeCompletedFailsAndTouchesNoOutput) {
  for (const bool full_disk : {false, true}) {
    SCOPED_TRACE(full_disk ? "full disk" : "file size limit");
    const fs::path run = path / "run";
    if (full_disk) {
      fs::create_directory(run);
      if (::mount("tmpfs", run.c_str(), "tmpfs", 0, "size=1040k,mode=0700") != 0) {
        std::cout << "no full disk to try: tmpfs cannot be mounted here (" << std::strerror(errno) << ")\n";
        fs::remove(run);
        continue;
      }
    }
    const char* old_run = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved_run = old_run ? old_run : "";
    if (full_disk) ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    Start();
    dev->Fill(kFlash, 0x100000, 0x5A);
    const fs::path chosen = path / "backup.dfu";
    std::ofstream(chosen) << "precious";
    dialogs.save_answers.push_back(QString::fromStdString(chosen.string()));
    const int mark = Mark();
    Click(form->btnBackup);
    // The device's bytes fit (they go to disk as they are read), the plain
    // file beside them does not: EFBIG under the limit, ENOSPC on the full disk.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 0x100000 + 64;
    if (!full_disk) ::setrlimit(RLIMIT_FSIZE, &small);
    RunToEnd(60000);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);

    // The system's reason comes first, as it happened; the backup ends with it
    // as the tool's result line says it, and its bar does not stand at 100 %.
    const QStringList log = LogSince(mark);
    const int closed = static_cast<int>(log.indexOf("[B]STDFUFILES_CloseDFUFile (0x1234600D): File general error"));
    EXPECT_GE(closed, 1) << log.join('\n').toStdString();
    if (closed >= 1) {
      const QString why = log[closed - 1];
      EXPECT_TRUE(why.startsWith("Stream write error")) << why.toStdString();
      EXPECT_TRUE(why.endsWith(QString::fromLocal8Bit(std::strerror(full_disk ? ENOSPC : EFBIG)))) << why.toStdString();
      EXPECT_EQ(log.mid(closed + 1), QStringList({"Size: 1048576", "[F]STDFUFILES_DestroyImage (0x12340000): OK",
                                                  "Backup failed: the file could not be written: " + why}));
    }
    EXPECT_EQ(form->m_Progress->value(), 0);
    EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kBackupFailed);
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(ReadWhole(chosen), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(path), {}), full_disk ? 2 : 1);
    EXPECT_TRUE(form->btnBackup->isEnabled());
    form.reset();
    TestBed::Get().UnplugAll();
    if (full_disk) {
      EXPECT_TRUE(fs::is_empty(run / "oskadi-flash"));  // nothing of the plain backup is left
      old_run ? ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
      ::umount2(run.c_str(), MNT_DETACH);
    }
  }
}

// The settings file holds the codec's password: no backup goes over it,
// and the device is not read for one that cannot be kept.
TEST_F(Operations, ABackupOverTheSettingsFileIsRefusedBeforeTheDeviceIsRead) {
  Start();
  fs::path settings;  // the one the program reads: the first there is
  for (const auto& candidate : platform::SettingsCandidates())
    if (settings.empty() && fs::exists(candidate)) settings = candidate;
  const std::string before = ReadWhole(settings);
  ASSERT_FALSE(before.empty());
  fs::create_symlink(settings, path / "backup.dfu");
  dev->ResetCounters();
  for (const fs::path& chosen : {settings, path / "backup.dfu"}) {
    SCOPED_TRACE(chosen.string());
    dialogs.save_answers.push_back(QString::fromStdString(chosen.string()));
    const int mark = Mark();
    Click(form->btnBackup);
    const QStringList log = LogSince(mark);
    ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log[0].endsWith("It is the program's settings file, which holds the codec password"))
        << log[0].toStdString();
    EXPECT_EQ(form->Ops.m_OperationCode, 0u);
    EXPECT_EQ(form->Ops.Failure().kind, dfuse::TErrorKind::kFile);
  }
  EXPECT_EQ(dev->GetCounters().blocks_read, 0u);
  EXPECT_EQ(ReadWhole(settings), before);
}

// A device another program holds: the failure report as always, then the
// reason in the tool's words.
TEST_F(Operations, ADeviceHeldByAnotherProgramEndsWithTheToolsReason) {
  Start();
  const int held = dev->ClaimAsAnotherProgram();
  for (auto* button : {form->btnErase, form->btnBackup}) {
    SCOPED_TRACE(button->text().toStdString());
    if (button == form->btnBackup) dialogs.save_answers.push_back(QString::fromStdString((path / "backup.dfu").string()));
    const int mark = Mark();
    Click(button);
    RunToEnd();
    const QStringList log = LogSince(mark);
    EXPECT_TRUE(log.contains("Target 00: Error Code: Unexpected error")) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("Request: Opening device."));
    EXPECT_EQ(log.last(), button->text() + " failed: device busy: in use by another program");
    EXPECT_EQ(form->Ops.Outcome(), ops::TOutcome::kFailed);
  }
  ::close(held);
  EXPECT_FALSE(fs::exists(path / "backup.dfu"));
}

// A device chosen while an operation runs is opened once it has ended: the
// device at work gets no request from the selection, the other none before.
TEST_F(Operations, ADeviceChosenDuringAnOperationIsSelectedWhenItEnds) {
  Start();
  sim::DeviceConfig second;
  second.serial = "SECOND";
  second.bcd_device = 0x0105;
  TestBed::Get().Plug(second);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->comboDevices->count() == 2; }, 5000));
  const std::string at_work = "usb:" + dev->PortPath() + ":0483:DF11";
  const auto choose = [&](bool the_one_at_work) {
    for (int i = 0; i < static_cast<int>(form->DeviceList.size()); ++i) {
      if ((form->DeviceList[static_cast<std::size_t>(i)].SymLink == at_work) != the_one_at_work) continue;
      form->comboDevices->setCurrentIndex(i);
      emit form->comboDevices->activated(i);
      return;
    }
  };
  choose(true);
  ASSERT_TRUE(form->Ops.MappingRead());
  const int mark = Mark();
  Click(form->btnErase);
  ASSERT_TRUE(form->Ops.Busy());
  choose(true);
  choose(false);
  EXPECT_EQ(form->Ops.Selection().Path(), at_work);
  RunToEnd();
  const QStringList log = LogSince(mark);
  const int ended = static_cast<int>(log.indexOf("[F]STDFUFILES_DestroyImage (0x12340000): OK"));
  ASSERT_GE(ended, 0) << log.join('\n').toStdString();
  EXPECT_TRUE(log.mid(0, ended).filter("STDFU_Open").isEmpty()) << log.join('\n').toStdString();
  EXPECT_EQ(log.count("The device chosen is selected once the running operation has ended"), 1);
  EXPECT_EQ(log.mid(ended + 1).filter("STDFU_Open"), QStringList({"STDFU_Open (0x12340000): OK"}));
  EXPECT_NE(form->Ops.Selection().Path(), at_work);
  EXPECT_TRUE(form->Ops.MappingRead());
  EXPECT_EQ(form->ver->text(), "0105");
}

}  // namespace
}  // namespace oskadi::app
