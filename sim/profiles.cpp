#include "sim/profiles.h"

namespace oskadi::sim {
namespace {

// Times of the newer families (L4, G0, G4, WB, U5, H7) approximate the
// typical figures of their datasheets' flash characteristics (a 2 KiB page
// erase of about 22 ms on L4/G0/G4/WB, as zephyr issue 16934 quotes the L4's;
// the H7's and U5's are rounder guesses); the F-series keep the F4 figures
// of the plain model, the F7 the 104 ms per block fwupd's log shows.
Timing Times(std::vector<std::pair<std::uint32_t, double>> erase, double program_2k, double mass) {
  Timing t = Timing::Realistic(1.0);
  t.erase_ms_by_size = std::move(erase);
  t.program_2k_ms = program_2k;
  t.mass_erase_ms = mass;
  return t;
}

constexpr std::uint32_t K = 1024;

DeviceConfig Base(std::uint16_t bcd, const char* product, const char* serial, std::vector<AltConfig> alts) {
  DeviceConfig c;
  c.bcd_device = bcd;
  c.product = product;
  c.serial = serial;
  c.alts = std::move(alts);
  return c;
}

// The F-series ROMs (bootloader 3.x) report bcdDevice 0x2200 and name
// themselves "STM32  BOOTLOADER"; the newer ones report 0x0200 and "DFU in FS
// Mode" (dfu-util -l outputs, e.g. github.com/zmkfirmware/zmk/issues/1711 for
// an F411; github.com/rusefi/rusefi/issues/5574 for the H7's product string).
constexpr const char* kOldProduct = "STM32  BOOTLOADER";
constexpr const char* kNewProduct = "DFU in FS Mode";

const AltConfig kF4DeviceFeature{"@Device Feature/0xFFFF0000/01*004 e", AltKind::kOptionBytes};
const AltConfig kF4OptionBytes{"@Option Bytes  /0x1FFFC000/01*016 e", AltKind::kOptionBytes};
const AltConfig kF4Otp{"@OTP Memory /0x1FFF7800/01*512 e,01*016 e", AltKind::kOtp};

// Each profile's option_part names the table its option bytes are kept by
// (ops/option_bytes.cpp, which names the reference manual of each).
std::vector<Profile> Make() {
  std::vector<Profile> all;

  {  // STM32F072: AN2606 (STM32F07xxx, USB DFU), 128 KiB of 2 KiB pages; the
     // datasheet gives 20-40 ms per page erase and 53.5 us per half-word.
     // A GETSTATUS after an erase stalls on some hosts ("Pipe error" in
     // github.com/openmv/openmv/issues/1508, where dfu-util worked on the same
     // part); modelled as every 37th status request that would start work,
     // which leaves dfuERROR and the work undone.
    DeviceConfig c = Base(0x2200, kOldProduct, "206A35825843",
                          {{"@Internal Flash  /0x08000000/064*0002Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFFF800/01*016 e", AltKind::kOptionBytes}});
    c.timing = Times({{2 * K, 30}}, 55, 30);
    c.behaviour.stall_start_every = 37;
    c.option_part = "STM32F072";
    all.push_back({"f072", "STM32F0", "STM32F072", c});
  }
  {  // STM32F405/F407: 1 MiB of 16/64/128 KiB sectors; layouts as dfu-util -l
     // prints them for F4 parts (github.com/zmkfirmware/zmk/issues/1711 shows
     // the same strings on an F411). Mass erase announces 100 ms but takes up
     // to 32 s at x8 parallelism (dfu-util's changelog; F405 datasheet t_ME).
    DeviceConfig c = Base(0x2200, kOldProduct, "3677375A3036",
                          {{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", AltKind::kFlash},
                           kF4OptionBytes, kF4Otp, kF4DeviceFeature});
    c.timing = Timing::Realistic(1.0);
    c.behaviour.mass_erase_announced_ms = 100;
    c.option_part = "STM32F405/F407";
    all.push_back({"f405", "STM32F4", "STM32F405/F407", c});
  }
  {  // STM32F411: github.com/zmkfirmware/zmk/issues/1711 (dfu-util -l, ver=2200).
    DeviceConfig c = Base(0x2200, kOldProduct, "3377337E3539",
                          {{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg", AltKind::kFlash},
                           kF4OptionBytes, kF4Otp, kF4DeviceFeature});
    c.timing = Timing::Realistic(1.0);
    c.timing.mass_erase_ms = 8000;
    c.option_part = "STM32F411";
    all.push_back({"f411", "STM32F4", "STM32F411", c});
  }
  {  // STM32F429: 2 MiB in two banks of the F4 sector pattern, option bytes
     // of both banks (AN2606, STM32F42xxx/43xxx; RM0090's flash organisation).
    DeviceConfig c =
        Base(0x2200, kOldProduct, "305F36783439",
             {{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg", AltKind::kFlash},
              {"@Option Bytes  /0x1FFEC000/01*016 e/0x1FFFC000/01*016 e", AltKind::kOptionBytes}, kF4Otp,
              kF4DeviceFeature});
    c.timing = Timing::Realistic(1.0);
    c.option_part = "STM32F429";
    all.push_back({"f429", "STM32F4", "STM32F429", c});
  }
  {  // STM32F746: github.com/fwupd/fwupd/issues/2696 (dfu-util: "4 x 32768,
     // 1 x 131072, 3 x 262144", transfer size 2048, dfuERROR at connect, and
     // "device stalled an unexpected request" from a host that polled early);
     // 104 ms per 2 KiB block (fwupd's stm-dfu fixes for the F745,
     // github.com/fwupd/fwupd/pull/1944).
    DeviceConfig c = Base(0x2200, kOldProduct, "2079366F5841",
                          {{"@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFF0000/01*032 e", AltKind::kOptionBytes},
                           {"@OTP Memory   /0x1FF0F000/01*01Ke", AltKind::kOtp}, kF4DeviceFeature});
    c.timing = Times({{32 * K, 500}, {128 * K, 1100}, {256 * K, 2000}}, 104, 8000);
    c.start_in_error = true;
    c.behaviour.stall_early_poll = true;
    c.option_part = "STM32F746";
    all.push_back({"f746", "STM32F7", "STM32F746", c});
  }
  {  // STM32H743 rev V: 2 MiB of 128 KiB sectors in two banks; erases past the
     // first MiB leave the ROM in dfuDNBUSY until two CLRSTATUS
     // (github.com/betaflight/betaflight-configurator/pull/1861, quoting the
     // vendor's programmer's log; again in .../pull/5348).
    DeviceConfig c = Base(0x0200, kNewProduct, "3574364C3034",
                          {{"@Internal Flash   /0x08000000/16*128Kg", AltKind::kFlash},
                           {"@Option Bytes   /0x5200201C/01*88 e", AltKind::kOptionBytes},
                           kF4DeviceFeature});
    c.timing = Times({{128 * K, 2000}}, 10, 8000);
    c.behaviour.erase_stays_busy_from = 0x08100000;
    c.option_part = "STM32H743";
    all.push_back({"h743", "STM32H7", "STM32H743 rev V", c});
  }
  {  // STM32L476: 1 MiB of 2 KiB pages, option bytes of both banks, 1 KiB OTP
     // (AN2606, STM32L47xxx/48xxx); page erase 22 ms typical, 24.47 ms max
     // (datasheet, as github.com/zephyrproject-rtos/zephyr/issues/16934
     // quotes it); the ROM announces less and stalls the early poll
     // (dfu-util 0.10's STM32L4 fixes, github.com/openwrt/packages/pull/13995).
    DeviceConfig c = Base(0x0200, kNewProduct, "205B38573235",
                          {{"@Internal Flash  /0x08000000/512*0002Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFF7800/01*040 e/0x1FFFF800/01*040 e", AltKind::kOptionBytes},
                           {"@OTP Memory /0x1FFF7000/01*0001Ke", AltKind::kOtp}, kF4DeviceFeature});
    c.timing = Times({{2 * K, 22}}, 21, 22);
    c.behaviour.erase_announced = 0.5;
    c.behaviour.stall_early_poll = true;
    c.option_part = "STM32L476";
    all.push_back({"l476", "STM32L4", "STM32L476", c});
  }
  {  // STM32G0B1: 512 KiB of 2 KiB pages (AN2606, STM32G0B1xx/G0C1xx); a
     // 1024-byte transfer size with a 256 x 2048 map, as a newer ROM reports
     // it (github.com/dfu-rs/dfu-libusb/issues/4).
    DeviceConfig c = Base(0x0200, kNewProduct, "2053385B4E31",
                          {{"@Internal Flash   /0x08000000/256*02Kg", AltKind::kFlash},
                           {"@Option Bytes   /0x1FFF7800/01*128 e", AltKind::kOptionBytes},
                           {"@OTP Memory   /0x1FFF7000/01*1Ke", AltKind::kOtp}});
    c.transfer_size = 1024;
    c.timing = Times({{2 * K, 22}}, 22, 22);
    c.option_part = "STM32G0B1";
    all.push_back({"g0b1", "STM32G0", "STM32G0B1", c});
  }
  {  // STM32G474: 512 KiB of 2 KiB pages in two banks (AN2606, STM32G47xxx);
     // takes only 1024-byte DNLOAD blocks although it describes 2048
     // (github.com/siliconwitchery/web-stm32-updater/issues/3, and .../pull/4).
    DeviceConfig c = Base(0x0200, kNewProduct, "206E37803533",
                          {{"@Internal Flash   /0x08000000/256*02Kg", AltKind::kFlash},
                           {"@Option Bytes   /0x1FFF7800/01*048 e/0x1FFFF800/01*048 e", AltKind::kOptionBytes},
                           {"@OTP Memory   /0x1FFF7000/01*1Ke", AltKind::kOtp}});
    c.timing = Times({{2 * K, 22}}, 21, 22);
    c.behaviour.download_block_limit = 1024;
    c.option_part = "STM32G474";
    all.push_back({"g474", "STM32G4", "STM32G474", c});
  }
  {  // STM32WB55: 1 MiB of 4 KiB pages (AN2606, STM32WB55xx); the wireless
     // stack's pages are the user's to leave alone.
    DeviceConfig c = Base(0x0200, kNewProduct, "2064386A3530",
                          {{"@Internal Flash   /0x08000000/256*04Kg", AltKind::kFlash},
                           {"@Option Bytes   /0x1FFF8000/01*128 e", AltKind::kOptionBytes},
                           {"@OTP Memory   /0x1FFF7000/01*1Ke", AltKind::kOtp}});
    c.timing = Times({{4 * K, 22}}, 21, 22);
    c.option_part = "STM32WB55";
    all.push_back({"wb55", "STM32WB", "STM32WB55", c});
  }
  {  // STM32U585: 2 MiB of 8 KiB pages, option bytes as flash registers,
     // 512-byte OTP (AN2606, STM32U575xx/585xx; RM0456's memory map).
    DeviceConfig c = Base(0x0200, kNewProduct, "2056385F3431",
                          {{"@Internal Flash   /0x08000000/256*08Kg", AltKind::kFlash},
                           {"@Option Bytes   /0x40022040/01*064 e", AltKind::kOptionBytes},
                           {"@OTP Memory   /0x0BFA0000/01*512 e", AltKind::kOtp}});
    c.timing = Times({{8 * K, 2}}, 15, 10);
    c.option_part = "STM32U585";
    all.push_back({"u585", "STM32U5", "STM32U585", c});
  }
  {  // GD32VF103CB: a copy of the STM32 bootloader at 28E9:0189, ver=1000,
     // that claims 512 x 2 KiB of flash on a 128 KiB part of 1 KiB pages; its
     // serial's third letter gives the size (github.com/aw/fiveforths/issues/20,
     // dfu-util -l on a Longan Nano, serial "3CBJ"; a GD32VF103C8 erases 64 x
     // 1024 in github.com/riscv-mcu/gd32-dfu-utils/issues/3, which also shows
     // dfuERROR/errFIRMWARE at connect and 104 ms per 2 KiB block).
    DeviceConfig c = Base(0x1000, "GD32 DFU Bootloader", "3CBJ",
                          {{"@Internal Flash  /0x08000000/128*001Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFFF800/01*016 g", AltKind::kOptionBytes}});
    c.vid = 0x28E9;
    c.pid = 0x0189;
    c.manufacturer = "GigaDevice";
    c.start_in_error = true;
    c.behaviour.claimed_layouts = {{0, "@Internal Flash  /0x08000000/512*002Kg"}};
    c.timing = Times({{1 * K, 50}}, 104, 2000);
    c.option_part = "GD32VF103";
    all.push_back({"gd32vf103", "GD32VF103", "GD32VF103CB", c});
  }

  // Times of the parts below: the F1, F3 and L0/L1 datasheets give them
  // (figures as noted); for the H7A3, the H563 and the Artery and Geehy
  // parts they are guesses near the figures of the STM32 part each resembles.
  {  // STM32F105/F107 (connectivity line): 256 KiB of 2 KiB pages, a serial
     // that is the same on every part ("STM32"); dfu-util -l in
     // github.com/EmberHeavyIndustries/HID2AMI/issues/5 (ver=2200), the part
     // named in .../issues/7. The datasheet gives 20-40 ms per page erase and
     // 52.5 us per half-word; mass erase 20-40 ms.
    DeviceConfig c = Base(0x2200, kOldProduct, "STM32",
                          {{"@Internal Flash  /0x08000000/128*002Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFFF800/01*016 e", AltKind::kOptionBytes}});
    c.timing = Times({{2 * K, 30}}, 54, 30);
    c.option_part = "STM32F105/F107";
    all.push_back({"f105", "STM32F1", "STM32F105/F107", c});
  }
  {  // STM32F303xC: 256 KiB of 2 KiB pages; dfu-tool --list on a Preonic rev3
     // keyboard (qmk notes, ver=2200, serial 206B30532035), the same map
     // betaflight-configurator's DFU code names for the F303. Datasheet: page
     // erase 20-40 ms, 53.5 us per half-word.
    DeviceConfig c = Base(0x2200, kOldProduct, "206B30532035",
                          {{"@Internal Flash  /0x08000000/128*0002Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFFF800/01*016 e", AltKind::kOptionBytes}});
    c.timing = Times({{2 * K, 30}}, 55, 30);
    c.option_part = "STM32F303";
    all.push_back({"f303", "STM32F3", "STM32F303", c});
  }
  {  // STM32L072/L073: 192 KiB of 128-byte pages, 6 KiB of data EEPROM in two
     // banks, option bytes at 0x1FF80000 (dfu-util -l, ver=2200, serial
     // 7FB4A4356231, in public flashing notes for an L0 board; AN2606 lists
     // USB DFU for the STM32L07xxx/08xxx). The datasheet gives 3.2 ms to
     // erase a page and to program a half-page of 64 bytes; the mass erase's
     // 100 ms is a guess.
    DeviceConfig c = Base(0x2200, kOldProduct, "7FB4A4356231",
                          {{"@Internal Flash  /0x08000000/1536*128g", AltKind::kFlash},
                           {"@Option Bytes  /0x1FF80000/01*032 e", AltKind::kOptionBytes},
                           {"@DATA Memory /0x08080000/2*3Ke", AltKind::kEeprom}});
    c.timing = Times({{128, 3.2}}, 102, 100);
    c.option_part = "STM32L072/L073";
    all.push_back({"l072", "STM32L0", "STM32L072/L073", c});
  }
  {  // STM32L151xC: 256 KiB of 256-byte pages, 8 KiB of data EEPROM (dfu-util
     // -l, ver=2200, serial 76B0A1336969, in a Wi-Fi button's firmware notes;
     // AN2606, STM32L1xxxC). The datasheet gives 3.28 ms per page erase and
     // per half-page write; the mass erase's 100 ms is a guess.
    DeviceConfig c = Base(0x2200, kOldProduct, "76B0A1336969",
                          {{"@Internal Flash  /0x08000000/1024*256 g", AltKind::kFlash},
                           {"@Option Bytes  /0x1FF80000/01*032 e", AltKind::kOptionBytes},
                           {"@DATA Memory /0x08080000/02*004Ke", AltKind::kEeprom}});
    c.timing = Times({{256, 3.3}}, 53, 100);
    c.option_part = "STM32L151";
    all.push_back({"l151", "STM32L1", "STM32L151", c});
  }
  {  // STM32H7A3: 2 MiB of 8 KiB sectors, 297 bytes of option registers and
     // 1 KiB OTP (dfu-util -l, ver=0200, serial 376E356F3339, in a MicroPython
     // port's notes for an STM32H7A3VIT6 board; the same strings from another
     // H7A3 handheld's flashing guide, serial 336D396B3434).
    DeviceConfig c = Base(0x0200, kNewProduct, "376E356F3339",
                          {{"@Internal Flash   /0x08000000/256*08Kg", AltKind::kFlash},
                           {"@Option Bytes   /0x5200201C/01*297 e", AltKind::kOptionBytes},
                           {"@OTP Memory   /0x08FFF000/01*1024 e", AltKind::kOtp}});
    c.timing = Times({{8 * K, 20}}, 10, 8000);
    c.option_part = "STM32H7A3";
    all.push_back({"h7a3", "STM32H7", "STM32H7A3", c});
  }
  {  // STM32H563: 2 MiB of 8 KiB sectors, "DFU in FS Mode" at bcdDevice
     // 0x0300, device ID 0x484 (STM32_Programmer_CLI -l usb in public notes
     // of a browser flasher; only the internal flash's setting is recorded
     // there, so only that one is played). The same notes find that leaving
     // DFU mode from this ROM locks the part up until a reset.
    DeviceConfig c = Base(0x0300, kNewProduct, "2059386E3532",  // no serial recorded: this one stands in
                          {{"@Internal Flash   /0x08000000/256*08Kg", AltKind::kFlash}});
    c.timing = Times({{8 * K, 20}}, 10, 8000);
    c.option_part = "";
    all.push_back({"h563", "STM32H5", "STM32H563", c});
  }
  {  // Artery AT32F415xB: Artery's own ROM at 2E3C:DF11, ver=0200, serial
     // "AT32", 128 KiB of 1 KiB sectors, a transfer size of 2048; its flash
     // string has a blank before the sector count, which dfu-util's reader
     // skips (dfu-util -l in a CIDOO V65 keyboard's QMK notes and in
     // FlashFloppy notes for an AT32F415 Gotek, "DFU in FS Mode" by
     // "Artery-Tech" in fwupd's and lsusb's words).
    DeviceConfig c = Base(0x0200, kNewProduct, "AT32",
                          {{"@Internal Flash  /0x08000000/128*001Kg", AltKind::kFlash},
                           {"@Option Byte   /0x1FFFF800/02*016 e", AltKind::kOptionBytes}});
    c.vid = 0x2E3C;
    c.pid = 0xDF11;
    c.manufacturer = "Artery-Tech";
    c.behaviour.claimed_layouts = {{0, "@Internal Flash  /0x08000000/ 128*1Kg"}};
    c.behaviour.unprotect_stays = true;
    c.timing = Times({{1 * K, 30}}, 55, 30);
    c.option_part = "AT32F415";
    all.push_back({"at32f415", "AT32F415", "AT32F415", c});
  }
  {  // Geehy APM32F072: Geehy's ROM at 314B:0106 (qmk_toolbox pull 238),
     // ver=0010, 128 KiB of 2 KiB pages written as two groups, the zone
     // address without its leading zero, and the device ID 0x448 for a serial
     // (dfu-util -l in public notes on a Durgod K320 keyboard). Neither the
     // product nor the manufacturer string is recorded: these two stand in.
    DeviceConfig c = Base(0x0010, kNewProduct, "0448",
                          {{"@Internal Flash  /0x8000000/06*002Kg,058*002Kg", AltKind::kFlash},
                           {"@Option Bytes  /0x1FFFF800/01*016 e", AltKind::kOptionBytes}});
    c.vid = 0x314B;
    c.pid = 0x0106;
    c.manufacturer = "Geehy";
    c.timing = Times({{2 * K, 30}}, 55, 30);
    c.option_part = "APM32F072";
    all.push_back({"apm32f072", "APM32F0", "APM32F072", c});
  }
  return all;
}

}  // namespace

const std::vector<Profile>& Profiles() {
  static const std::vector<Profile> all = Make();
  return all;
}

std::optional<Profile> FindProfile(const std::string& name) {
  const std::string key = name == "f407" ? "f405" : name;
  for (const Profile& p : Profiles())
    if (p.name == key) return p;
  return std::nullopt;
}

std::string ProfileNames() {
  std::string names;
  for (const Profile& p : Profiles()) names += (names.empty() ? "" : ", ") + p.name;
  return names + " (f407 = f405)";
}

}  // namespace oskadi::sim
