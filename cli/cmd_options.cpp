// options: a device's option bytes (read protection, brown-out level, watchdog
// and boot settings), read as the family's reference manual names them and
// changed field by field, never as raw bytes written blind.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/device_choice.h"
#include "cli/escape.h"
#include "cli/signals.h"
#include "dfuse/error_text.h"
#include "dfuse/layer/library.h"
#include "dfuse/result_codes.h"
#include "dfuse/usb/quirks.h"
#include "dfuse/usb/registry.h"
#include "dfuse/usb/watch.h"
#include "ops/failure_reason.h"
#include "ops/option_bytes.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;
namespace ob = oskadi::ops::option_bytes;

// How long a part may take to come back after applying its option bytes
// (a reset, and a mass erase when it leaves read protection level 1).
constexpr auto kComeBack = std::chrono::seconds(40);

// Holds the option-bytes alternate setting as FindTarget found it: its number, its layout name and
// its sectors in layout order.
struct Target {
  BYTE alternate = 0;
  std::string name;
  std::vector<Sector> sectors;
  // Returns 0 for no sectors, though FindTarget never returns a target without sectors.
  DWORD Address() const { return sectors.empty() ? 0 : sectors.front().address; }
  // Sums the sector sizes, giving the number of bytes a whole read or write of the block covers.
  std::size_t Size() const {
    std::size_t n = 0;
    for (const Sector& s : sectors) n += s.size;
    return n;
  }
};

// Takes the first alternate whose layout string parses, has sectors and carries a name the
// option-bytes code recognises. Later matches are ignored.
std::optional<Target> FindTarget(const usb::DeviceRecord& record) {
  for (const auto& alt : record.alternates) {
    const usb::LayoutParse& parsed = alt.Layout();
    if (!parsed.Ok() || !ob::OptionBytesTargetName(parsed.layout.name) || parsed.layout.sectors.empty()) continue;
    return Target{alt.bAlternateSetting, parsed.layout.name, parsed.layout.sectors};
  }
  return std::nullopt;
}

std::string Hex32(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}


// Runs a launched operation to its end; the failure's words, or nothing.
// Ctrl-C does not stop it: a block of option bytes is small, and one written
// in part is what bricks a board.
std::optional<std::string> RunToEnd(TDfuseLibrary& library, DWORD code) {
  // Polls every 10 ms until the layer reports the operation finished, so its image is not
  // destroyed while still in use.
  const auto ended = [&] {
    while (!library.OperationEnded(code, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  for (;;) {
    DFUThreadContext status{};
    const DWORD rc = library.STDFUPRT_GetOperationStatus(code, &status);
    // On a status failure the error is saved first, then a stop is asked for and its end awaited
    // before returning.
    if (rc != STDFUPRT_NOERROR) {
      const TFailure failure = library.LastError();
      library.STDFUPRT_StopOperation(code, &status);
      ended();
      // Prefers the layer's own message and falls back to the text for the result code.
      return failure.message.empty() ? HandleSTDFUErrCode("STDFUPRT_GetOperationStatus", rc) : failure.message;
    }
    // 100 percent counts as success, but the wait for the operation's end still happens first.
    if (status.Percent == 100) {
      ended();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> Launch(TDfuseLibrary& library, const std::string& path, DWORD operation, HANDLE image) {
  DFUThreadContext context{};
  context.Operation = operation;
  context.hImage = image;
  // The context was value-initialised, so copying at most MAX_PATH-1 characters leaves a
  // terminating zero.
  std::strncpy(context.szDevLink, path.c_str(), MAX_PATH - 1);
  DWORD code = 0;
  if (const DWORD rc = library.STDFUPRT_LaunchOperation(&context, &code); rc != STDFUPRT_NOERROR) {
    const std::string why = library.LastErrorText();
    return why.empty() ? HandleSTDFUErrCode("STDFUPRT_LaunchOperation", rc) : why;
  }
  return RunToEnd(library, code);
}

// Carries the block and an error text together, so callers test error.empty() rather than the
// block.
struct ReadResult {
  ob::Block block;
  std::string error;  // empty on success
};

// The target's bytes, sectors in order, through the layer's upload.
ReadResult ReadTarget(TDfuseLibrary& library, const std::string& path, const Target& target) {
  ReadResult r;
  PMAPPING mapping = nullptr;
  DWORD count = 0;
  if (const DWORD rc = library.STDFUPRT_CreateMappingFromDevice(path.c_str(), &mapping, &count); rc != STDFU_NOERROR) {
    r.error = "reading the memory map: " + library.LastErrorText();
    return r;
  }
  PMAPPING map = nullptr;
  // The scan does not stop at a match, so if two entries shared the alternate number the last
  // would be used.
  for (DWORD i = 0; i < count; ++i)
    if (mapping[i].nAlternate == target.alternate) map = &mapping[i];
  if (!map) {
    r.error = "no alternate setting " + std::to_string(target.alternate);
    return r;
  }
  HANDLE image = 0;
  if (const DWORD rc = library.STDFUFILES_CreateImageFromMapping(&image, map); rc != STDFUFILES_NOERROR) {
    r.error = HandleSTDFUErrCode("STDFUFILES_CreateImageFromMapping", rc);
    return r;
  }
  // Every byte, erased-looking ones included: the block is read whole.
  if (const DWORD rc = library.STDFUFILES_FilterImageForOperation(image, map, OPERATION_UPLOAD, 0);
      rc != STDFUFILES_NOERROR) {
    r.error = HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc);
  } else if (const auto why = Launch(library, path, OPERATION_UPLOAD, image)) {
    r.error = "reading the option bytes: " + *why;
  } else {
    // Each element is fetched twice. The first call, with Data null, fills in dwDataLength; the
    // second copies into a buffer of that size.
    DWORD elements = 0;
    library.STDFUFILES_GetImageNbElement(image, &elements);
    for (DWORD i = 0; i < elements; ++i) {
      DFUIMAGEELEMENT e{};
      library.STDFUFILES_GetImageElement(image, i, &e);
      std::vector<BYTE> data(e.dwDataLength);
      e.Data = data.data();
      library.STDFUFILES_GetImageElement(image, i, &e);
      r.block.insert(r.block.end(), data.begin(), data.end());
    }
    // A short or long read is an error, so callers may index the block by target.Size() and the
    // sector offsets.
    if (r.block.size() != target.Size())
      r.error = "read " + std::to_string(r.block.size()) + " of the " + std::to_string(target.Size()) + " bytes";
  }
  // Reached on every path after the image was created, so the image is destroyed whether the read
  // failed or not.
  library.STDFUFILES_DestroyImage(&image);
  return r;
}

// Expects block to hold target.Size() bytes in sector order. Sectors that follow each other merge
// into one element: 16 bytes at 0x100 and 16 at 0x110 make one 32-byte element at 0x100.
std::optional<std::string> WriteTarget(TDfuseLibrary& library, const std::string& path, const Target& target,
                                       const ob::Block& block) {
  Image image;
  image.alternate = target.alternate;
  image.name = target.name;
  std::size_t at = 0;
  for (const Sector& s : target.sectors) {
    const auto from = block.begin() + static_cast<std::ptrdiff_t>(at);
    if (!image.elements.empty() && image.elements.back().address + image.elements.back().data.size() == s.address)
      image.elements.back().data.insert(image.elements.back().data.end(), from, from + s.size);
    else
      image.elements.push_back({s.address, std::vector<BYTE>(from, from + s.size)});
    at += s.size;
  }
  HANDLE handle = 0;
  // The image is moved into the layer. A failure here returns before any write is launched.
  if (const DWORD rc = library.CreateImageFromData(std::move(image), &handle); rc != STDFUFILES_NOERROR)
    return HandleSTDFUErrCode("CreateImageFromData", rc);
  const auto why = Launch(library, path, OPERATION_UPGRADE, handle);
  // The handle is destroyed whatever Launch returned, and only then is the result passed back.
  library.STDFUFILES_DestroyImage(&handle);
  return why;
}

// Follows the device's leaving and coming back while its option bytes are
// applied with a reset: libusb's list of devices changes only as the
// watcher handles its events.
class ComeBack {
 public:
  // The watcher callback ignores other paths. A departure sets left_, and an arrival sets back_
  // only after a departure, so an arrival seen before any departure is not taken as the return.
  ComeBack(TDfuseLibrary& library, std::string path, usb::DeviceRegistry::Record before)
      : registry_(library.Devices().Registry()),
        path_(std::move(path)),
        before_(std::move(before)),
        watcher_(registry_, [this](const usb::UsbDfuWatcher::Event& e) {
          if (e.path != path_) return;
          std::lock_guard lock(mutex_);
          if (!e.arrived) left_ = true;
          else if (left_) back_ = true;
          changed_.notify_all();
        }) {}

  // Whether it is back (as a new record at the same path) within `bound`.
  bool Wait(std::chrono::steady_clock::duration bound) {
    // Each round checks the registry first, then waits up to 100 ms for the watcher. The device is
    // therefore noticed whether the registry or the event shows it first.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // The registry is asked without our lock: its listener takes it.
      if (const auto now = registry_->Find(path_); now && now != before_) return true;
      // A pending signal or a passed deadline ends the wait with false.
      if (g_signal || std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return back_; })) return true;
    }
  }

 private:
  std::shared_ptr<usb::DeviceRegistry> registry_;
  std::string path_;
  usb::DeviceRegistry::Record before_;
  // The mutex guards left_ and back_, which the watcher thread sets and Wait reads, and changed_
  // wakes Wait.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool left_ = false;
  bool back_ = false;
  usb::UsbDfuWatcher watcher_;  // last: its events may come as soon as it exists
};

// The block read again once the device is back; a part that has just come
// back may still refuse the first request.
ReadResult ReadWhenBack(TDfuseLibrary& library, ComeBack& comeBack, const std::string& path, const Target& target) {
  // Waiting and retrying share one kComeBack budget from this moment, so both together take at
  // most about 40 s.
  const auto deadline = std::chrono::steady_clock::now() + kComeBack;
  ReadResult r;
  if (!comeBack.Wait(kComeBack)) {
    r.error = "the device did not come back after applying its option bytes";
    return r;
  }
  for (;;) {
    // Retries every 200 ms until a read succeeds, the deadline passes or a signal arrives. The
    // last result, failed or not, is returned.
    r = ReadTarget(library, path, target);
    if (r.error.empty() || std::chrono::steady_clock::now() >= deadline || g_signal) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Prints one NAME=text line for each field the layout decodes from the block.
void PrintFields(const ob::Layout& layout, const ob::Block& block) {
  for (const ob::Value& v : ob::Decode(layout, block))
    std::cout << v.field->name << "=" << ob::Text(layout, *v.field, v.value) << "\n";
}

// Prints 16 bytes per line, each line starting with its address. A 20-byte sector at 0x100 gives a
// line at 0x00000100 with 16 bytes and one at 0x00000110 with 4. at tracks the sector's offset in
// the block.
void PrintRaw(const Target& target, const ob::Block& block) {
  std::size_t at = 0;
  for (const Sector& s : target.sectors) {
    for (std::size_t i = 0; i < s.size; i += 16) {
      std::cout << Hex32(static_cast<DWORD>(s.address + i)) << ":";
      for (std::size_t k = i; k < std::min<std::size_t>(s.size, i + 16); ++k) {
        char buf[4];
        std::snprintf(buf, sizeof buf, " %02X", block[at + k]);
        std::cout << buf;
      }
      std::cout << "\n";
    }
    at += s.size;
  }
}

// raw is the whole block as uppercase hex without separators. protection and fields are null when
// no layout names the bytes.
void PrintJson(const std::string& path, const usb::Family* family, const ob::Layout* layout, const Target& target,
               const ob::Block& block) {
  std::string raw;
  for (const BYTE b : block) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    raw += buf;
  }
  std::cout << "{\"path\":" << JsonString(path) << ",\"family\":"
            << (family ? JsonString(family->name) : std::string("null"))
            << ",\"part\":" << (family ? JsonString(family->part) : std::string("null"))
            << ",\"alternate\":" << unsigned(target.alternate) << ",\"address\":" << JsonString(Hex32(target.Address()))
            << ",\"size\":" << block.size() << ",\"raw\":" << JsonString(raw);
  if (layout) {
    std::cout << ",\"protection\":" << JsonString(ob::LevelText(ob::ProtectionLevel(*layout, block)))
              << ",\"fields\":{";
    bool first = true;
    for (const ob::Value& v : ob::Decode(*layout, block)) {
      std::cout << (first ? "" : ",") << JsonString(v.field->name) << ":{\"value\":" << v.value
                << ",\"text\":" << JsonString(ob::Text(*layout, *v.field, v.value)) << "}";
      first = false;
    }
    std::cout << "}";
  } else {
    std::cout << ",\"protection\":null,\"fields\":null";
  }
  std::cout << "}\n";
}

// stdout is flushed first so that, when both streams go to one terminal, the error appears after
// what was already printed.
int Fail(const std::string& path, const std::string& why, int status = kExitDeviceError) {
  std::cout.flush();
  std::cerr << "oskadi-dfu options: " << path << ": " << Escaped(why) << "\n";
  return status;
}

}  // namespace

// Reads the block, then either prints it or plans, guards, writes and verifies field changes.
int RunOptions(const std::vector<std::string>& argv) {
  const Args args(argv, {"--yes", "--irreversible", "--force", "--json"}, {"--set", "--device", "--serial"}, {"--wait"});
  std::vector<std::string> assignments = args.Values("--set");
  // Positionals count as further NAME=VALUE assignments, and only once at least one --set was
  // given.
  for (const std::string& p : args.Positionals()) {
    if (assignments.empty()) throw UsageError("unexpected '" + p + "'; to change option bytes: --set NAME=VALUE ...");
    assignments.push_back(p);
  }
  if (assignments.empty()) {
    for (const char* flag : {"--yes", "--irreversible", "--force"})
      if (args.Flag(flag)) throw UsageError(std::string(flag) + " goes with --set");
  } else if (args.Flag("--json")) {
    throw UsageError("--json is for reading the option bytes; it does not go with --set");
  }
  if (args.Value("--device") && args.Value("--serial")) throw UsageError("--device and --serial exclude each other");

  TDfuseLibrary library;
  SignalScope signals;
  // Selects exactly one device (the third argument is false), or returns the exit code that
  // ChooseDevices decided.
  const TChoice choice = ChooseDevices("options", args, false, library);
  if (choice.exit != kExitOk) return choice.exit;
  const usb::DeviceRecord& record = *choice.records[0];
  const std::string& path = record.path;
  if (record.openFailure) return Fail(path, "cannot be opened: " + record.openFailure->text);
  const auto target = FindTarget(record);
  if (!target) return Fail(path, "the device shows no option bytes (no \"Option Bytes\" alternate setting)");

  const usb::Family* family = usb::FindFamily(usb::DeviceIdentity::Of(record));
  const ob::Layout* layout = family ? ob::LayoutFor(family->part) : nullptr;
  // A layout whose size differs from the device's block is dropped, so the bytes are shown raw and
  // --set refuses to write.
  if (layout && layout->size != target->Size()) {
    std::cerr << "oskadi-dfu options: note: " << family->part << " option bytes are " << layout->size
              << " bytes, but this device shows " << target->Size() << "; shown raw\n";
    layout = nullptr;
  }

  ReadResult read = ReadTarget(library, path, *target);
  if (!read.error.empty()) return Fail(path, read.error);
  const ob::Block& block = read.block;
  // These notes do not stop the read or the write.
  if (layout)
    for (const std::string& broken : ob::BrokenComplements(*layout, block))
      std::cerr << "oskadi-dfu options: note: " << broken << " (the part takes such option bytes for damaged)\n";

  if (assignments.empty()) {
    if (args.Flag("--json")) {
      PrintJson(path, family, layout, *target, block);
    } else if (layout) {
      PrintFields(*layout, block);
    } else {
      PrintRaw(*target, block);
      std::cerr << "oskadi-dfu options: " << path << ": the layout of this device's option bytes is not known"
                << (family ? std::string(" (") + family->part + ")" : std::string()) << "; shown raw, alternate "
                << unsigned(target->alternate) << "\n";
    }
    return kExitOk;
  }

  if (!layout) {
    PrintRaw(*target, block);
    return Fail(path, std::string("the layout of this device's option bytes is not known") +
                          (family ? std::string(" (") + family->part + ")" : std::string()) +
                          "; --set refuses to write bytes it cannot name");
  }
  std::vector<ob::Change> changes;
  // Every assignment is parsed before anything is written. One bad assignment aborts the command
  // with the device untouched.
  for (const std::string& a : assignments) {
    const ob::ParsedChange parsed = ob::ParseChange(*layout, a);
    if (!parsed.change) throw UsageError(parsed.error);
    changes.push_back(*parsed.change);
  }
  const ob::Block wanted = ob::Apply(*layout, block, changes);

  bool any = false;
  // The old values are decoded from the block and the new ones read with Get from wanted. Only
  // fields that change are printed.
  for (const ob::Value& v : ob::Decode(*layout, block)) {
    const std::uint32_t now = ob::Get(*v.field, wanted);
    if (now == v.value) continue;
    any = true;
    std::cout << v.field->name << ": " << ob::Text(*layout, *v.field, v.value) << " -> "
              << ob::Text(*layout, *v.field, now) << "\n";
  }
  if (!any) {
    std::cout << "The option bytes already hold these values; nothing to write.\n";
    return kExitOk;
  }

  // Level 2 needs --irreversible, and going from level 1 to level 0 needs --force. Both checks
  // compare the current block with the planned one.
  const ob::Level was = ob::ProtectionLevel(*layout, block), will = ob::ProtectionLevel(*layout, wanted);
  if (will == ob::Level::k2 && was != ob::Level::k2 && !args.Flag("--irreversible"))
    throw UsageError(std::string(layout->protection.field) +
                     "=0xCC sets read protection level 2, which is permanent: the chip can never be read, "
                     "reprogrammed or debugged again, over DFU or a debugger, and no later write undoes it; "
                     "add --irreversible to do it anyway");
  if (was == ob::Level::k1 && will == ob::Level::k0 && !args.Flag("--force"))
    throw UsageError("lowering read protection from level 1 to level 0 erases the device's whole memory; add "
                     "--force to do it");
  // Without --yes the planned changes have been printed, but nothing is written and the exit is
  // success.
  if (!args.Flag("--yes")) {
    std::cout << "Nothing written: add --yes to write these option bytes.\n";
    return kExitOk;
  }
  // A signal that came before the write ends the command here. An interrupt gets its own code;
  // other signals exit with 128 plus the signal number.
  if (const int sig = g_signal) return sig == platform::kStopInterrupt ? kExitInterrupted : 128 + sig;

  std::cout << "Writing the option bytes (alternate " << unsigned(target->alternate) << ", "
            << Hex32(target->Address()) << ", " << target->Size() << " bytes)\n";
  if (layout->resets_after_write)
    std::cout << "The device resets to apply them" << (was == ob::Level::k1 && will == ob::Level::k0 ? ", erasing its memory" : "")
              << "; waiting for it to come back\n";
  std::cout.flush();
  std::optional<ComeBack> comeBack;
  // The watcher starts before the write, so a reset happening during the write is already seen.
  if (layout->resets_after_write) comeBack.emplace(library, path, choice.records[0]);
  if (const auto why = WriteTarget(library, path, *target, wanted)) return Fail(path, "writing the option bytes: " + *why);

  // A part that resets is read only after it has come back; otherwise the block is read again at
  // once.
  const ReadResult back = comeBack ? ReadWhenBack(library, *comeBack, path, *target) : ReadTarget(library, path, *target);
  if (!back.error.empty()) return Fail(path, "reading the option bytes back: " + back.error);
  PrintFields(*layout, back.block);
  std::string mismatch;
  // Each field read back is compared with the planned value, and every difference is listed in one
  // failure message.
  for (const ob::Value& v : ob::Decode(*layout, back.block)) {
    const std::uint32_t meant = ob::Get(*v.field, wanted);
    if (v.value != meant)
      mismatch += (mismatch.empty() ? "" : ", ") + std::string(v.field->name) + " reads " +
                  ob::Text(*layout, *v.field, v.value) + ", not " + ob::Text(*layout, *v.field, meant);
  }
  if (!mismatch.empty()) return Fail(path, "the option bytes did not take: " + mismatch);
  std::cout << path << ": option bytes written and read back\n";
  return kExitOk;
}

}  // namespace oskadi::cli
