#include "dfuse/usb/quirks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "dfuse/usb/record.h"

namespace oskadi::dfuse::usb {
namespace {

std::string Unblanked(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

constexpr WORD kSt = 0x0483;
constexpr WORD kDfuPid = 0xDF11;
constexpr WORD kRom3 = 0x2200;     // F-series ROMs
constexpr WORD kRomNew = 0x0200;   // L4, G0, G4, WB, U5, H7 ROMs
constexpr WORD kRomH5 = 0x0300;

// The F4 and F7 ROMs add this target to their memories; a map without it is
// some other firmware's that copied the flash layout.
constexpr std::string_view kF4Feature = "@Device Feature/0xFFFF0000/01*004 e";

// The parts, from their bootloaders' dfu-util -l outputs and the vendor's
// AN2606 (the simulated profiles in sim/profiles.cpp name each source).
const PartKey kF072{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/064*0002Kg"}};
const PartKey kF405{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/04*016Kg,01*064Kg,07*128Kg", kF4Feature}};
const PartKey kF411{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/04*016Kg,01*064Kg,03*128Kg", kF4Feature}};
const PartKey kF429{kSt, kDfuPid, kRom3,
                    {"@Internal Flash /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg", kF4Feature}};
const PartKey kF746{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/04*032Kg,01*128Kg,03*256Kg", kF4Feature}};
const PartKey kH743{kSt, kDfuPid, kRomNew, {"@Internal Flash /0x08000000/16*128Kg"}};
const PartKey kL476{kSt, kDfuPid, kRomNew, {"@Internal Flash /0x08000000/512*0002Kg"}};
// G0B1 and G474 share their flash string; their option bytes tell them apart.
const PartKey kG0B1{kSt, kDfuPid, kRomNew,
                    {"@Internal Flash /0x08000000/256*02Kg", "@Option Bytes /0x1FFF7800/01*128 e"}};
const PartKey kG474{kSt, kDfuPid, kRomNew,
                    {"@Internal Flash /0x08000000/256*02Kg", "@Option Bytes /0x1FFF7800/01*048 e/0x1FFFF800/01*048 e"}};
const PartKey kWB55{kSt, kDfuPid, kRomNew, {"@Internal Flash /0x08000000/256*04Kg"}};
// U585 and H7A3 share their flash string; the OTP and the option bytes tell them apart.
const PartKey kU585{kSt, kDfuPid, kRomNew,
                    {"@Internal Flash /0x08000000/256*08Kg", "@OTP Memory /0x0BFA0000/01*512 e"}};
const PartKey kH7A3{kSt, kDfuPid, kRomNew,
                    {"@Internal Flash /0x08000000/256*08Kg", "@Option Bytes /0x5200201C/01*297 e"}};
const PartKey kH563{kSt, kDfuPid, kRomH5, {"@Internal Flash /0x08000000/256*08Kg"}};
const PartKey kF105{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/128*002Kg", "@Option Bytes /0x1FFFF800/01*016 e"}};
const PartKey kF303{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/128*0002Kg"}};
const PartKey kL072{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/1536*128g"}};
const PartKey kL151{kSt, kDfuPid, kRom3, {"@Internal Flash /0x08000000/1024*256 g"}};
// GigaDevice's RISC-V part with a copy of the STM32 bootloader: any map.
const PartKey kGD32VF103{0x28E9, 0x0189, 0x1000, {}};
// Artery's and Geehy's own ROMs, at their own VID:PIDs.
const PartKey kAT32F415{0x2E3C, 0xDF11, 0x0200, {"@Internal Flash /0x08000000/ 128*1Kg"}};
const PartKey kAPM32F072{0x314B, 0x0106, 0x0010, {"@Internal Flash /0x8000000/06*002Kg,058*002Kg"}};

}  // namespace

DeviceIdentity DeviceIdentity::Of(const DeviceRecord& r) {
  DeviceIdentity id{r.idVendor, r.idProduct, r.bcdDevice, {}, r.serial};
  for (const auto& alt : r.alternates) id.layouts.push_back(alt.layout);
  return id;
}

bool PartKey::Matches(const DeviceIdentity& id) const {
  if (id.vid != vid || id.pid != pid || id.bcdDevice != bcdDevice) return false;
  for (std::string_view want : layouts) {
    const std::string w = Unblanked(want);
    if (std::none_of(id.layouts.begin(), id.layouts.end(), [&](const std::string& l) { return Unblanked(l) == w; }))
      return false;
  }
  return true;
}

const std::vector<Family>& FamilyTable() {
  static const std::vector<Family> table = {
      {"STM32F0", "STM32F072", kF072},  {"STM32F4", "STM32F405/F407", kF405}, {"STM32F4", "STM32F411", kF411},
      {"STM32F4", "STM32F429", kF429},  {"STM32F7", "STM32F746", kF746},      {"STM32H7", "STM32H743", kH743},
      {"STM32L4", "STM32L476", kL476},  {"STM32G0", "STM32G0B1", kG0B1},      {"STM32G4", "STM32G474", kG474},
      {"STM32WB", "STM32WB55", kWB55},  {"STM32U5", "STM32U585", kU585},      {"GD32VF103", "GD32VF103", kGD32VF103},
      {"STM32F1", "STM32F105/F107", kF105}, {"STM32F3", "STM32F303", kF303},  {"STM32L0", "STM32L072/L073", kL072},
      {"STM32L1", "STM32L151", kL151},  {"STM32H7", "STM32H7A3", kH7A3},      {"STM32H5", "STM32H563", kH563},
      {"AT32F415", "AT32F415", kAT32F415}, {"APM32F0", "APM32F072", kAPM32F072},
  };
  return table;
}

const Family* FindFamily(const DeviceIdentity& id) {
  for (const Family& f : FamilyTable())
    if (f.key.Matches(id)) return &f;
  return nullptr;
}

const std::vector<QuirkRow>& QuirkTable() {
  static const std::vector<QuirkRow> table = {
      // betaflight-configurator pull 1861 (the vendor's programmer's log on an H743 rev V).
      {Quirk::kClearStuckErase, "STM32H743", kH743, 0x08100000,
       "an erase past the first MiB stays in dfuDNBUSY; two CLRSTATUS end it, and the erase is done"},
      // dfu-util 0.10's STM32L4 fixes; the ROM under-reports its page erase time.
      {Quirk::kRetryStalledPoll, "STM32L476", kL476, 3,
       "a page erase stalls the status request sent at its announced time; asked again after the same wait"},
      // web-stm32-updater issue 3: 2048-byte writes stall, 1024 work.
      {Quirk::kDownloadBlock, "STM32G474", kG474, 1024,
       "takes only 1024-byte download blocks, whatever its descriptor says"},
      // dfu-util: a mass erase at x8 parallelism lasts up to 32 s, announced as 100 ms.
      {Quirk::kLongMassErase, "STM32F405/F407", kF405, 35000,
       "a mass erase announces 100 ms but lasts up to 32 s; its status is awaited for 35 s"},
      // openmv issue 1508: "Pipe error" on the GETSTATUS after an F072 page erase.
      {Quirk::kClearStalledStatus, "STM32F072", kF072, 3,
       "a status request can stall and leave dfuERROR; cleared with CLRSTATUS and the request sent again"},
      // fiveforths issue 20: "512*002Kg" on a 128 KiB part, serial "3CBJ"; gd32-dfu-utils issue 3: 64 x 1 KiB.
      {Quirk::kFlashFromSerial, "GD32VF103", kGD32VF103, 0,
       "its map claims 512 x 2 KiB; the flash is what its serial's third letter says, in 1 KiB pages"},
      // CIDOO V65 and FlashFloppy notes: "/0x08000000/ 128*1Kg", which dfu-util's reader takes.
      {Quirk::kLayoutBlanks, "AT32F415", kAT32F415, 0,
       "its map has a blank before a sector count; read with the blanks left out"},
  };
  return table;
}

Quirks Quirks::For(const DeviceIdentity& id, unsigned disabled) {
  Quirks q;
  for (const QuirkRow& row : QuirkTable())
    if (!(static_cast<unsigned>(row.quirk) & disabled) && row.key.Matches(id)) q.rows_.push_back(&row);
  return q;
}

const QuirkRow* Quirks::Row(Quirk q) const {
  for (const QuirkRow* r : rows_)
    if (r->quirk == q) return r;
  return nullptr;
}

std::uint32_t Quirks::Value(Quirk q, std::uint32_t otherwise) const {
  const QuirkRow* r = Row(q);
  return r ? r->value : otherwise;
}

std::optional<std::string> Quirks::CorrectedLayout(const DeviceIdentity& id, std::size_t alt, Quirk* by) const {
  if (const QuirkRow* blanks = Row(Quirk::kLayoutBlanks); blanks && alt == blanks->value && alt < id.layouts.size()) {
    // The name keeps its blanks; the zones lose theirs.
    const std::string& sent = id.layouts[alt];
    const std::size_t slash = sent.find('/');
    if (slash == std::string::npos) return std::nullopt;
    if (by) *by = Quirk::kLayoutBlanks;
    return sent.substr(0, slash) + Unblanked(std::string_view(sent).substr(slash));
  }
  const QuirkRow* row = Row(Quirk::kFlashFromSerial);
  if (!row || alt != row->value || id.serial.size() < 3) return std::nullopt;
  // GigaDevice's size letters: 4, 6, 8 and B for 16, 32, 64 and 128 KiB.
  unsigned kib = 0;
  switch (id.serial[2]) {
    case '4': kib = 16; break;
    case '6': kib = 32; break;
    case '8': kib = 64; break;
    case 'B': kib = 128; break;
    default: return std::nullopt;  // unknown: the device's own map stands
  }
  char text[64];
  std::snprintf(text, sizeof text, "@Internal Flash  /0x08000000/%03u*001Kg", kib);
  if (by) *by = Quirk::kFlashFromSerial;
  return std::string(text);
}

std::string Quirks::Text(const QuirkRow& row) { return std::string(row.part) + ": " + row.reason; }

}  // namespace oskadi::dfuse::usb
