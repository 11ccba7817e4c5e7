#pragma once
// A model of an STM32-style DfuSe bootloader, as seen from the USB host: it
// answers control requests and keeps the memory behind them. It knows nothing
// of umockdev or libusb; the test bed feeds it the requests that arrive on the
// device node and delivers its replies at the time the model says.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oskadi::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

enum class DfuState : std::uint8_t {
  appIDLE = 0,
  appDETACH = 1,
  dfuIDLE = 2,
  dfuDNLOAD_SYNC = 3,
  dfuDNBUSY = 4,
  dfuDNLOAD_IDLE = 5,
  dfuMANIFEST_SYNC = 6,
  dfuMANIFEST = 7,
  dfuMANIFEST_WAIT_RESET = 8,
  dfuUPLOAD_IDLE = 9,
  dfuERROR = 10,
};

enum class DfuStatus : std::uint8_t {
  OK = 0,
  errTARGET = 1,
  errFILE = 2,
  errWRITE = 3,
  errERASE = 4,
  errCHECK_ERASED = 5,
  errPROG = 6,
  errVERIFY = 7,
  errADDRESS = 8,
  errNOTDONE = 9,
  errFIRMWARE = 10,
  errVENDOR = 11,
  errUSBR = 12,
  errPOR = 13,
  errUNKNOWN = 14,
  errSTALLEDPKT = 15,
};

const char* StateName(DfuState state);
const char* StatusName(DfuStatus status);

// Kinds of control transfer, for counters and for the stall fault. The DFU
// class requests keep their bRequest numbers.
enum class Request : std::uint8_t {
  kDetach = 0,
  kDnload = 1,
  kUpload = 2,
  kGetStatus = 3,
  kClrStatus = 4,
  kGetState = 5,
  kAbort = 6,
  kStandard = 7,  // chapter 9 requests (descriptors, status, configuration)
  kOther = 8,     // anything else (vendor, wrong recipient)
};
inline constexpr std::size_t kRequestKinds = 9;
const char* RequestName(Request request);
// "dnload", "getstatus", ... as used on the launcher's command line.
std::optional<Request> RequestFromName(const std::string& name);

// How an alternate setting's memory behaves when written.
enum class AltKind : std::uint8_t {
  kFlash,        // programmed only where erased; erase sets 0xFF
  kOptionBytes,  // overwritten as a whole; the device resets afterwards
  kOtp,          // programmed once, never erased
  kEeprom,       // data EEPROM (STM32L0/L1): each byte overwritten as written, no reset
  kUndescribed,  // the layout string is served as it is, not parsed, with no
                 // memory behind it: a device whose layout a host cannot read
};

struct AltConfig {
  std::string layout;  // the iInterface string, "@Name /0xADDR/NN*SSSut,..."
  AltKind kind = AltKind::kFlash;
};

// Times in milliseconds the device needs for its work; the poll timeout it
// reports is exactly that time, so a host that honours it never waits twice.
// An UPLOAD has no poll timeout: its time is the bus's, and the reply comes
// that late.
struct Timing {
  double erase_16k_ms = 450;
  double erase_64k_ms = 900;
  double erase_128k_ms = 2000;
  double erase_other_ms_per_kib = 28;  // pages of other sizes, scaled by size
  double mass_erase_ms = 16000;
  double program_2k_ms = 104;          // scaled by the block's length
  double command_ms = 1;               // set address pointer
  double upload_ms_per_kib = 4.5;      // an UPLOAD data block on the bus, at full speed
  double download_ms_per_kib = 4.5;    // a DNLOAD data block on the bus, the same way
  double manifest_ms = 1;
  // Sector erase times of other families, by sector size; these come before
  // the F4 figures above.
  std::vector<std::pair<std::uint32_t, double>> erase_ms_by_size;
  double scale = 1.0;                  // 0 = every operation finishes at once

  static Timing Realistic(double scale = 1.0);
  static Timing Zero();
};

// Where a family's bootloader departs from the plain model. Each profile
// (sim/profiles.cpp) names the public record its settings come from.
struct Behaviour {
  // An erase of a sector at or above this address is done after its time but
  // the part stays in dfuDNBUSY; a CLRSTATUS then answers errUNKNOWN/dfuERROR
  // and a second one dfuIDLE (STM32H7 rev V beyond the first MiB).
  std::optional<std::uint32_t> erase_stays_busy_from;
  // A page erase announces this fraction of its real time as its poll
  // timeout (STM32L4); with stall_early_poll the poll that comes too soon is stalled.
  double erase_announced = 1.0;
  // A GETSTATUS that arrives while the work is still running is stalled
  // instead of answered late (STM32F7, STM32L4).
  bool stall_early_poll = false;
  // DNLOAD data blocks longer than this are stalled, whatever wTransferSize
  // says; 0 for no limit (STM32G4: 1024).
  std::uint16_t download_block_limit = 0;
  // The poll timeout a mass erase announces; none for its real time
  // (STM32F405/F407: 100 ms for up to 32 s).
  std::optional<std::uint32_t> mass_erase_announced_ms;
  // Every nth GETSTATUS that would start a command or a write is stalled
  // instead, the work not done, dfuERROR/errSTALLEDPKT (STM32F072 on some hosts); 0 never.
  std::uint32_t stall_start_every = 0;
  // Read Unprotect drops the protection without a reset: the part answers
  // dfuDNLOAD-IDLE once its erase is done and stays on the bus (Artery AT32).
  bool unprotect_stays = false;
  // The status the part starts in, with DeviceConfig::start_in_error.
  DfuStatus start_status = DfuStatus::errFIRMWARE;
  // Layout strings served instead of an alternate setting's own, which still
  // makes the memory: a map that does not match the flash (GD32 parts that
  // copy the STM32 bootloader). By alternate setting.
  std::vector<std::pair<std::size_t, std::string>> claimed_layouts;
};

struct DeviceConfig {
  std::uint16_t vid = 0x0483;
  std::uint16_t pid = 0xDF11;
  std::uint16_t bcd_device = 0x2200;
  std::string manufacturer = "STMicroelectronics";
  std::string product = "STM32  BOOTLOADER";
  std::string serial = "3677375A3036";
  std::uint16_t transfer_size = 2048;
  std::uint8_t attributes = 0x0B;  // can download, can upload, will detach
  std::uint16_t detach_timeout = 255;
  std::uint16_t dfu_version = 0x011A;
  std::vector<AltConfig> alts = DefaultAlts();
  Timing timing = Timing::Zero();
  bool start_in_error = false;  // dfuERROR / errFIRMWARE at connect, as many STM32 parts do
  bool read_protected = false;  // uploads fail with errVENDOR until Read Unprotect
  // The option-byte table (ops/option_bytes.h, by part) the "Option Bytes"
  // setting keeps its block by: it starts with the part's factory block,
  // read protection follows its RDP, and a written block is applied (with a
  // reset where the family does that). Empty, or a table whose size is not
  // the setting's: plain memory that resets the device when written.
  std::string option_part = "STM32F405/F407";
  Behaviour behaviour;

  static std::vector<AltConfig> DefaultAlts();
};

// Faults to inject. Counts are 1-based and start when the faults are set.
struct Faults {
  struct Stall {
    Request request = Request::kGetStatus;
    std::uint32_t nth = 1;  // the nth request of that kind is stalled
  };
  struct BlockError {
    std::uint32_t nth_block = 1;  // nth data block (DNLOAD or UPLOAD, wBlockNum >= 2)
    DfuStatus status = DfuStatus::errPROG;
  };
  struct AddressError {
    std::uint32_t address = 0;  // a write or erase that touches it fails
    DfuStatus status = DfuStatus::errPROG;
  };
  std::optional<Stall> stall;
  std::optional<BlockError> block_error;
  std::optional<AddressError> address_error;
  std::optional<std::uint32_t> unplug_after_requests;  // the device vanishes during request N+1
  std::optional<std::uint32_t> unplug_at_block;        // ... during the nth data block
  std::optional<std::uint32_t> stay_busy_poll_ms;      // operations never finish
  bool stall_early_poll = false;  // a GETSTATUS sent before the poll timeout is stalled
  bool deny_open = false;         // opening the device node fails with EACCES
  // Read Unprotect is taken and the part resets, but its protection stays
  // (a part whose option bytes will not change).
  bool keep_protection = false;
  // A reset leaves the bus for good: the part starts an application rather
  // than its bootloader (BOOT0 low, a family without the empty-flash check).
  bool gone_after_reset = false;
  bool options_not_taken = false;  // an option-byte write is acknowledged, the old block kept
};

struct Counters {
  std::array<std::uint64_t, kRequestKinds> requests{};  // by Request
  std::uint64_t total_requests = 0;
  std::uint64_t poll_timeout_ms_sum = 0;  // sum of the bwPollTimeout values reported
  std::uint64_t upload_us_sum = 0;        // sum of the UPLOAD blocks' bus times
  std::uint64_t download_us_sum = 0;      // sum of the DNLOAD data blocks' bus times
  std::uint64_t work_ms_sum = 0;          // sum of the times the work really took (poll timeouts may say less)
  std::uint64_t blocks_written = 0;
  std::uint64_t blocks_read = 0;
  std::uint64_t erases = 0;
  std::uint64_t stalls = 0;
  std::uint64_t opens = 0;  // times a host opened the device node (the bus reports them)
  // GET_DESCRIPTOR requests by their wValue (type << 8 | index): which
  // descriptor or string a host asked for, and how often.
  std::map<std::uint16_t, std::uint64_t> descriptor_reads;
  std::uint64_t mass_erases = 0;
  std::uint64_t read_unprotects = 0;
  std::uint64_t option_writes = 0;  // option-byte blocks applied
  std::uint64_t leaves = 0;                   // times the device left DFU mode to start its firmware
  std::optional<std::uint32_t> leave_address;  // where the last of them jumped

  std::uint64_t Of(Request r) const { return requests[static_cast<std::size_t>(r)]; }
  // What the device itself took: its poll timeouts and its data blocks' bus
  // time, the least any host could spend on what it was asked.
  double DemandedSeconds() const {
    return static_cast<double>(poll_timeout_ms_sum) / 1000.0 +
           static_cast<double>(upload_us_sum + download_us_sum) / 1e6;
  }
};

struct Setup {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;

  static Setup Parse(std::span<const std::uint8_t, 8> bytes);
};

struct ControlReply {
  enum class Kind { kOk, kStall, kVanish };
  Kind kind = Kind::kOk;
  std::vector<std::uint8_t> data;  // IN data stage
  TimePoint complete_at{};         // when the reply reaches the host
};

// What the device wants from the bus after a reply has been delivered.
enum class BusAction { kNone, kDetach, kReset };

struct Sector {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;  // bit 0 readable, bit 1 erasable, bit 2 writeable
  bool Readable() const { return type & 1; }
  bool Erasable() const { return type & 2; }
  bool Writeable() const { return type & 4; }
};

struct AltLayout {
  std::string name;
  std::vector<Sector> sectors;
};

// Throws std::invalid_argument for a string the model cannot serve.
AltLayout ParseLayout(const std::string& layout);

class DfuDevice {
 public:
  explicit DfuDevice(DeviceConfig config);

  const DeviceConfig& Config() const { return config_; }

  // Descriptors as the device sends them, and as sysfs "descriptors" holds them.
  std::vector<std::uint8_t> DeviceDescriptor() const;
  std::vector<std::uint8_t> ConfigDescriptor() const;
  std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;

  // One control transfer arriving at `now`. Thread-safe.
  ControlReply Control(const Setup& setup, std::span<const std::uint8_t> out, TimePoint now);
  // The host selects an alternate setting through the system (not as a
  // control transfer); counted as the standard request the kernel sends.
  bool SetAlternate(int interface, int alt);
  // A USB reset from the host: the bootloader starts over in dfuIDLE.
  void BusReset();
  // Taken once by the bus after each reply.
  BusAction TakeBusAction();
  // A host opened the device node.
  void NoteOpen();

  // Direct memory access for tests and the launcher (absolute addresses,
  // any alternate setting; no rights apply). Throw std::out_of_range.
  std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t length) const;
  void Write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  void Fill(std::uint32_t address, std::size_t length, std::uint8_t value);
  // The whole memory of one alternate setting, sectors in order, gaps skipped.
  std::vector<std::uint8_t> AltImage(int alt) const;
  void LoadAltImage(int alt, std::span<const std::uint8_t> bytes);
  std::size_t AltSize(int alt) const;
  const std::vector<AltLayout>& Layouts() const { return layouts_; }

  void SetFaults(const Faults& faults);
  Faults GetFaults() const;
  Counters GetCounters() const;
  void ResetCounters();

  DfuState State() const;
  DfuStatus Status() const;
  std::uint32_t AddressPointer() const;
  int Alternate() const;
  bool Vanished() const;
  void SetReadProtected(bool on);
  // Back to the state a freshly plugged device has (memory kept).
  void PowerCycle();

 private:
  // Contiguous sectors of one alternate. Its bytes are made on the first
  // write: until then it reads as erased, so a layout claiming gigabytes
  // costs nothing until a host writes there.
  struct Zone {
    int alt = 0;
    std::uint32_t base = 0;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;  // empty, or `size` bytes
    bool Holds(std::uint32_t address, std::size_t length) const {
      return address >= base && address - base <= size && length <= size - (address - base);
    }
  };
  enum class PendingKind { kNone, kCommand, kWrite };

  ControlReply ClassRequest(const Setup& s, std::span<const std::uint8_t> out, TimePoint t);
  ControlReply StandardRequest(const Setup& s);
  ControlReply Stall(DfuStatus status);
  ControlReply GetStatus(TimePoint t);
  ControlReply Upload(const Setup& s, TimePoint t);
  ControlReply Dnload(const Setup& s, std::span<const std::uint8_t> out);
  // Runs the pending command or write; returns its time and its result.
  DfuStatus Execute(std::uint32_t& duration_ms);
  DfuStatus ExecuteCommand(std::uint32_t& duration_ms);
  DfuStatus ExecuteWrite(std::uint32_t& duration_ms);
  std::uint32_t Ms(double raw) const;
  std::uint32_t EraseMs(std::uint32_t sector_size) const;
  const Sector* FindSector(int alt, std::uint32_t address) const;
  // Rights check over [address, address + length) in the current alt.
  DfuStatus CheckRange(std::uint32_t address, std::size_t length, std::uint8_t need) const;
  // The zone that holds the whole range, or null; the writing form makes its bytes.
  std::uint8_t* Locate(std::uint32_t address, std::size_t length);
  const Zone* ZoneOf(std::uint32_t address, std::size_t length) const;
  // The range's bytes (0xFF where nothing was written yet); false if no zone holds it.
  bool CopyOut(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) const;
  void EraseSector(const Sector& sector);
  // The setting that holds the option bytes of config_.option_part's table,
  // or -1; and the protection its block's RDP sets.
  int OptionAlt() const;
  std::vector<std::uint8_t> AltImageLocked(int alt) const;
  void SyncProtectionLocked();
  // The option block with its protection byte set to `value`, complements
  // made again (a Read Unprotect, a test's SetReadProtected).
  void SetProtectionByteLocked(std::uint8_t value);
  void StoreAltLocked(int alt, const std::vector<std::uint8_t>& bytes);
  // The block just written, applied as the part does at its reset.
  DfuStatus ApplyOptionBytesLocked();
  bool DataBlockFault(ControlReply& reply, DfuStatus& fault_status);
  void ResetStateLocked();

  mutable std::mutex mu_;
  DeviceConfig config_;
  std::vector<AltLayout> layouts_;
  std::vector<Zone> zones_;

  DfuState state_ = DfuState::dfuIDLE;
  DfuStatus status_ = DfuStatus::OK;
  int alt_ = 0;
  std::uint32_t pointer_ = 0x08000000;
  std::uint32_t run_block_length_ = 0;  // block length of the current run of data blocks
  bool read_protected_ = false;
  bool level2_ = false;  // read protection level 2: the part refuses every change
  // The option block as it was before the pieces of a write not yet applied.
  std::optional<std::vector<std::uint8_t>> options_before_;

  PendingKind pending_ = PendingKind::kNone;
  std::uint16_t pending_block_ = 0;
  std::vector<std::uint8_t> pending_data_;
  DfuStatus faulted_block_ = DfuStatus::OK;
  bool busy_ = false;               // an operation was started by a GETSTATUS
  TimePoint busy_until_{};
  DfuStatus busy_result_ = DfuStatus::OK;
  BusAction after_busy_ = BusAction::kNone;
  BusAction bus_action_ = BusAction::kNone;
  bool vanished_ = false;
  bool stuck_busy_ = false;          // an erase is done but the part stays in dfuDNBUSY
  std::uint32_t stuck_poll_ms_ = 0;  // the poll timeout it keeps announcing meanwhile
  std::uint32_t work_starts_ = 0;    // GETSTATUS requests that would start work
  std::optional<std::uint32_t> announce_ms_;  // what the running work announces, when not its real time
  bool stick_after_ = false;                  // the running erase leaves the part stuck in dfuDNBUSY

  Faults faults_;
  std::array<std::uint32_t, kRequestKinds> fault_request_counts_{};
  std::uint32_t fault_total_requests_ = 0;
  std::uint32_t fault_blocks_ = 0;
  Counters counters_;
};

}  // namespace oskadi::sim
