/*
 * Simulates a USB DFU device modelled on the STM32 bootloader, so host code can be exercised
 * without hardware. The constructor parses each alternate setting's layout string into sectors and
 * merges adjacent sectors into zones of backing bytes. These bytes are allocated on first write
 * and read as 0xFF until then. Control() is the single entry point for host requests: it counts
 * them, applies injected faults and the busy window, then routes them to the descriptor, DNLOAD,
 * UPLOAD and GETSTATUS handlers. A DNLOAD only stores its block; the next GETSTATUS runs it and
 * reports its duration as the poll timeout. Public methods take mu_, and the ...Locked helpers
 * expect it to be held already.
 */
#include "sim/dfu_device.h"

#include "ops/option_bytes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace ob = oskadi::ops::option_bytes;

namespace oskadi::sim {
namespace {

// Command bytes carried in download block 0. An upload of block 0 lists these four.
constexpr std::uint8_t kCmdGetCommands = 0x00;
constexpr std::uint8_t kCmdSetAddress = 0x21;
constexpr std::uint8_t kCmdErase = 0x41;
constexpr std::uint8_t kCmdReadUnprotect = 0x92;

// Bits of a sector's access type, which is the layout letter minus 'a' plus one: 'a' (1) is
// readable, 'e' (5) is readable and writeable, and 'g' (7) also sets bit 2.
constexpr std::uint8_t kReadable = 1;
constexpr std::uint8_t kWriteable = 4;

// Reads 4 little-endian bytes, so 00 00 00 08 gives 0x08000000.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(x & 0xFF);
  v.push_back(x >> 8);
}

// Removes only trailing spaces, so "@Internal Flash  /..." yields the name "Internal Flash".
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Digits at s[i..]; advances i. Throws when there are none or they overflow.
std::uint64_t Number(const std::string& s, std::size_t& i, int base) {
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
    if (base == 10 && !std::isdigit(static_cast<unsigned char>(s[i]))) break;
    // Each digit is converted as hex; in base 10, a non-decimal digit has already stopped the
    // loop. Checking the 32-bit limit after every digit keeps v far from 64-bit overflow.
    v = v * base + std::stoul(std::string(1, s[i]), nullptr, 16);
    if (v > 0xFFFFFFFFull) throw std::invalid_argument("number too large in layout: " + s);
    ++i;
  }
  if (i == start) throw std::invalid_argument("number expected in layout at " + std::to_string(start) + ": " + s);
  return v;
}

}  // namespace

// Names follow DfuState's numeric order. A value outside the table gives "?".
const char* StateName(DfuState state) {
  static const char* const names[] = {"appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC",
                                      "dfuDNBUSY", "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                      "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR"};
  auto i = static_cast<std::size_t>(state);
  return i < std::size(names) ? names[i] : "?";
}

const char* StatusName(DfuStatus status) {
  static const char* const names[] = {"OK", "errTARGET", "errFILE", "errWRITE", "errERASE", "errCHECK_ERASED",
                                      "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE", "errFIRMWARE",
                                      "errVENDOR", "errUSBR", "errPOR", "errUNKNOWN", "errSTALLEDPKT"};
  auto i = static_cast<std::size_t>(status);
  return i < std::size(names) ? names[i] : "?";
}

namespace {
// Indexed by Request. The first seven entries follow the DFU class request numbers 0..6, because
// Control maps bRequest onto Request by value.
const char* const kRequestNames[kRequestKinds] = {"detach", "dnload", "upload", "getstatus", "clrstatus",
                                                  "getstate", "abort", "standard", "other"};
}

const char* RequestName(Request request) {
  auto i = static_cast<std::size_t>(request);
  return i < kRequestKinds ? kRequestNames[i] : "?";
}

// The inverse of RequestName. An unknown name gives nullopt.
std::optional<Request> RequestFromName(const std::string& name) {
  for (std::size_t i = 0; i < kRequestKinds; ++i)
    if (name == kRequestNames[i]) return static_cast<Request>(i);
  return std::nullopt;
}

// Keeps the default durations, multiplied by scale wherever Ms or the bus-time formulas apply.
Timing Timing::Realistic(double scale) {
  Timing t;
  t.scale = scale;
  return t;
}

// Scale 0 makes every duration 0: Ms returns 0, and the bus-time checks skip a zero time.
Timing Timing::Zero() {
  Timing t;
  t.scale = 0;
  return t;
}

// Flash of 4×16K, 1×64K and 7×128K sectors from 0x08000000, a 16-byte option block, and OTP of 512
// plus 16 bytes.
std::vector<AltConfig> DeviceConfig::DefaultAlts() {
  return {
      {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", AltKind::kFlash},
      {"@Option Bytes  /0x1FFFC000/01*016 e", AltKind::kOptionBytes},
      {"@OTP Memory /0x1FFF7800/01*512 e,01*016 e", AltKind::kOtp},
  };
}

// Unpacks the 8-byte SETUP packet. wValue, wIndex and wLength are little-endian.
Setup Setup::Parse(std::span<const std::uint8_t, 8> b) {
  return Setup{b[0], b[1], std::uint16_t(b[2] | b[3] << 8), std::uint16_t(b[4] | b[5] << 8),
               std::uint16_t(b[6] | b[7] << 8)};
}

// Turns "@name/0xADDR/count*size unit type,..." into one Sector per counted sector. For example,
// "/0x08000000/04*016Kg" gives four 16 KiB sectors at 0x08000000, 0x08004000, 0x08008000 and
// 0x0800C000, each of type 7. Another "/0x..." starts a new zone address.
AltLayout ParseLayout(const std::string& s) {
  if (s.empty() || s[0] != '@') throw std::invalid_argument("layout must start with '@': " + s);
  std::size_t slash = s.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("layout has no memory zone: " + s);
  AltLayout layout;
  layout.name = Trim(s.substr(1, slash - 1));
  std::size_t i = slash;
  while (i < s.size()) {
    if (s[i] != '/' || s.compare(i + 1, 2, "0x") != 0) throw std::invalid_argument("zone address expected: " + s);
    i += 3;
    std::uint64_t address = Number(s, i, 16);
    if (i >= s.size() || s[i] != '/') throw std::invalid_argument("zone without sectors: " + s);
    ++i;
    while (true) {
      std::uint64_t count = Number(s, i, 10);
      if (i >= s.size() || s[i] != '*') throw std::invalid_argument("'*' expected: " + s);
      ++i;
      std::uint64_t size = Number(s, i, 10);
      if (i >= s.size()) throw std::invalid_argument("unit expected: " + s);
      // No unit at all means bytes too ("1536*128g", an STM32L0's).
      char unit = s[i] >= 'a' && s[i] <= 'g' ? 'B' : s[i++];
      // A space unit, as in "01*016 e", also means bytes. 'K' and 'M' multiply by 1024 and 1024²,
      // so "016K" is 16384.
      if (unit == 'K') size *= 1024;
      else if (unit == 'M') size *= 1024 * 1024;
      else if (unit != 'B' && unit != ' ') throw std::invalid_argument("unknown unit: " + s);
      if (i >= s.size() || s[i] < 'a' || s[i] > 'g') throw std::invalid_argument("access type expected: " + s);
      std::uint8_t type = static_cast<std::uint8_t>(s[i++] - 'a' + 1);
      // Every group must hold at least one sector of nonzero size and end at or below 4 GiB.
      if (count == 0 || size == 0 || address + count * size > 0x100000000ull)
        throw std::invalid_argument("empty or overflowing sector group: " + s);
      for (std::uint64_t n = 0; n < count; ++n) {
        layout.sectors.push_back({static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size), type});
        address += size;
      }
      // A comma continues at the next address after the group. Anything else ends the zone, and
      // the outer loop then expects "/0x" or the end of the string.
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
  }
  return layout;
}

DfuDevice::DfuDevice(DeviceConfig config) : config_(std::move(config)) {
  // Interface descriptors number alternates in one byte, and string indices start at 4 + alt. The
  // limit keeps both in range.
  if (config_.alts.empty() || config_.alts.size() > 32) throw std::invalid_argument("a device needs 1..32 alternate settings");
  if (config_.transfer_size == 0) throw std::invalid_argument("transfer size must not be 0");
  for (std::size_t alt = 0; alt < config_.alts.size(); ++alt) {
    if (config_.alts[alt].kind == AltKind::kUndescribed) {
      // An undescribed alternate keeps its raw string as the name, and has no sectors and no
      // memory.
      layouts_.push_back({config_.alts[alt].layout, {}});
      continue;
    }
    layouts_.push_back(ParseLayout(config_.alts[alt].layout));
    // Contiguous sectors share one zone of backing bytes.
    for (const Sector& sector : layouts_.back().sectors) {
      // Sectors merge only when they continue the previous zone of the same alternate, so the
      // default flash becomes a single 1 MiB zone.
      if (!zones_.empty() && zones_.back().alt == int(alt) && zones_.back().base + zones_.back().size == sector.start)
        zones_.back().size += sector.size;
      else
        zones_.push_back({int(alt), sector.start, sector.size, {}});
    }
  }
  // Pairwise test across all alternates: the half-open ranges overlap when each starts before the
  // other ends.
  for (std::size_t a = 0; a < zones_.size(); ++a)
    for (std::size_t b = a + 1; b < zones_.size(); ++b) {
      std::uint64_t a0 = zones_[a].base, a1 = a0 + zones_[a].size;
      std::uint64_t b0 = zones_[b].base, b1 = b0 + zones_[b].size;
      if (a0 < b1 && b0 < a1) throw std::invalid_argument("memory zones overlap");
    }
  // When an option-byte alternate matches the part's layout, its memory starts from that layout's
  // reset values. For a protected start, the protection byte is then set to 0xBB, and the
  // protection flags are re-read from the bytes.
  read_protected_ = config_.read_protected;
  if (const int alt = OptionAlt(); alt >= 0) {
    StoreAltLocked(alt, ob::LayoutFor(config_.option_part)->reset);
    if (config_.read_protected) SetProtectionByteLocked(0xBB);
    SyncProtectionLocked();
  }
  // Sets the initial state only after every zone exists.
  ResetStateLocked();
}

// Returns the index of the alternate whose memory is the part's option block, or -1. Only the
// first alternate marked kOptionBytes whose name starts with "Option Byte" is considered, and its
// zones must add up to exactly the layout's size.
int DfuDevice::OptionAlt() const {
  const ob::Layout* layout = ob::LayoutFor(config_.option_part);
  if (!layout) return -1;
  for (std::size_t alt = 0; alt < config_.alts.size(); ++alt) {
    if (config_.alts[alt].kind != AltKind::kOptionBytes || layouts_[alt].name.rfind("Option Byte", 0) != 0) continue;
    std::uint64_t size = 0;
    for (const Zone& z : zones_)
      if (z.alt == int(alt)) size += z.size;
    return size == layout->size ? int(alt) : -1;
  }
  return -1;
}

void DfuDevice::SyncProtectionLocked() {
  const int alt = OptionAlt();
  if (alt < 0) return;
  // The level is always recomputed from the stored bytes, so protocol writes and direct loads
  // change protection the same way. Any level but 0 blocks reads, and level 2 also blocks option
  // writes.
  const std::vector<std::uint8_t> block = AltImageLocked(alt);
  const ob::Level level = ob::ProtectionLevel(*ob::LayoutFor(config_.option_part), block);
  read_protected_ = level != ob::Level::k0;
  level2_ = level == ob::Level::k2;
}

void DfuDevice::SetProtectionByteLocked(std::uint8_t value) {
  const int alt = OptionAlt();
  if (alt < 0) return;
  const ob::Layout& layout = *ob::LayoutFor(config_.option_part);
  std::vector<std::uint8_t> block = AltImageLocked(alt);
  // Changes only the protection field through ob::Apply, then stores the whole block back.
  StoreAltLocked(alt, ob::Apply(layout, block, {{ob::FindField(layout, layout.protection.field), value}}));
}

// Spreads a whole-alternate image over that alternate's zones in order. bytes must be at least as
// long as all of them together.
void DfuDevice::StoreAltLocked(int alt, const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  for (Zone& z : zones_)
    if (z.alt == alt) {
      z.bytes.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + z.size));
      at += z.size;
    }
}

// Runs when a write reaches the end of the option block. options_before_ holds the block as it was
// before the first write of this sequence; without it, before equals after and no level change is
// seen.
DfuStatus DfuDevice::ApplyOptionBytesLocked() {
  const ob::Layout& layout = *ob::LayoutFor(config_.option_part);
  const std::vector<std::uint8_t> after = AltImageLocked(alt_);
  const std::vector<std::uint8_t> before = std::exchange(options_before_, std::nullopt).value_or(after);
  const ob::Level was = ob::ProtectionLevel(layout, before), now = ob::ProtectionLevel(layout, after);
  // Leaving level 1 for level 0 takes the flash with it: the part mass-erases
  // before it drops the protection.
  if (was != ob::Level::k0 && now == ob::Level::k0)
    for (std::size_t alt = 0; alt < layouts_.size(); ++alt)
      if (config_.alts[alt].kind == AltKind::kFlash)
        for (const Sector& sector : layouts_[alt].sectors)
          if (sector.Erasable()) EraseSector(sector);
  // Counted before protection is re-read, so the count includes writes that leave the level
  // unchanged.
  ++counters_.option_writes;
  SyncProtectionLocked();
  // after_busy_ is acted on by GetStatus, which marks the device vanished after its reply.
  if (layout.resets_after_write) after_busy_ = BusAction::kReset;
  return DfuStatus::OK;
}

// Returns the state machine to power-on. Memory, counters and faults are kept. With
// start_in_error, the device starts in dfuERROR with the configured status.
void DfuDevice::ResetStateLocked() {
  state_ = config_.start_in_error ? DfuState::dfuERROR : DfuState::dfuIDLE;
  status_ = config_.start_in_error ? config_.behaviour.start_status : DfuStatus::OK;
  alt_ = 0;
  // The pointer starts at the default flash base until a SET_ADDRESS command moves it.
  pointer_ = 0x08000000;
  run_block_length_ = 0;
  pending_ = PendingKind::kNone;
  busy_ = false;
  busy_until_ = {};
  after_busy_ = BusAction::kNone;
  bus_action_ = BusAction::kNone;
  vanished_ = false;
  stuck_busy_ = false;
  announce_ms_.reset();
  stick_after_ = false;
  options_before_.reset();
}

// Unlike BusReset, this also clears vanished_, so a device that left the bus answers again.
void DfuDevice::PowerCycle() {
  std::lock_guard lock(mu_);
  ResetStateLocked();
}

// ---- descriptors ----

std::vector<std::uint8_t> DfuDevice::DeviceDescriptor() const {
  // An 18-byte device descriptor: USB 2.0, class 0, 64-byte EP0, the configured ids, manufacturer
  // string 1, product string 2, serial string 3 only when a serial is set, and one configuration.
  std::vector<std::uint8_t> d = {18, 1};
  Put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  Put16(d, config_.vid);
  Put16(d, config_.pid);
  Put16(d, config_.bcd_device);
  d.insert(d.end(), {1, 2, std::uint8_t(config_.serial.empty() ? 0 : 3), 1});
  return d;
}

std::vector<std::uint8_t> DfuDevice::ConfigDescriptor() const {
  // Configuration header; its total length in bytes 2..3 is filled in at the end. It has one
  // interface, attributes 0xC0 and bMaxPower 50, in the usual 2 mA units.
  std::vector<std::uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0xC0, 50};
  // One interface descriptor per alternate: class 0xFE, subclass 1, protocol 2 (DFU mode). The
  // string index is 4 + alt, matching StringDescriptor.
  for (std::size_t alt = 0; alt < config_.alts.size(); ++alt)
    d.insert(d.end(), {9, 4, 0, std::uint8_t(alt), 0, 0xFE, 0x01, 0x02, std::uint8_t(4 + alt)});
  // Like the STM32 bootloader, the functional descriptor follows the last alternate setting.
  d.insert(d.end(), {9, 0x21, config_.attributes});
  Put16(d, config_.detach_timeout);
  Put16(d, config_.transfer_size);
  Put16(d, config_.dfu_version);
  // wTotalLength is written little-endian. With three alternates it is 9 + 3×9 + 9 = 45.
  d[2] = d.size() & 0xFF;
  d[3] = d.size() >> 8;
  return d;
}

std::vector<std::uint8_t> DfuDevice::StringDescriptor(std::uint8_t index) const {
  std::string text;
  // String 0 lists a single language id, 0x0409.
  if (index == 0) return {4, 3, 0x09, 0x04};
  if (index == 1) text = config_.manufacturer;
  else if (index == 2) text = config_.product;
  else if (index == 3 && !config_.serial.empty()) text = config_.serial;
  else if (index >= 4 && index - 4u < config_.alts.size()) {
    text = config_.alts[index - 4].layout;
    for (const auto& [alt, claimed] : config_.behaviour.claimed_layouts)
      if (alt == index - 4u) text = claimed;
  }
  else return {};
  // 126 characters keep bLength = 2 + 2×126 = 254 within one byte. Each byte becomes one UTF-16
  // unit.
  text.resize(std::min<std::size_t>(text.size(), 126));
  std::vector<std::uint8_t> d = {std::uint8_t(2 + 2 * text.size()), 3};
  for (char c : text) Put16(d, static_cast<unsigned char>(c));
  return d;
}

// ---- requests ----

ControlReply DfuDevice::Stall(DfuStatus status) {
  // A protocol stall: it is counted, ends any stuck dfuDNBUSY, and leaves dfuERROR with the given
  // status until CLRSTATUS.
  ++counters_.stalls;
  stuck_busy_ = false;
  state_ = DfuState::dfuERROR;
  status_ = status;
  ControlReply r;
  r.kind = ControlReply::Kind::kStall;
  return r;
}

ControlReply DfuDevice::Control(const Setup& s, std::span<const std::uint8_t> out, TimePoint now) {
  std::lock_guard lock(mu_);
  ControlReply reply;
  reply.complete_at = now;
  // Once unplugged or reset, every request gets kVanish until PowerCycle.
  if (vanished_) {
    reply.kind = ControlReply::Kind::kVanish;
    return reply;
  }
  // Class requests must be addressed to an interface (recipient 1). bRequest values 0..6 map
  // straight onto Request.
  bool is_class = (s.bmRequestType & 0x60) == 0x20 && (s.bmRequestType & 0x1F) == 1;
  bool is_standard = (s.bmRequestType & 0x60) == 0;
  Request kind = is_standard ? Request::kStandard
                 : is_class && s.bRequest <= 6 ? static_cast<Request>(s.bRequest)
                                               : Request::kOther;
  ++counters_.requests[static_cast<std::size_t>(kind)];
  ++counters_.total_requests;
  // Keyed by wValue, which is descriptor type << 8 | index.
  if (is_standard && (s.bmRequestType & 0x80) && s.bRequest == 6) ++counters_.descriptor_reads[s.wValue];
  // The fault counts are separate from counters_: SetFaults resets them, while ResetCounters
  // leaves them alone.
  ++fault_request_counts_[static_cast<std::size_t>(kind)];
  ++fault_total_requests_;

  // With unplug_after_requests = 3, three requests pass and the device vanishes on the fourth.
  if (faults_.unplug_after_requests && fault_total_requests_ > *faults_.unplug_after_requests) {
    vanished_ = true;
    reply.kind = ControlReply::Kind::kVanish;
    return reply;
  }

  // A busy STM32 does not answer on EP0 until its flash work is done: the
  // request is NAKed and completes late. Some parts stall it instead.
  TimePoint t = now;
  if (busy_ && now < busy_until_) {
    if ((faults_.stall_early_poll || config_.behaviour.stall_early_poll) && kind == Request::kGetStatus) {
      ++counters_.stalls;
      reply.kind = ControlReply::Kind::kStall;
      return reply;
    }
    // The reply is dated at the end of the busy window, so an early poll completes only then.
    t = busy_until_;
  }
  reply.complete_at = t;
  // Once the busy window has passed, the finished work sets the state: dfuDNLOAD-SYNC on success,
  // or dfuERROR with its status. stay_busy_poll_ms leaves busy_ set instead.
  if (busy_ && t >= busy_until_ && !faults_.stay_busy_poll_ms) {
    busy_ = false;
    if (stuck_busy_) {
      // The work is done, but the part goes on saying dfuDNBUSY.
    } else if (busy_result_ == DfuStatus::OK) {
      state_ = DfuState::dfuDNLOAD_SYNC;
    } else {
      state_ = DfuState::dfuERROR;
      status_ = busy_result_;
    }
  }

  // Stalls the nth request of the given kind, counted from 1 because the count was already
  // incremented. Standard and other requests stall without touching the DFU state.
  if (faults_.stall && faults_.stall->request == kind &&
      fault_request_counts_[static_cast<std::size_t>(kind)] == faults_.stall->nth) {
    ControlReply r = kind == Request::kStandard || kind == Request::kOther
                         ? (++counters_.stalls, ControlReply{ControlReply::Kind::kStall, {}, {}})
                         : Stall(DfuStatus::errSTALLEDPKT);
    r.complete_at = t;
    return r;
  }

  ControlReply r;
  if (is_standard) r = StandardRequest(s);
  else if (is_class && s.wIndex == 0) r = ClassRequest(s, out, t);
  else {
    ++counters_.stalls;
    r.kind = ControlReply::Kind::kStall;
  }
  // A handler never completes a reply before the busy window ends.
  if (r.complete_at < t) r.complete_at = t;
  // IN data is cut to the host's wLength, since a device sends no more than was asked.
  if (r.kind == ControlReply::Kind::kOk && r.data.size() > s.wLength) r.data.resize(s.wLength);
  return r;
}

ControlReply DfuDevice::StandardRequest(const Setup& s) {
  ControlReply r;
  bool in = s.bmRequestType & 0x80;
  if (in && s.bRequest == 6) {  // GET_DESCRIPTOR
    std::uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
    if (type == 1 && index == 0) r.data = DeviceDescriptor();
    else if (type == 2 && index == 0) r.data = ConfigDescriptor();
    else if (type == 3) r.data = StringDescriptor(index);
    if (r.data.empty()) {
      ++counters_.stalls;
      r.kind = ControlReply::Kind::kStall;
    }
  } else if (in && s.bRequest == 0) {  // GET_STATUS
    r.data = {0, 0};
  } else if (in && s.bRequest == 8) {  // GET_CONFIGURATION
    r.data = {1};
  } else if (in && s.bRequest == 10) {  // GET_INTERFACE
    // Reports the alternate last chosen by SET_INTERFACE or SetAlternate.
    r.data = {std::uint8_t(alt_)};
  } else if (!in && s.bRequest == 9 && s.wValue == 1) {  // SET_CONFIGURATION
  } else if (!in && s.bRequest == 11 && s.wIndex == 0 && s.wValue < config_.alts.size()) {  // SET_INTERFACE
    alt_ = s.wValue;
  } else {
    ++counters_.stalls;
    r.kind = ControlReply::Kind::kStall;
  }
  return r;
}

ControlReply DfuDevice::ClassRequest(const Setup& s, std::span<const std::uint8_t> out, TimePoint t) {
  bool in = s.bmRequestType & 0x80;
  ControlReply r;
  switch (s.bRequest) {
    case 0:  // DETACH: run-time mode only; this is a DFU-mode device
      return Stall(DfuStatus::errSTALLEDPKT);
    // DNLOAD. Data blocks (wValue 2 and up) also take bus time of download_ms_per_kib × scale per
    // KiB. For example, 2 ms/KiB at scale 1 for a 2048-byte block is 4000 µs.
    case 1:
      if (in) return Stall(DfuStatus::errSTALLEDPKT);
    {
      ControlReply d = Dnload(s, out);
      // A data block's bytes take their time on the bus, as an upload's do.
      const double us = config_.timing.download_ms_per_kib * config_.timing.scale * s.wLength / 1024.0 * 1000.0;
      if (d.kind == ControlReply::Kind::kOk && s.wValue >= 2 && us > 0) {
        const auto bus = std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(us)));
        d.complete_at = t + bus;
        counters_.download_us_sum += static_cast<std::uint64_t>(bus.count());
      }
      return d;
    }
    case 2:
      if (!in) return Stall(DfuStatus::errSTALLEDPKT);
      return Upload(s, t);
    case 3:
      if (!in) return Stall(DfuStatus::errSTALLEDPKT);
      return GetStatus(t);
    case 4:  // CLRSTATUS: only dfuERROR leaves this way; newer ROMs stall it elsewhere
      if (!in && stuck_busy_ && !busy_) {
        // The H7's way out of its endless dfuDNBUSY: first to dfuERROR.
        stuck_busy_ = false;
        state_ = DfuState::dfuERROR;
        status_ = DfuStatus::errUNKNOWN;
        return r;
      }
      // CLRSTATUS outside dfuERROR stalls, and that stall itself enters dfuERROR.
      if (in || state_ != DfuState::dfuERROR) return Stall(DfuStatus::errSTALLEDPKT);
      state_ = DfuState::dfuIDLE;
      status_ = DfuStatus::OK;
      return r;
    case 5:
      if (!in) return Stall(DfuStatus::errSTALLEDPKT);
      r.data = {static_cast<std::uint8_t>(state_)};
      return r;
    case 6:  // ABORT
      if (in) return Stall(DfuStatus::errSTALLEDPKT);
      // ABORT returns to dfuIDLE from the idle and sync states, dropping any pending block and the
      // run's block length. While busy, manifesting or in error, it stalls.
      switch (state_) {
        case DfuState::dfuIDLE:
        case DfuState::dfuDNLOAD_SYNC:
        case DfuState::dfuDNLOAD_IDLE:
        case DfuState::dfuMANIFEST_SYNC:
        case DfuState::dfuUPLOAD_IDLE:
          state_ = DfuState::dfuIDLE;
          pending_ = PendingKind::kNone;
          run_block_length_ = 0;
          return r;
        default:
          return Stall(DfuStatus::errSTALLEDPKT);
      }
    default:
      return Stall(DfuStatus::errSTALLEDPKT);
  }
}

// Counts every data block, upload or download, from 1. At unplug_at_block the device vanishes and
// the caller returns at once. At block_error's block, its status is handed back for the caller to
// use.
bool DfuDevice::DataBlockFault(ControlReply& reply, DfuStatus& fault_status) {
  ++fault_blocks_;
  if (faults_.unplug_at_block && fault_blocks_ == *faults_.unplug_at_block) {
    vanished_ = true;
    reply.kind = ControlReply::Kind::kVanish;
    return true;
  }
  if (faults_.block_error && fault_blocks_ == faults_.block_error->nth_block) fault_status = faults_.block_error->status;
  return false;
}

ControlReply DfuDevice::Dnload(const Setup& s, std::span<const std::uint8_t> out) {
  ControlReply r;
  // Stalls when the block exceeds transfer_size, when the data does not match wLength, or when
  // attribute bit 0 (download) is clear.
  if (s.wLength > config_.transfer_size || out.size() != s.wLength || !(config_.attributes & 1))
    return Stall(DfuStatus::errSTALLEDPKT);
  if (s.wValue >= 2 && config_.behaviour.download_block_limit && s.wLength > config_.behaviour.download_block_limit)
    return Stall(DfuStatus::errSTALLEDPKT);
  if (s.wLength == 0) {
    // End of download: leave DFU mode (manifestation) from dfuDNLOAD-IDLE.
    if (state_ != DfuState::dfuDNLOAD_IDLE) return Stall(DfuStatus::errNOTDONE);
    state_ = DfuState::dfuMANIFEST_SYNC;
    return r;
  }
  if (state_ != DfuState::dfuIDLE && state_ != DfuState::dfuDNLOAD_IDLE) return Stall(DfuStatus::errSTALLEDPKT);
  // Block 1 stalls. Block 0 carries a command; blocks 2 and up carry data.
  if (s.wValue == 1) return Stall(DfuStatus::errSTALLEDPKT);
  if (s.wValue == 0) {
    std::uint8_t cmd = out[0];
    // SET_ADDRESS takes a 4-byte address, ERASE takes a sector address or nothing (mass erase),
    // and READ_UNPROTECT takes nothing. For example, {0x21, 00 00 00 08} moves the pointer to
    // 0x08000000 when it runs.
    bool known = (cmd == kCmdSetAddress && s.wLength == 5) || (cmd == kCmdErase && (s.wLength == 5 || s.wLength == 1)) ||
                 (cmd == kCmdReadUnprotect && s.wLength == 1);
    if (!known) return Stall(DfuStatus::errSTALLEDPKT);
    pending_ = PendingKind::kCommand;
    faulted_block_ = DfuStatus::OK;
  } else {
    DfuStatus fault = DfuStatus::OK;
    if (DataBlockFault(r, fault)) return r;
    // An injected error is kept with the block and surfaces at the GETSTATUS that runs it.
    faulted_block_ = fault;
    pending_ = PendingKind::kWrite;
  }
  // Nothing runs here. The block waits in dfuDNLOAD-SYNC for the GETSTATUS that executes it.
  pending_block_ = s.wValue;
  pending_data_.assign(out.begin(), out.end());
  state_ = DfuState::dfuDNLOAD_SYNC;
  return r;
}

ControlReply DfuDevice::Upload(const Setup& s, TimePoint t) {
  ControlReply r;
  // Attribute bit 1 marks upload capability.
  if (!(config_.attributes & 2) || s.wLength > config_.transfer_size) return Stall(DfuStatus::errSTALLEDPKT);
  if (state_ != DfuState::dfuIDLE && state_ != DfuState::dfuUPLOAD_IDLE) return Stall(DfuStatus::errSTALLEDPKT);
  if (s.wValue == 1) return Stall(DfuStatus::errSTALLEDPKT);
  if (s.wValue == 0) {
    // Block 0 lists the supported commands.
    r.data = {kCmdGetCommands, kCmdSetAddress, kCmdErase, kCmdReadUnprotect};
  } else {
    DfuStatus fault = DfuStatus::OK;
    if (DataBlockFault(r, fault)) return r;
    if (fault != DfuStatus::OK) return Stall(fault);
    // The option bytes stay readable under read protection: that is how a
    // host sees the level and lowers it.
    if (read_protected_ && alt_ != OptionAlt()) return Stall(DfuStatus::errVENDOR);
    if (s.wLength == 0) return Stall(DfuStatus::errSTALLEDPKT);
    // The first block of a run fixes the block length used for addresses. With the pointer at
    // 0x08000000, block 5 of length 2048 reads from 0x08001800.
    if (run_block_length_ == 0) run_block_length_ = s.wLength;
    std::uint64_t address = pointer_ + std::uint64_t(s.wValue - 2) * run_block_length_;
    // The block must end within the 32-bit address space.
    if (address + s.wLength > 0x100000000ull) return Stall(DfuStatus::errADDRESS);
    DfuStatus check = CheckRange(std::uint32_t(address), s.wLength, kReadable);
    if (check != DfuStatus::OK) return Stall(check);
    CopyOut(std::uint32_t(address), s.wLength, r.data);
    ++counters_.blocks_read;
    // Bus time for an upload, computed the same way as for downloads.
    const double us = config_.timing.upload_ms_per_kib * config_.timing.scale * s.wLength / 1024.0 * 1000.0;
    if (us > 0) {
      const auto bus = std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(us)));
      r.complete_at = t + bus;
      counters_.upload_us_sum += static_cast<std::uint64_t>(bus.count());
    }
  }
  // A short block ends the upload.
  state_ = r.data.size() < s.wLength ? DfuState::dfuIDLE : DfuState::dfuUPLOAD_IDLE;
  // A short block ends the run, so the next upload starts a new block length.
  if (state_ == DfuState::dfuIDLE) run_block_length_ = 0;
  return r;
}

ControlReply DfuDevice::GetStatus(TimePoint t) {
  ControlReply r;
  std::uint32_t poll_ms = 0;
  // With stay_busy_poll_ms, the pending work runs once, on the first poll. After that, every
  // GETSTATUS reports dfuDNBUSY with that timeout, and the work's result is never reported.
  if (faults_.stay_busy_poll_ms && (busy_ || state_ == DfuState::dfuDNLOAD_SYNC)) {
    // The device that never finishes: busy forever, asking for another poll each time.
    if (!busy_) {
      Execute(poll_ms);
      pending_ = PendingKind::kNone;
      announce_ms_.reset();
      stick_after_ = false;
    }
    busy_ = true;
    state_ = DfuState::dfuDNBUSY;
    poll_ms = *faults_.stay_busy_poll_ms;
    busy_until_ = t + std::chrono::milliseconds(poll_ms);
  } else if (stuck_busy_) {
    state_ = DfuState::dfuDNBUSY;
    poll_ms = stuck_poll_ms_;
  } else if (state_ == DfuState::dfuDNLOAD_SYNC && pending_ != PendingKind::kNone &&
             config_.behaviour.stall_start_every && ++work_starts_ % config_.behaviour.stall_start_every == 0) {
    pending_ = PendingKind::kNone;
    return Stall(DfuStatus::errSTALLEDPKT);
  } else if (state_ == DfuState::dfuDNLOAD_SYNC && pending_ != PendingKind::kNone) {
    // This GETSTATUS starts the work; the reply carries its duration, or
    // what the part claims it to be.
    busy_result_ = Execute(poll_ms);
    pending_ = PendingKind::kNone;
    busy_ = true;
    busy_until_ = t + std::chrono::milliseconds(poll_ms);
    counters_.work_ms_sum += poll_ms;
    // The host is told announce_ms_, while busy_until_ keeps the real duration. A host that trusts
    // an under-announced time therefore polls into the busy window.
    if (announce_ms_) poll_ms = *std::exchange(announce_ms_, std::nullopt);
    // stick_after_ applies only to successful work, and it freezes the announced timeout for later
    // polls.
    if (std::exchange(stick_after_, false) && busy_result_ == DfuStatus::OK) {
      stuck_busy_ = true;
      stuck_poll_ms_ = poll_ms;
    }
    state_ = DfuState::dfuDNBUSY;
    if (after_busy_ != BusAction::kNone) {
      // Option bytes applied or protection dropped: the part resets right
      // after this reply, so no second GETSTATUS ever gets an answer.
      bus_action_ = std::exchange(after_busy_, BusAction::kNone);
      vanished_ = true;
    }
  } else if (state_ == DfuState::dfuDNLOAD_SYNC) {
    state_ = DfuState::dfuDNLOAD_IDLE;
  } else if (state_ == DfuState::dfuMANIFEST_SYNC) {
    // Manifestation starts with a zero-length DNLOAD from dfuDNLOAD-IDLE; this poll reports its
    // time.
    poll_ms = Ms(config_.timing.manifest_ms);
    state_ = DfuState::dfuMANIFEST;
    // The bootloader jumps to the firmware whose vector table the pointer names.
    ++counters_.leaves;
    counters_.leave_address = pointer_;
    // Not manifestation tolerant: the device leaves the bus once this reply is out.
    bus_action_ = BusAction::kDetach;
    vanished_ = true;
  }
  counters_.poll_timeout_ms_sum += poll_ms;
  // The reply holds the status, a 24-bit little-endian poll timeout, the state and string index 0.
  // For example, 70000 ms gives the bytes 0x70 0x11 0x01.
  r.data = {static_cast<std::uint8_t>(status_), std::uint8_t(poll_ms & 0xFF), std::uint8_t((poll_ms >> 8) & 0xFF),
            std::uint8_t((poll_ms >> 16) & 0xFF), static_cast<std::uint8_t>(state_), 0};
  return r;
}

// Scales a nominal duration and rounds up to whole milliseconds, capped at 0xFFFFFF, the most a
// GETSTATUS reply carries. For example, 1.2 ms at scale 1 gives 2.
std::uint32_t DfuDevice::Ms(double raw) const {
  double v = raw * config_.timing.scale;
  if (v <= 0) return 0;
  return static_cast<std::uint32_t>(std::min(std::ceil(v), double(0xFFFFFF)));
}

// An exact size match in erase_ms_by_size comes first, then the 16K, 64K and 128K defaults, then a
// per-KiB rate. For example, a 2 KiB sector at 10 ms/KiB takes 20 ms.
std::uint32_t DfuDevice::EraseMs(std::uint32_t size) const {
  const Timing& t = config_.timing;
  for (const auto& [sector_size, ms] : t.erase_ms_by_size)
    if (size == sector_size) return Ms(ms);
  if (size == 16 * 1024) return Ms(t.erase_16k_ms);
  if (size == 64 * 1024) return Ms(t.erase_64k_ms);
  if (size == 128 * 1024) return Ms(t.erase_128k_ms);
  return Ms(t.erase_other_ms_per_kib * size / 1024.0);
}

// Nothing pending takes 0 ms and succeeds.
DfuStatus DfuDevice::Execute(std::uint32_t& duration_ms) {
  if (pending_ == PendingKind::kCommand) return ExecuteCommand(duration_ms);
  if (pending_ == PendingKind::kWrite) return ExecuteWrite(duration_ms);
  duration_ms = 0;
  return DfuStatus::OK;
}

DfuStatus DfuDevice::ExecuteCommand(std::uint32_t& duration_ms) {
  const std::vector<std::uint8_t>& c = pending_data_;
  duration_ms = Ms(config_.timing.command_ms);
  if (c[0] == kCmdSetAddress) {
    std::uint32_t address = Le32(&c[1]);
    // The address must lie in a sector of the current alternate. Otherwise the pointer stays where
    // it was.
    if (!FindSector(alt_, address)) return DfuStatus::errTARGET;
    pointer_ = address;
    run_block_length_ = 0;
    return DfuStatus::OK;
  }
  if (c[0] == kCmdErase && c.size() == 5) {
    std::uint32_t address = Le32(&c[1]);
    const Sector* sector = FindSector(alt_, address);
    if (!sector || !sector->Erasable()) return DfuStatus::errTARGET;
    duration_ms = EraseMs(sector->size);
    const Behaviour& b = config_.behaviour;
    // An erase_announced below 1 announces that fraction of the real time, so 0.5 of 1000 ms
    // announces 500. A negative fraction announces 0.
    if (b.erase_announced < 1.0)
      announce_ms_ = static_cast<std::uint32_t>(std::ceil(duration_ms * std::max(0.0, b.erase_announced)));
    // Erases of sectors at or above erase_stays_busy_from leave the device stuck in dfuDNBUSY
    // afterwards.
    stick_after_ = b.erase_stays_busy_from && sector->start >= *b.erase_stays_busy_from;
    if (faults_.address_error && faults_.address_error->address >= sector->start &&
        faults_.address_error->address - sector->start < sector->size)
      return faults_.address_error->status;
    // The protection check comes after the injected address error, so the fault wins.
    if (read_protected_) return DfuStatus::errVENDOR;
    EraseSector(*sector);
    return DfuStatus::OK;
  }
  // Mass erase, and Read Unprotect which mass-erases and resets the device.
  duration_ms = Ms(config_.timing.mass_erase_ms);
  if (c[0] == kCmdErase && config_.behaviour.mass_erase_announced_ms)
    announce_ms_ = Ms(*config_.behaviour.mass_erase_announced_ms);
  // A mass erase under protection fails. READ_UNPROTECT goes on: it erases every erasable sector
  // of the current alternate, then lowers the protection.
  if (c[0] == kCmdErase && read_protected_) return DfuStatus::errVENDOR;
  for (const Sector& sector : layouts_[alt_].sectors)
    if (sector.Erasable()) EraseSector(sector);
  if (c[0] == kCmdReadUnprotect) {
    ++counters_.read_unprotects;
    // keep_protection makes the unprotect erase without lowering the level.
    if (!faults_.keep_protection) {
      if (const int alt = OptionAlt(); alt >= 0)
        SetProtectionByteLocked(ob::LayoutFor(config_.option_part)->protection.level0);
      read_protected_ = false;
    }
    // The device resets after the reply unless unprotect_stays is set.
    if (!config_.behaviour.unprotect_stays) after_busy_ = BusAction::kReset;
  } else {
    ++counters_.mass_erases;
  }
  return DfuStatus::OK;
}

void DfuDevice::EraseSector(const Sector& sector) {
  // A zone never written is erased already.
  if (const Zone* z = ZoneOf(sector.start, sector.size); z && !z->bytes.empty())
    std::fill_n(Locate(sector.start, sector.size), sector.size, 0xFF);
  // Counted even when the zone needed no filling.
  ++counters_.erases;
}

DfuStatus DfuDevice::ExecuteWrite(std::uint32_t& duration_ms) {
  const std::vector<std::uint8_t>& data = pending_data_;
  // Time is program_2k_ms per 2048 bytes, so a 1024-byte block takes half. It is charged even when
  // the block fails.
  duration_ms = Ms(config_.timing.program_2k_ms * data.size() / 2048.0);
  // An injected block error surfaces here, before any address check.
  if (faulted_block_ != DfuStatus::OK) return faulted_block_;
  if (run_block_length_ == 0) run_block_length_ = data.size();
  // Uses the same addressing as Upload: the pointer plus (block − 2) times the run's block length.
  std::uint64_t address = pointer_ + std::uint64_t(pending_block_ - 2) * run_block_length_;
  if (address + data.size() > 0x100000000ull) return DfuStatus::errADDRESS;
  auto a = std::uint32_t(address);
  DfuStatus check = CheckRange(a, data.size(), kWriteable);
  if (check != DfuStatus::OK) return check;
  if (faults_.address_error && faults_.address_error->address >= a && faults_.address_error->address - a < data.size())
    return faults_.address_error->status;
  const bool options = alt_ == OptionAlt();
  if (options && level2_) return DfuStatus::errVENDOR;  // level 2 is for good
  // Under read protection, only the option block can be written.
  if (read_protected_ && !options) return DfuStatus::errVENDOR;
  std::uint8_t* p = Locate(a, data.size());
  AltKind kind = config_.alts[alt_].kind;
  if (kind == AltKind::kFlash || kind == AltKind::kOtp) {
    // Flash and OTP are programmed, not overwritten: a byte already
    // programmed takes no other value until its sector is erased.
    for (std::size_t i = 0; i < data.size(); ++i)
      if (p[i] != 0xFF && p[i] != data[i]) return DfuStatus::errPROG;
  } else if (kind == AltKind::kOptionBytes && !options) {
    after_busy_ = BusAction::kReset;  // the part applies its option bytes with a reset
  }
  // The first write of an option sequence records the block as it was, so ApplyOptionBytesLocked
  // can compare levels.
  if (options && !options_before_) options_before_ = AltImageLocked(alt_);
  // With options_not_taken, the block is accepted and counted but its bytes are not stored.
  if (!(options && faults_.options_not_taken)) std::copy(data.begin(), data.end(), p);
  ++counters_.blocks_written;
  // A block in pieces (two banks) takes effect with the piece that ends it.
  if (options) {
    // The block is applied when a write ends at the highest sector end of the alternate, so of two
    // banks the piece ending the higher one applies it.
    std::uint64_t end = 0;
    for (const Sector& sector : layouts_[alt_].sectors)
      end = std::max<std::uint64_t>(end, std::uint64_t(sector.start) + sector.size);
    if (address + data.size() == end) return ApplyOptionBytesLocked();
  }
  return DfuStatus::OK;
}

// Returns the first sector containing the address. The subtraction form avoids overflow for a
// sector that ends at 4 GiB.
const Sector* DfuDevice::FindSector(int alt, std::uint32_t address) const {
  for (const Sector& s : layouts_[alt].sectors)
    if (address >= s.start && address - s.start < s.size) return &s;
  return nullptr;
}

// Walks the range sector by sector, and every byte must lie in a sector with all the needed bits.
// A gap gives errADDRESS; missing rights give errWRITE for writes and errTARGET for reads.
DfuStatus DfuDevice::CheckRange(std::uint32_t address, std::size_t length, std::uint8_t need) const {
  std::uint64_t at = address, end = std::uint64_t(address) + length;
  while (at < end) {
    const Sector* s = FindSector(alt_, std::uint32_t(at));
    if (!s) return DfuStatus::errADDRESS;
    if ((s->type & need) != need) return need == kWriteable ? DfuStatus::errWRITE : DfuStatus::errTARGET;
    at = std::uint64_t(s->start) + s->size;
  }
  return DfuStatus::OK;
}

// The range must lie inside a single zone.
const DfuDevice::Zone* DfuDevice::ZoneOf(std::uint32_t address, std::size_t length) const {
  for (const Zone& z : zones_)
    if (z.Holds(address, length)) return &z;
  return nullptr;
}

std::uint8_t* DfuDevice::Locate(std::uint32_t address, std::size_t length) {
  for (Zone& z : zones_)
    if (z.Holds(address, length)) {
      // A zone is allocated on first write, filled with 0xFF as erased flash.
      if (z.bytes.empty()) z.bytes.assign(z.size, 0xFF);
      return z.bytes.data() + (address - z.base);
    }
  return nullptr;
}

// An unwritten zone reads as 0xFF without being allocated.
bool DfuDevice::CopyOut(std::uint32_t address, std::size_t length, std::vector<std::uint8_t>& out) const {
  const Zone* z = ZoneOf(address, length);
  if (!z) return false;
  if (z->bytes.empty()) {
    out.assign(length, 0xFF);
  } else {
    const std::uint8_t* p = z->bytes.data() + (address - z->base);
    out.assign(p, p + length);
  }
  return true;
}

// ---- everything else ----

bool DfuDevice::SetAlternate(int interface, int alt) {
  std::lock_guard lock(mu_);
  // The kernel sends the standard SET_INTERFACE for this call: the device
  // counts it as it counts one a host sends itself.
  ++counters_.requests[static_cast<std::size_t>(Request::kStandard)];
  ++counters_.total_requests;
  // The request is counted even when the alternate is rejected.
  if (interface != 0 || alt < 0 || alt >= int(config_.alts.size())) return false;
  alt_ = alt;
  return true;
}

// From any state but dfuERROR, the device comes back in dfuIDLE with OK. From dfuERROR it comes
// back as at power-on, so it stays in error only with start_in_error. vanished_ survives the
// reset.
void DfuDevice::BusReset() {
  std::lock_guard lock(mu_);
  bool was_vanished = vanished_;
  DfuState before = state_;
  ResetStateLocked();
  if (before != DfuState::dfuERROR) {
    state_ = DfuState::dfuIDLE;
    status_ = DfuStatus::OK;
  }
  vanished_ = was_vanished;
}

// Returns and clears the pending detach or reset, so the bus layer acts on each one only once.
BusAction DfuDevice::TakeBusAction() {
  std::lock_guard lock(mu_);
  return std::exchange(bus_action_, BusAction::kNone);
}

// Direct access for tests: no access rights or protection apply, and the range must lie in one
// zone.
std::vector<std::uint8_t> DfuDevice::Read(std::uint32_t address, std::size_t length) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint8_t> out;
  if (!CopyOut(address, length, out)) throw std::out_of_range("no simulated memory at that range");
  return out;
}

void DfuDevice::Write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  std::uint8_t* p = Locate(address, bytes.size());
  if (!p) throw std::out_of_range("no simulated memory at that range");
  std::copy(bytes.begin(), bytes.end(), p);
}

void DfuDevice::Fill(std::uint32_t address, std::size_t length, std::uint8_t value) {
  std::lock_guard lock(mu_);
  std::uint8_t* p = Locate(address, length);
  if (!p) throw std::out_of_range("no simulated memory at that range");
  std::fill_n(p, length, value);
}

std::vector<std::uint8_t> DfuDevice::AltImage(int alt) const {
  std::lock_guard lock(mu_);
  return AltImageLocked(alt);
}

std::vector<std::uint8_t> DfuDevice::AltImageLocked(int alt) const {
  std::vector<std::uint8_t> out;
  for (const Zone& z : zones_) {
    if (z.alt != alt) continue;
    if (z.bytes.empty())
      out.insert(out.end(), z.size, 0xFF);
    else
      out.insert(out.end(), z.bytes.begin(), z.bytes.end());
  }
  return out;
}

std::size_t DfuDevice::AltSize(int alt) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Zone& z : zones_)
    if (z.alt == alt) n += z.size;
  return n;
}

// Fills the alternate's zones in order from the image. A shorter image leaves later zones
// untouched; a longer one throws after filling them all. Loading the option block re-reads the
// protection level.
void DfuDevice::LoadAltImage(int alt, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  std::size_t at = 0;
  for (Zone& z : zones_) {
    if (z.alt != alt) continue;
    std::size_t n = std::min<std::uint64_t>(z.size, bytes.size() - at);
    if (n == 0) continue;
    if (z.bytes.empty()) z.bytes.assign(z.size, 0xFF);
    std::copy_n(bytes.begin() + at, n, z.bytes.begin());
    at += n;
  }
  if (at != bytes.size()) throw std::out_of_range("image is larger than the alternate setting's memory");
  if (alt == OptionAlt()) SyncProtectionLocked();
}

// The fault counts restart with the next request, so nth values count from this call.
void DfuDevice::SetFaults(const Faults& faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
  fault_request_counts_ = {};
  fault_total_requests_ = 0;
  fault_blocks_ = 0;
}

Faults DfuDevice::GetFaults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

Counters DfuDevice::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

void DfuDevice::NoteOpen() {
  std::lock_guard lock(mu_);
  ++counters_.opens;
}

void DfuDevice::ResetCounters() {
  std::lock_guard lock(mu_);
  counters_ = {};
}

DfuState DfuDevice::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

DfuStatus DfuDevice::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::uint32_t DfuDevice::AddressPointer() const {
  std::lock_guard lock(mu_);
  return pointer_;
}

int DfuDevice::Alternate() const {
  std::lock_guard lock(mu_);
  return alt_;
}

bool DfuDevice::Vanished() const {
  std::lock_guard lock(mu_);
  return vanished_;
}

// With an option block, the protection byte is written (0xBB to protect) and the level is re-read
// from it. Without one, only the flag changes.
void DfuDevice::SetReadProtected(bool on) {
  std::lock_guard lock(mu_);
  if (OptionAlt() >= 0) {
    SetProtectionByteLocked(on ? 0xBB : ob::LayoutFor(config_.option_part)->protection.level0);
    SyncProtectionLocked();
  } else {
    read_protected_ = on;
  }
}

}  // namespace oskadi::sim
