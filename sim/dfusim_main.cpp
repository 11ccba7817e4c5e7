// oskadi-dfusim: runs a command with simulated DfuSe devices attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "sim/fixture.h"
#include "sim/profiles.h"

namespace {

using namespace oskadi::sim;

// Parse replaces the word PROFILES in this text with the wrapped profile names when help is asked
// for, so that word has to stay in it exactly once; without it, std::string::replace gets npos and
// throws.
const char kUsage[] = R"(usage: oskadi-dfusim [options] -- COMMAND [ARG...]

Runs COMMAND with simulated STM32 DfuSe bootloaders on a umockdev test bed:
libusb (and so the program, dfu-util, ...) sees them as USB devices.
The exit status is COMMAND's.

Devices (numbered from 1 in plug order):
  --devices N              N devices with the default settings (default 1),
                           serial numbers 3677375A3036 counting up
  --device OPTS            one device; OPTS is a comma list of
                             profile=NAME serial=S product=P vid=HEX pid=HEX bcd=HEX
                             transfer=N attributes=HEX rights=LETTER
                             start-error[=STATUS] read-protected deny-open
                           (attributes: the DFU descriptor's bmAttributes,
                           default 0B; 09 cannot upload. rights: the sector
                           letter of every internal flash sector, a to g,
                           default g; f cannot be read. deny-open: opening
                           this device's node fails, as --deny-open does for
                           all. profile: a family's
                           bootloader, its identity, layouts, times and quirks,
                           which the other settings then change:
                           PROFILES)
                           (repeat for several devices; replaces --devices)
  --load DEV:ALT:FILE      fill alternate setting ALT of device DEV from FILE
                           (the alt's memory, sectors in address order)
  --save DEV:ALT:FILE      after COMMAND ends, write that memory to FILE
  --layout DEV:ALT:TEXT    alternate setting ALT of device DEV gets the memory
                           layout TEXT ("@Flash /0x08000000/04*016Kg"); ALT
                           one past the last adds an alternate setting. Memory
                           is made only where written, so a layout may claim
                           gigabytes
  --raw-layout DEV:ALT:TEXT  the same, but TEXT is served as it is, unparsed,
                           with no memory behind it (a layout a host cannot read)
  --timing MODE            realistic | zero | SCALE (realistic times x SCALE);
                           default zero. Realistic: an STM32F4's erase and
                           program times (a profile's: its family's), data
                           blocks at full-speed bus time

Faults (for every device):
  --stall KIND:N           stall the Nth request of KIND (detach, dnload,
                           upload, getstatus, clrstatus, getstate, abort,
                           standard)
  --error-at-block N[:STATUS]  the Nth data block fails (default errPROG;
                           STATUS is a name like errWRITE or a number)
  --error-at-address ADDR[:STATUS]  a write or erase touching ADDR fails
  --unplug-after-requests N    the device vanishes during request N+1
  --unplug-at-block N      the device vanishes during the Nth data block
  --stay-busy MS           operations never finish (dfuDNBUSY, poll MS)
  --stall-early-poll       a GETSTATUS sent before the poll timeout stalls
  --start-in-error         dfuERROR/errFIRMWARE at connect
  --deny-open              opening the device node fails (EACCES)
  --keep-protection        Read Unprotect is taken, but the protection stays
  --gone-after-reset       a device that resets does not come back
  --options-not-taken      a written option-byte block is acknowledged but
                           not taken: the part keeps its old one
  --claimed DEV            device DEV's interface is claimed by another
                           program (the launcher) while COMMAND runs: a
                           claim of COMMAND's fails with EBUSY

Plugging:
  --unplug-after MS        unplug every device MS milliseconds after start
  --plug-after MS          plug the devices only MS milliseconds after COMMAND
                           started (as a board plugged in while it waits)
  --control FIFO           create FIFO and read lines from it while COMMAND
                           runs: "plug [OPTS]" (OPTS as for --device), "unplug N",
                           "replug N"
  --report                 print each device's counters to stderr at the end
  -h, --help               this text
)";

// A --load or --save argument. The device number is 1-based as typed and the alternate setting
// 0-based; both are checked against the models only in main.
struct MemoryFile {
  int device = 0;
  int alt = 0;
  std::string path;
};

// A --layout or --raw-layout argument; raw turns the alternate setting into AltKind::kUndescribed,
// and otherwise it becomes kFlash.
struct LayoutArg {
  int device = 0;
  int alt = 0;
  std::string text;
  bool raw = false;
};

// Everything the command line sets. profiled and deny_open run parallel to devices, indexed by
// device number - 1. deny_open stays empty when the default devices are used, which is why plug
// checks its size.
struct Options {
  std::vector<DeviceConfig> devices;
  std::vector<bool> profiled;  // by device: its times are its profile's
  std::vector<bool> deny_open;  // by device: its node cannot be opened
  std::vector<MemoryFile> loads, saves;
  std::vector<LayoutArg> layouts;
  Faults faults;
  Timing timing = Timing::Zero();
  // -1 means the option was not given; main tests for >= 0.
  long unplug_after_ms = -1;
  long plug_after_ms = -1;
  std::string control;
  bool report = false;
  std::vector<int> claimed;
  // execvp's argument vector, closed by a null pointer once Parse has collected it.
  std::vector<char*> command;
};

// Exits with 125 for the launcher's own errors, while COMMAND's status passes through and 127
// marks a COMMAND that could not be run.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "oskadi-dfusim: %s\n", what.c_str());
  std::exit(125);
}

// Base 0 lets stoul take "0x10" as hex and a leading 0 as octal. The whole string must be used, so
// "12k" fails, and so does anything stoul throws on (empty, too large).
unsigned long Num(const std::string& s, int base = 0) {
  try {
    std::size_t used = 0;
    unsigned long v = std::stoul(s, &used, base);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  // Reached both on an exception and on characters left over after the number.
  Fail("not a number: '" + s + "'");
}

// Names come first, compared with StatusName for 0..15; then a number. So "errWRITE" and "3" both
// give errWRITE, while "16" is refused.
DfuStatus StatusArg(const std::string& s) {
  for (int i = 0; i < 16; ++i)
    if (s == StatusName(static_cast<DfuStatus>(i))) return static_cast<DfuStatus>(i);
  unsigned long v = Num(s);
  if (v > 15) Fail("unknown status '" + s + "'");
  return static_cast<DfuStatus>(v);
}

// With max_parts set, the last part keeps the rest, separators and all: Split("1:0:a:b", ':', 3)
// gives "1", "0", "a:b". An empty string still gives one empty part, so parts[0] always exists.
std::vector<std::string> Split(const std::string& s, char sep, std::size_t max_parts = 0) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    // parts.size() + 1 == max_parts means the next part is the last allowed one, so the search
    // stops there.
    if (at == std::string::npos || (max_parts && parts.size() + 1 == max_parts)) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Two passes over the comma list. The first only loads profiles (the last one wins if several are
// given), so that every other setting overrides the profile whatever the order. profiled and
// deny_open are cleared first and set only as found.
DeviceConfig DeviceFromOptions(const std::string& options, bool& profiled, bool& deny_open) {
  DeviceConfig c;
  profiled = false;
  deny_open = false;
  // The profile comes first, wherever it is written: the other settings change it.
  for (const std::string& item : Split(options, ',')) {
    // rfind at position 0 is a prefix test.
    if (item.rfind("profile=", 0) != 0) continue;
    const auto p = FindProfile(item.substr(8));
    if (!p) Fail("unknown profile '" + item.substr(8) + "' (known: " + ProfileNames() + ")");
    c = p->config;
    profiled = true;
  }
  for (const std::string& item : Split(options, ',')) {
    if (item.empty() || item.rfind("profile=", 0) == 0) continue;
    // Split at most once, so a value such as a product name may itself hold '='.
    auto kv = Split(item, '=', 2);
    const std::string& key = kv[0];
    // A setting without '=' is a flag. "start-error" also comes with a value, handled below, which
    // then sets the starting status too.
    if (kv.size() == 1) {
      if (key == "start-error") c.start_in_error = true;
      else if (key == "read-protected") c.read_protected = true;
      else if (key == "deny-open") deny_open = true;
      else Fail("unknown device setting '" + key + "'");
      continue;
    }
    const std::string& value = kv[1];
    if (key == "start-error") {
      c.start_in_error = true;
      c.behaviour.start_status = StatusArg(value);
    } else if (key == "serial") c.serial = value;
    else if (key == "product") c.product = value;
    else if (key == "vid") c.vid = std::uint16_t(Num(value, 16));
    else if (key == "pid") c.pid = std::uint16_t(Num(value, 16));
    else if (key == "bcd") c.bcd_device = std::uint16_t(Num(value, 16));
    else if (key == "rights") {
      // The letter must be exactly one of a..g.
      if (value.size() != 1 || value[0] < 'a' || value[0] > 'g') Fail("rights take one letter, a to g");
      // The letter closes each "N*SIZE[unit]L" item after the name.
      std::string& layout = c.alts.at(0).layout;
      // The scan starts at the first '/', so letters in the name are untouched. A letter a..g
      // right before ',' or at the end is an item's rights letter: with rights=f, "@Flash
      // /0x08000000/04*016Kg" becomes "...016Kf". A layout without '/' is left as it is.
      for (std::size_t at = layout.find('/'); at != std::string::npos && at < layout.size(); ++at)
        if ((layout[at] >= 'a' && layout[at] <= 'g') && (at + 1 == layout.size() || layout[at + 1] == ','))
          layout[at] = value[0];
    } else if (key == "attributes") {
      // Hex, with or without "0x", limited to one byte: "09" drops the upload bit from the default
      // 0B.
      unsigned long a = Num(value, 16);
      if (a > 0xFF) Fail("attributes take one byte");
      c.attributes = std::uint8_t(a);
    } else if (key == "transfer") {
      // Decimal, octal or 0x hex; limited to 1..4096 bytes.
      unsigned long n = Num(value);
      if (n == 0 || n > 4096) Fail("transfer size must be 1..4096");
      c.transfer_size = std::uint16_t(n);
    } else Fail("unknown device setting '" + key + "'");
  }
  return c;
}

// Split into three at most, so the file name may hold ':'. An empty file name is refused; the
// device and setting numbers are checked later.
MemoryFile MemoryArg(const std::string& s) {
  auto parts = Split(s, ':', 3);
  if (parts.size() != 3 || parts[2].empty()) Fail("expected DEV:ALT:FILE, got '" + s + "'");
  return {int(Num(parts[0])), int(Num(parts[1])), parts[2]};
}

// Boards of one kind have serial numbers of their own: the n-th default
// device gets the first one's number plus n - 1.
DeviceConfig DefaultDevice(std::size_t number) {
  // The serial's last four characters are read as hex and increased by number - 1, masked to 16
  // bits and printed as four upper-case digits. "3677375A3036" for device 3 gives 0x3036 + 2 =
  // 0x3038, so "3677375A3038"; device 1 keeps its serial.
  DeviceConfig c;
  const unsigned long first = std::stoul(c.serial.substr(c.serial.size() - 4), nullptr, 16);
  char tail[8];
  std::snprintf(tail, sizeof tail, "%04lX", (first + number - 1) & 0xFFFFu);
  c.serial = c.serial.substr(0, c.serial.size() - 4) + tail;
  return c;
}

// Reads options up to "--" and takes the rest as COMMAND. --timing, --start-in-error and --layout
// are applied only after the loop, to the final device list, so where they appear relative to
// --device does not matter.
Options Parse(int argc, char** argv) {
  Options o;
  int count = 1;
  bool explicit_devices = false;
  bool start_in_error = false;
  int i = 1;
  // Moves i past the value it returns; an option that is the last argument fails.
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) Fail(std::string(name) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      std::string usage = kUsage;
      // The names, wrapped in the help's right-hand column.
      std::string names, line;
      std::istringstream words(ProfileNames());
      for (std::string w; words >> w;) {
        if (!line.empty() && line.size() + 1 + w.size() > 50) {
          names += line + "\n                           ";
          line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
      }
      // 8 is the length of "PROFILES".
      usage.replace(usage.find("PROFILES"), 8, names + line);
      std::fputs(usage.c_str(), stdout);
      std::exit(0);
    } else if (a == "--devices") {
      // This count is ignored as soon as any --device is given.
      count = int(Num(value("--devices")));
      if (count < 0 || count > 100) Fail("--devices takes 0..100");
    } else if (a == "--device") {
      bool profiled = false, deny_open = false;
      // Each --device adds one device in plug order, together with its profiled and deny_open
      // flags at the same index.
      o.devices.push_back(DeviceFromOptions(value("--device"), profiled, deny_open));
      o.profiled.push_back(profiled);
      o.deny_open.push_back(deny_open);
      explicit_devices = true;
    } else if (a == "--load") {
      o.loads.push_back(MemoryArg(value("--load")));
    } else if (a == "--save") {
      o.saves.push_back(MemoryArg(value("--save")));
    } else if (a == "--layout" || a == "--raw-layout") {
      // The text may hold ':' and ',': only the first two ':' separate.
      auto parts = Split(value(a.c_str()), ':', 3);
      // DEV and ALT are range-checked only after all options are read.
      if (parts.size() != 3) Fail(a + " takes DEV:ALT:TEXT");
      o.layouts.push_back({int(Num(parts[0])), int(Num(parts[1])), parts[2], a == "--raw-layout"});
    } else if (a == "--timing") {
      std::string t = value("--timing");
      if (t == "realistic") o.timing = Timing::Realistic();
      else if (t == "zero") o.timing = Timing::Zero();
      else {
        // Any other value must be a plain number from 0 to 1000, used as the scale of the
        // realistic times.
        char* end = nullptr;
        double scale = std::strtod(t.c_str(), &end);
        if (!end || *end || scale < 0 || scale > 1000) Fail("--timing takes realistic, zero or a scale");
        o.timing = Timing::Realistic(scale);
      }
    } else if (a == "--stall") {
      // Exactly KIND:N, with KIND one of RequestFromName's names: "getstatus:3" stalls the third
      // GETSTATUS.
      auto parts = Split(value("--stall"), ':');
      auto kind = RequestFromName(parts[0]);
      if (!kind || parts.size() != 2) Fail("--stall takes KIND:N");
      o.faults.stall = Faults::Stall{*kind, std::uint32_t(Num(parts[1]))};
    } else if (a == "--error-at-block") {
      // The status after ':' is optional and defaults to errPROG.
      auto parts = Split(value("--error-at-block"), ':');
      Faults::BlockError e{std::uint32_t(Num(parts[0])), DfuStatus::errPROG};
      if (parts.size() > 1) e.status = StatusArg(parts[1]);
      o.faults.block_error = e;
    } else if (a == "--error-at-address") {
      auto parts = Split(value("--error-at-address"), ':');
      Faults::AddressError e{std::uint32_t(Num(parts[0])), DfuStatus::errPROG};
      if (parts.size() > 1) e.status = StatusArg(parts[1]);
      o.faults.address_error = e;
    } else if (a == "--unplug-after-requests") {
      o.faults.unplug_after_requests = std::uint32_t(Num(value(a.c_str())));
    } else if (a == "--unplug-at-block") {
      o.faults.unplug_at_block = std::uint32_t(Num(value(a.c_str())));
    } else if (a == "--stay-busy") {
      o.faults.stay_busy_poll_ms = std::uint32_t(Num(value(a.c_str())));
    } else if (a == "--stall-early-poll") {
      o.faults.stall_early_poll = true;
    } else if (a == "--start-in-error") {
      // Kept aside and applied after the loop to every device, those from --device included.
      start_in_error = true;
    } else if (a == "--options-not-taken") {
      o.faults.options_not_taken = true;
    } else if (a == "--deny-open") {
      o.faults.deny_open = true;
    } else if (a == "--keep-protection") {
      o.faults.keep_protection = true;
    } else if (a == "--gone-after-reset") {
      o.faults.gone_after_reset = true;
    } else if (a == "--claimed") {
      o.claimed.push_back(int(Num(value(a.c_str()))));
    } else if (a == "--unplug-after") {
      o.unplug_after_ms = long(Num(value(a.c_str())));
    } else if (a == "--plug-after") {
      o.plug_after_ms = long(Num(value(a.c_str())));
    } else if (a == "--control") {
      o.control = value("--control");
    } else if (a == "--report") {
      o.report = true;
    } else {
      Fail("unknown option '" + a + "' (see --help)");
    }
  }
  // Without --device, count default devices with consecutive serials. profiled is all false, and
  // deny_open stays empty.
  if (!explicit_devices) {
    for (int n = 1; n <= count; ++n) o.devices.push_back(DefaultDevice(std::size_t(n)));
    o.profiled.assign(std::size_t(count), false);
  }
  for (std::size_t n = 0; n < o.devices.size(); ++n) {
    DeviceConfig& d = o.devices[n];
    // A profile keeps its family's times; --timing only scales them.
    if (o.profiled[n]) d.timing.scale = o.timing.scale;
    else d.timing = o.timing;
    if (start_in_error) d.start_in_error = true;
  }
  // A layout replaces both text and kind, so --layout on an option-byte setting turns it into
  // kFlash. ALT equal to the number of settings appends one: a device with two settings accepts
  // ALT 2 and then has three.
  for (const LayoutArg& l : o.layouts) {
    if (l.device < 1 || l.device > int(o.devices.size())) Fail("--layout: no device " + std::to_string(l.device));
    auto& alts = o.devices[std::size_t(l.device - 1)].alts;
    if (l.alt < 0 || l.alt > int(alts.size())) Fail("--layout: no alternate setting " + std::to_string(l.alt));
    if (l.alt == int(alts.size())) alts.emplace_back();
    alts[std::size_t(l.alt)] = {l.text, l.raw ? AltKind::kUndescribed : AltKind::kFlash};
  }
  // Everything after "--" is COMMAND.
  for (; i < argc; ++i) o.command.push_back(argv[i]);
  if (o.command.empty()) Fail("no command given (see --help)");
  o.command.push_back(nullptr);
  return o;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is left by the failed open of the stream.
  if (!in) Fail("cannot read " + path + ": " + std::strerror(errno));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Atomic because the signal handler reads it. It is 0 before fork and after the child is reaped,
// so signals at those times are not forwarded.
std::atomic<pid_t> g_child{0};

// SIGINT, SIGTERM and SIGHUP go on to COMMAND instead of stopping the launcher, so that after
// COMMAND ends the launcher still saves memory and prints its report.
void Forward(int sig) {
  pid_t child = g_child.load();
  if (child > 0) kill(child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  EnsurePreloaded(argv);
  TestBed& bed = TestBed::Get();

  // Serialises plugging by the --plug-after thread, the control thread, and the final reading of
  // models and devices for --save and --report.
  std::mutex plug_mu;
  // By number - 1: the models, made and loaded before anything is plugged,
  // and where each sits on the bus once plugged (replugs replace; null until then).
  std::vector<std::shared_ptr<DfuDevice>> models;
  std::vector<SimDevice*> devices;
  // Plugs model n and records where it sits. The shared faults are copied per device, so deny-open
  // given in one device's settings touches only that device. devices must already have slot n.
  auto plug = [&](std::size_t n) {
    SimDevice& d = bed.Plug(models[n]);
    Faults faults = o.faults;
    if (n < o.deny_open.size() && o.deny_open[n]) faults.deny_open = true;
    d.SetFaults(faults);
    devices[n] = &d;
  };
  try {
    // All models are built before anything is plugged. An exception from a constructor, such as a
    // layout the model cannot serve, ends up in Fail below.
    for (const DeviceConfig& config : o.devices) models.push_back(std::make_shared<DfuDevice>(config));
    devices.assign(models.size(), nullptr);
    for (const MemoryFile& m : o.loads) {
      if (m.device < 1 || m.device > int(models.size())) Fail("--load: no device " + std::to_string(m.device));
      DfuDevice& d = *models[m.device - 1];
      // The setting must exist, and the file may be shorter than the setting's memory but not
      // longer.
      if (m.alt < 0 || m.alt >= int(d.Layouts().size())) Fail("--load: no alternate setting " + std::to_string(m.alt));
      std::vector<std::uint8_t> bytes = ReadFile(m.path);
      if (bytes.size() > d.AltSize(m.alt)) Fail("--load: " + m.path + " is larger than the memory");
      d.LoadAltImage(m.alt, bytes);
    }
    // With --plug-after, nothing is plugged here; the plugger thread does it later.
    if (o.plug_after_ms < 0)
      for (std::size_t n = 0; n < models.size(); ++n) plug(n);
    // Only devices plugged at this point can be claimed, so --claimed together with --plug-after
    // always fails.
    for (int n : o.claimed) {
      if (n < 1 || n > int(devices.size()) || !devices[n - 1]) Fail("--claimed: no device " + std::to_string(n) + " plugged at start");
      devices[n - 1]->ClaimAsAnotherProgram();  // held until we exit; not inherited by COMMAND
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }

  // An old file at the path is removed first, since mkfifo fails on an existing name. The FIFO is
  // made before fork, so it exists when COMMAND starts.
  if (!o.control.empty()) {
    unlink(o.control.c_str());
    if (mkfifo(o.control.c_str(), 0600) != 0) Fail("cannot create " + o.control + ": " + std::strerror(errno));
  }

  pid_t child = fork();
  if (child < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // Only returns on failure. _exit then leaves the child without running the parent's atexit
    // handlers or flushing its stdio buffers.
    execvp(o.command[0], o.command.data());
    std::fprintf(stderr, "oskadi-dfusim: cannot run %s: %s\n", o.command[0], std::strerror(errno));
    _exit(127);
  }
  // Set before the handlers are installed, so a forwarded signal always has a child to go to.
  g_child = child;
  signal(SIGINT, Forward);
  signal(SIGTERM, Forward);
  signal(SIGHUP, Forward);

  // Set once COMMAND has ended. Each thread checks it every 5 ms, or after each 50 ms poll, and
  // stops.
  std::atomic<bool> done{false};
  std::thread unplugger;
  if (o.unplug_after_ms >= 0) {
    // Sleeps in 5 ms steps so that a COMMAND ending early is noticed; in that case nothing is
    // unplugged.
    unplugger = std::thread([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.unplug_after_ms);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!done) bed.UnplugAll();
    });
  }
  std::thread plugger;
  if (o.plug_after_ms >= 0) {
    // Plugs every model in order under plug_mu, and stops partway if COMMAND ends meanwhile.
    plugger = std::thread([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.plug_after_ms);
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(plug_mu);
      try {
        for (std::size_t n = 0; n < models.size() && !done; ++n) plug(n);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "oskadi-dfusim: --plug-after: %s\n", e.what());
      }
    });
  }
  std::thread controller;
  int control_fd = -1;
  if (!o.control.empty()) {
    // Opened read-write so that writers coming and going never give EOF.
    control_fd = open(o.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_fd < 0) Fail("cannot open " + o.control);
    // Collects bytes until a newline, since a line may arrive in pieces, and handles each complete
    // line under plug_mu.
    controller = std::thread([&] {
      std::string pending;
      while (!done) {
        pollfd p{control_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = read(control_fd, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, std::size_t(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::istringstream line(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          std::string verb;
          int number = 0;
          // For "plug serial=X" the number fails to parse and sets failbit without using the word,
          // so line.clear() lets it be read again as the settings. The settings are one
          // whitespace-free word.
          line >> verb >> number;
          std::lock_guard lock(plug_mu);
          try {
            if (verb == "plug") {
              // "plug serial=3CBJ": a board of chosen settings, as --device takes them.
              std::string settings;
              line.clear();
              line >> settings;
              bool profiled = false, deny_open = false;
              // A bare "plug" adds a default device whose serial continues the count, so the
              // fourth model gets the first serial plus 3.
              DeviceConfig config =
                  settings.empty() ? DefaultDevice(models.size() + 1) : DeviceFromOptions(settings, profiled, deny_open);
              if (profiled) config.timing.scale = o.timing.scale;
              else config.timing = o.timing;
              // The new model gets a deny_open entry and a devices slot at the same index before
              // plug(), which needs both.
              models.push_back(std::make_shared<DfuDevice>(config));
              o.deny_open.resize(models.size());
              o.deny_open.back() = deny_open;
              devices.push_back(nullptr);
              plug(models.size() - 1);
            } else if ((verb == "unplug" || verb == "replug") && number >= 1 && number <= int(devices.size()) &&
                       devices[number - 1]) {
              bed.Unplug(*devices[number - 1]);
              if (verb == "replug") devices[number - 1] = &bed.Replug(*devices[number - 1]);
            } else if (!verb.empty()) {
              // Unknown verbs and bad numbers are reported; blank lines are skipped.
              std::fprintf(stderr, "oskadi-dfusim: control: cannot do '%s %d'\n", verb.c_str(), number);
            }
          } catch (const std::exception& e) {
            std::fprintf(stderr, "oskadi-dfusim: control: %s\n", e.what());
          }
        }
      }
    });
  }

  int status = 0;
  // Retried while a signal, such as one being forwarded, interrupts the wait.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  // The threads are joined before the memory is saved, so no plug or unplug can run during --save
  // or --report.
  done = true;
  if (unplugger.joinable()) unplugger.join();
  if (plugger.joinable()) plugger.join();
  if (controller.joinable()) controller.join();
  if (control_fd >= 0) close(control_fd);
  if (!o.control.empty()) unlink(o.control.c_str());

  // A COMMAND killed by a signal gives 128 + its number, as shells report it.
  int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::lock_guard lock(plug_mu);
  // A device number out of range goes to Fail, which exits at once. Exceptions from AltImage or
  // the writer are printed, and they turn a zero exit code into 125 while leaving COMMAND's own
  // failure code as it is.
  for (const MemoryFile& m : o.saves) {
    try {
      if (m.device < 1 || m.device > int(models.size())) Fail("--save: no device " + std::to_string(m.device));
      std::vector<std::uint8_t> bytes = models[m.device - 1]->AltImage(m.alt);
      oskadi::platform::AtomicFileWriter out(m.path);
      out.Write(bytes.data(), bytes.size());
      out.Commit();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "oskadi-dfusim: --save %s: %s\n", m.path.c_str(), e.what());
      if (exit_code == 0) exit_code = 125;
    }
  }
  // One line per model, never-plugged ones included. The node path is that of the device's latest
  // plug.
  if (o.report) {
    for (std::size_t n = 0; n < models.size(); ++n) {
      Counters c = models[n]->GetCounters();
      std::fprintf(stderr, "device %zu (%s): opens %llu; requests %llu", n + 1,
                   devices[n] ? devices[n]->NodePath().c_str() : "never plugged",
                   (unsigned long long)c.opens, (unsigned long long)c.total_requests);
      // Only request kinds with a nonzero count are listed.
      for (std::size_t k = 0; k < kRequestKinds; ++k)
        if (c.requests[k]) std::fprintf(stderr, " %s=%llu", RequestName(Request(k)), (unsigned long long)c.requests[k]);
      std::fprintf(stderr, "; poll timeouts %llu ms; blocks written %llu, read %llu; erases %llu; stalls %llu",
                   (unsigned long long)c.poll_timeout_ms_sum, (unsigned long long)c.blocks_written,
                   (unsigned long long)c.blocks_read, (unsigned long long)c.erases, (unsigned long long)c.stalls);
      if (c.mass_erases) std::fprintf(stderr, "; mass erases %llu", (unsigned long long)c.mass_erases);
      if (c.read_unprotects) std::fprintf(stderr, "; read unprotects %llu", (unsigned long long)c.read_unprotects);
      if (c.option_writes) std::fprintf(stderr, "; option writes %llu", (unsigned long long)c.option_writes);
      // Leaves are printed only once some leave has recorded its address.
      if (c.leave_address)
        std::fprintf(stderr, "; leaves %llu (last to 0x%08X)", (unsigned long long)c.leaves,
                     unsigned(*c.leave_address));
      std::fprintf(stderr, "; state %s/%s\n", StateName(models[n]->State()), StatusName(models[n]->Status()));
    }
  }
  std::fflush(stderr);
  // stderr is flushed first, so the report is written out before exiting.
  std::exit(exit_code);
}
