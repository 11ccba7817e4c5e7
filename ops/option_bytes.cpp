#include "ops/option_bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

namespace oskadi::ops::option_bytes {
namespace {

constexpr Shown D = Shown::kDecimal;
constexpr Shown H = Shown::kHex;

// ---- blocks as the manuals draw them ----

// "EF AA 10 55": bytes in address order.
Block Raw(const char* hex) {
  Block b;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char* end = nullptr;
    b.push_back(static_cast<std::uint8_t>(std::strtoul(p, &end, 16)));
    p = end;
  }
  return b;
}

// Each byte followed by its complement (F0/F1/F3 style).
Block BytePairs(std::initializer_list<std::uint8_t> values) {
  Block b;
  for (const std::uint8_t v : values) b.insert(b.end(), {v, std::uint8_t(~v)});
  return b;
}

void PutWord(Block& b, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(w >> (8 * i)));
}

// 32-bit registers in address order (H7, U5).
Block Words(std::initializer_list<std::uint32_t> words) {
  Block b;
  for (const std::uint32_t w : words) PutWord(b, w);
  return b;
}

// Each 64-bit double word: the option word, then its complement (L4, G0, G4, WB).
Block WordPairs(std::initializer_list<std::uint32_t> words) {
  Block b;
  for (const std::uint32_t w : words) {
    PutWord(b, w);
    PutWord(b, ~w);
  }
  return b;
}

// Each 32-bit word: a 16-bit value, then its complement (L0, L1).
Block HalfPairs(std::initializer_list<std::uint16_t> halves) {
  Block b;
  for (const std::uint16_t h : halves) {
    const auto n = static_cast<std::uint16_t>(~h);
    b.insert(b.end(), {std::uint8_t(h), std::uint8_t(h >> 8), std::uint8_t(n), std::uint8_t(n >> 8)});
  }
  return b;
}

Block Concat(Block a, const Block& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Block Padded(Block b, std::size_t size) {
  b.resize(size, 0x00);
  return b;
}

// Complements of `length` bytes at every 2*length bytes from `from` up to `to`.
std::vector<Complement> Pairs(std::uint16_t from, std::uint16_t to, std::uint8_t length) {
  std::vector<Complement> c;
  for (unsigned at = from; at + 2u * length <= to; at += 2u * length)
    c.push_back({static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(at + length), length});
  return c;
}

std::vector<Complement> Both(std::vector<Complement> a, const std::vector<Complement>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Field> Join(std::initializer_list<std::vector<Field>> parts) {
  std::vector<Field> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- the families ----

std::vector<Layout> Make() {
  std::vector<Layout> all;

  // RM0091 (STM32F0x1/x2/x8), "Option byte description": each
  // byte at 0x1FFFF800 followed by its complement. USER bit 3 (nBOOT0) and
  // bit 7 (BOOT_SEL) exist on the F04x/F09x only and stay as read here.
  // Geehy's APM32F072 user manual keeps the same block.
  const std::vector<Field> f0{{"RDP", 0, 0, 8, H},        {"WDG_SW", 2, 0, 1, D},
                              {"nRST_STOP", 2, 1, 1, D},  {"nRST_STDBY", 2, 2, 1, D},
                              {"nBOOT1", 2, 4, 1, D},     {"VDDA_MONITOR", 2, 5, 1, D},
                              {"RAM_PARITY_CHECK", 2, 6, 1, D}, {"DATA0", 4, 0, 8, H},
                              {"DATA1", 6, 0, 8, H},      {"WRP0", 8, 0, 8, H},
                              {"WRP1", 10, 0, 8, H},      {"WRP2", 12, 0, 8, H},
                              {"WRP3", 14, 0, 8, H}};
  const Block f0_reset = BytePairs({0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  all.push_back({"STM32F072", "RM0091, Option byte description", 16, {"RDP", 0xAA, true}, f0, Pairs(0, 16, 1), f0_reset});
  all.push_back({"APM32F072", "RM0091, Option byte description (the APM32F072 user manual keeps it)", 16,
                 {"RDP", 0xAA, true}, f0, Pairs(0, 16, 1), f0_reset});

  // RM0316 (STM32F303), "Option bytes description": the F0's
  // block; USER bit 6 is SRAM_PE, bit 5 VDDA_MONITOR, bit 4 nBOOT1.
  all.push_back({"STM32F303", "RM0316, Option bytes description", 16, {"RDP", 0xAA, true},
                 {{"RDP", 0, 0, 8, H},
                  {"WDG_SW", 2, 0, 1, D},
                  {"nRST_STOP", 2, 1, 1, D},
                  {"nRST_STDBY", 2, 2, 1, D},
                  {"nBOOT1", 2, 4, 1, D},
                  {"VDDA_MONITOR", 2, 5, 1, D},
                  {"SRAM_PE", 2, 6, 1, D},
                  {"DATA0", 4, 0, 8, H},
                  {"DATA1", 6, 0, 8, H},
                  {"WRP0", 8, 0, 8, H},
                  {"WRP1", 10, 0, 8, H},
                  {"WRP2", 12, 0, 8, H},
                  {"WRP3", 14, 0, 8, H}},
                 Pairs(0, 16, 1), f0_reset});

  // PM0075 (STM32F10xxx flash programming), "Option byte description",
  // as RM0008's option bytes chapter repeats it: the same shape,
  // read protection off at 0xA5, no permanent level.
  const Block f1_reset = BytePairs({0xA5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  all.push_back({"STM32F105/F107", "PM0075, Option byte description", 16, {"RDP", 0xA5, false},
                 {{"RDP", 0, 0, 8, H},
                  {"WDG_SW", 2, 0, 1, D},
                  {"nRST_STOP", 2, 1, 1, D},
                  {"nRST_STDBY", 2, 2, 1, D},
                  {"DATA0", 4, 0, 8, H},
                  {"DATA1", 6, 0, 8, H},
                  {"WRP0", 8, 0, 8, H},
                  {"WRP1", 10, 0, 8, H},
                  {"WRP2", 12, 0, 8, H},
                  {"WRP3", 14, 0, 8, H}},
                 Pairs(0, 16, 1), f1_reset});

  // GD32VF103 user manual, "Option bytes description": the
  // F1's block under GigaDevice's names (SPC for read protection, WP0-3).
  all.push_back({"GD32VF103", "GD32VF103 user manual, option bytes description", 16, {"SPC", 0xA5, false},
                 {{"SPC", 0, 0, 8, H},
                  {"nWDG_HW", 2, 0, 1, D},
                  {"nRST_DPSLP", 2, 1, 1, D},
                  {"nRST_STDBY", 2, 2, 1, D},
                  {"DATA0", 4, 0, 8, H},
                  {"DATA1", 6, 0, 8, H},
                  {"WP0", 8, 0, 8, H},
                  {"WP1", 10, 0, 8, H},
                  {"WP2", 12, 0, 8, H},
                  {"WP3", 14, 0, 8, H}},
                 Pairs(0, 16, 1), f1_reset});

  // AT32F415 reference manual, "User system data" in the flash chapter: the F1's
  // block as Artery names it (FAP, SSB, EPP0-3); the ROM shows 32 bytes, the
  // second 16 (extended system options) stay as read.
  all.push_back({"AT32F415", "AT32F415 reference manual, user system data", 32, {"FAP", 0xA5, false},
                 {{"FAP", 0, 0, 8, H},
                  {"nWDT_ATO_EN", 2, 0, 1, D},
                  {"nDEPSLP_RST", 2, 1, 1, D},
                  {"nSTDBY_RST", 2, 2, 1, D},
                  {"DATA0", 4, 0, 8, H},
                  {"DATA1", 6, 0, 8, H},
                  {"EPP0", 8, 0, 8, H},
                  {"EPP1", 10, 0, 8, H},
                  {"EPP2", 12, 0, 8, H},
                  {"EPP3", 14, 0, 8, H}},
                 Pairs(0, 16, 1), Concat(f1_reset, BytePairs({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))});

  // RM0090 3.6.1, "Description of user option bytes": USER and RDP
  // at 0x1FFFC000, their complements at +2; nWRP (sectors 0-11) at +8, its
  // complement at +10; the rest reserved.
  const std::vector<Field> f4{{"RDP", 1, 0, 8, H},       {"BOR_LEV", 0, 2, 2, D},      {"WDG_SW", 0, 5, 1, D},
                              {"nRST_STOP", 0, 6, 1, D}, {"nRST_STDBY", 0, 7, 1, D}};
  const Block f4_reset = Raw("EF AA 10 55 FF FF FF FF FF 0F 00 F0 FF FF FF FF");
  const std::vector<Complement> f4_pairs{{0, 2, 2}, {8, 10, 2}};
  all.push_back({"STM32F405/F407", "RM0090 3.6.1, Description of user option bytes", 16, {"RDP", 0xAA, true},
                 Join({f4, {{"nWRP", 8, 0, 12, H}}}), f4_pairs, f4_reset});
  // RM0383 (STM32F411), "Description of user option bytes":
  // the same block; 8 sectors to protect, and SPRMOD (bit 15).
  all.push_back({"STM32F411", "RM0383, Description of user option bytes", 16, {"RDP", 0xAA, true},
                 Join({f4, {{"nWRP", 8, 0, 8, H}, {"SPRMOD", 9, 7, 1, D}}}), f4_pairs, f4_reset});
  // RM0090, the STM32F42xxx/43xxx option bytes: the target shows 0x1FFEC000 (the
  // second bank's nWRP, sectors 12-23, at +8) then 0x1FFFC000 as on the F405,
  // with BFB2 (USER bit 4), DB1M (bit 14) and SPRMOD (bit 15) beside nWRP.
  all.push_back({"STM32F429", "RM0090, option bytes of the STM32F42xxx/43xxx", 32, {"RDP", 0xAA, true},
                 {{"RDP", 17, 0, 8, H},
                  {"BOR_LEV", 16, 2, 2, D},
                  {"BFB2", 16, 4, 1, D},
                  {"WDG_SW", 16, 5, 1, D},
                  {"nRST_STOP", 16, 6, 1, D},
                  {"nRST_STDBY", 16, 7, 1, D},
                  {"nWRP", 24, 0, 12, H},
                  {"DB1M", 25, 6, 1, D},
                  {"SPRMOD", 25, 7, 1, D},
                  {"nWRP_B2", 8, 0, 12, H}},
                 {{8, 10, 2}, {16, 18, 2}, {24, 26, 2}},
                 Concat(Raw("FF FF FF FF FF FF FF FF FF 0F 00 F0 FF FF FF FF"), f4_reset)});

  // RM0385 (STM32F75x/74x), "Option bytes description": USER
  // and RDP at 0x1FFF0000, nWRP and the IWDG freeze bits at +8, BOOT_ADD0 at
  // +16, BOOT_ADD1 at +24, each half-word's complement beside it.
  all.push_back({"STM32F746", "RM0385, Option bytes description", 32, {"RDP", 0xAA, true},
                 {{"RDP", 1, 0, 8, H},
                  {"BOR_LEV", 0, 2, 2, D},
                  {"WWDG_SW", 0, 4, 1, D},
                  {"IWDG_SW", 0, 5, 1, D},
                  {"nRST_STOP", 0, 6, 1, D},
                  {"nRST_STDBY", 0, 7, 1, D},
                  {"nWRP", 8, 0, 8, H},
                  {"IWDG_STDBY", 9, 6, 1, D},
                  {"IWDG_STOP", 9, 7, 1, D},
                  {"BOOT_ADD0", 16, 0, 16, H},
                  {"BOOT_ADD1", 24, 0, 16, H}},
                 {{0, 2, 2}, {8, 10, 2}, {16, 18, 2}, {24, 26, 2}},
                 Raw("FF AA 00 55 FF FF FF FF FF C0 00 3F FF FF FF FF "
                     "80 00 7F FF FF FF FF FF 40 00 BF FF FF FF FF FF")});

  // RM0433 (STM32H742/743/753/750), "FLASH registers": the target is the
  // register block from FLASH_OPTSR_CUR (0x5200201C); a field is read from
  // its _CUR register and written to it and to the _PRG register after it.
  // PRAR/SCAR area start above end means no area; OPTCCR, the CRC and ECC
  // registers stay as read. The H7 applies its options without a reset.
  all.push_back({"STM32H743", "RM0433, FLASH registers from FLASH_OPTSR_CUR", 88, {"RDP", 0xAA, true},
                 {{"RDP", 1, 0, 8, H, 5},
                  {"BOR_LEV", 0, 2, 2, D, 4},
                  {"IWDG1_SW", 0, 4, 1, D, 4},
                  {"NRST_STOP_D1", 0, 6, 1, D, 4},
                  {"NRST_STBY_D1", 0, 7, 1, D, 4},
                  {"FZ_IWDG_STOP", 0, 17, 1, D, 4},
                  {"FZ_IWDG_SDBY", 0, 18, 1, D, 4},
                  {"ST_RAM_SIZE", 0, 19, 2, D, 4},
                  {"SECURITY", 0, 21, 1, D, 4},
                  {"IO_HSLV", 0, 29, 1, D, 4},
                  {"SWAP_BANK_OPT", 0, 31, 1, D, 4},
                  {"PROT_AREA_START1", 0x0C, 0, 12, H, 0x10},
                  {"PROT_AREA_END1", 0x0C, 16, 12, H, 0x10},
                  {"DMEP1", 0x0C, 31, 1, D, 0x10},
                  {"SEC_AREA_START1", 0x14, 0, 12, H, 0x18},
                  {"SEC_AREA_END1", 0x14, 16, 12, H, 0x18},
                  {"DMES1", 0x14, 31, 1, D, 0x18},
                  {"WRPSN1", 0x1C, 0, 8, H, 0x20},
                  {"BOOT_ADD0", 0x24, 0, 16, H, 0x28},
                  {"BOOT_ADD1", 0x24, 16, 16, H, 0x28}},
                 {},
                 Padded(Words({0x0007AAF0, 0x0007AAF0, 0, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF,
                               0x000000FF, 0x1FF00800, 0x1FF00800}),
                        88),
                 false});
  // RM0455 (STM32H7A3/7B3), "FLASH registers": the same register block, 297 bytes of it as
  // its ROM shows; the H7A3 groups its sectors (WRPSGN1, 32 groups).
  all.push_back({"STM32H7A3", "RM0455, FLASH registers from FLASH_OPTSR_CUR", 297, {"RDP", 0xAA, true},
                 {{"RDP", 1, 0, 8, H, 5},
                  {"BOR_LEV", 0, 2, 2, D, 4},
                  {"IWDG_SW", 0, 4, 1, D, 4},
                  {"NRST_STOP", 0, 6, 1, D, 4},
                  {"NRST_STBY", 0, 7, 1, D, 4},
                  {"WRPSGN1", 0x1C, 0, 32, H, 0x20},
                  {"BOOT_ADD0", 0x24, 0, 16, H, 0x28},
                  {"BOOT_ADD1", 0x24, 16, 16, H, 0x28}},
                 {},
                 Padded(Words({0x0007AAF0, 0x0007AAF0, 0, 0x000000FF, 0x000000FF, 0x000000FF, 0x000000FF, 0xFFFFFFFF,
                               0xFFFFFFFF, 0x1FF00800, 0x1FF00800}),
                        297),
                 false});

  // RM0351 (STM32L4x5/x6), "Option bytes description": double
  // words of option word and complement; bank 1's at 0x1FFF7800, bank 2's
  // at 0x1FFFF800 (its first double word reserved).
  const std::vector<Field> l4_optr{{"RDP", 0, 0, 8, H},          {"BOR_LEV", 0, 8, 3, D},
                                   {"nRST_STOP", 0, 12, 1, D},   {"nRST_STDBY", 0, 13, 1, D},
                                   {"nRST_SHDW", 0, 14, 1, D},   {"IWDG_SW", 0, 16, 1, D},
                                   {"IWDG_STOP", 0, 17, 1, D},   {"IWDG_STDBY", 0, 18, 1, D},
                                   {"WWDG_SW", 0, 19, 1, D},     {"BFB2", 0, 20, 1, D}};
  all.push_back({"STM32L476", "RM0351, Option bytes description", 80, {"RDP", 0xAA, true},
                 Join({l4_optr,
                       {{"DUALBANK", 0, 21, 1, D},
                        {"nBOOT1", 0, 23, 1, D},
                        {"SRAM2_PE", 0, 24, 1, D},
                        {"SRAM2_RST", 0, 25, 1, D},
                        {"PCROP1_STRT", 8, 0, 16, H},
                        {"PCROP1_END", 16, 0, 16, H},
                        {"PCROP_RDP", 16, 31, 1, D},
                        {"WRP1A_STRT", 24, 0, 8, H},
                        {"WRP1A_END", 24, 16, 8, H},
                        {"WRP1B_STRT", 32, 0, 8, H},
                        {"WRP1B_END", 32, 16, 8, H},
                        {"PCROP2_STRT", 48, 0, 16, H},
                        {"PCROP2_END", 56, 0, 16, H},
                        {"WRP2A_STRT", 64, 0, 8, H},
                        {"WRP2A_END", 64, 16, 8, H},
                        {"WRP2B_STRT", 72, 0, 8, H},
                        {"WRP2B_END", 72, 16, 8, H}}}),
                 Both(Pairs(0, 40, 4), Pairs(48, 80, 4)),
                 WordPairs({0xFFEFF8AA, 0xFFFFFFFF, 0x0FFF0000, 0xFF00FFFF, 0xFF00FFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0xFFFF0000, 0xFF00FFFF, 0xFF00FFFF})});

  // RM0444 (STM32G0x0/x1), "Option bytes organization": double
  // words from 0x1FFF7800: FLASH_OPTR, PCROP1A start/end, WRP1A, WRP1B,
  // PCROP1B start/end, ..., FLASH_SECR at +0x70; the others stay as read.
  all.push_back({"STM32G0B1", "RM0444, Option bytes organization", 128, {"RDP", 0xAA, true},
                 {{"RDP", 0, 0, 8, H},
                  {"BORR_EN", 0, 8, 1, D},
                  {"BORF_LEV", 0, 9, 2, D},
                  {"BORR_LEV", 0, 11, 2, D},
                  {"nRST_STOP", 0, 13, 1, D},
                  {"nRST_STDBY", 0, 14, 1, D},
                  {"nRST_SHDW", 0, 15, 1, D},
                  {"IWDG_SW", 0, 16, 1, D},
                  {"IWDG_STOP", 0, 17, 1, D},
                  {"IWDG_STDBY", 0, 18, 1, D},
                  {"WWDG_SW", 0, 19, 1, D},
                  {"nSWAP_BANK", 0, 20, 1, D},
                  {"DUAL_BANK", 0, 21, 1, D},
                  {"RAM_PARITY_CHECK", 0, 22, 1, D},
                  {"nBOOT_SEL", 0, 24, 1, D},
                  {"nBOOT1", 0, 25, 1, D},
                  {"nBOOT0", 0, 26, 1, D},
                  {"NRST_MODE", 0, 27, 2, D},
                  {"IRHEN", 0, 29, 1, D},
                  {"PCROP1A_STRT", 0x08, 0, 9, H},
                  {"PCROP1A_END", 0x10, 0, 9, H},
                  {"PCROP_RDP", 0x10, 31, 1, D},
                  {"WRP1A_STRT", 0x18, 0, 7, H},
                  {"WRP1A_END", 0x18, 16, 7, H},
                  {"WRP1B_STRT", 0x20, 0, 7, H},
                  {"WRP1B_END", 0x20, 16, 7, H},
                  {"PCROP1B_STRT", 0x28, 0, 9, H},
                  {"PCROP1B_END", 0x30, 0, 9, H},
                  {"SEC_SIZE", 0x70, 0, 8, H},
                  {"BOOT_LOCK", 0x70, 16, 1, D}},
                 Both(Pairs(0, 0x38, 4), Pairs(0x70, 0x78, 4)),
                 WordPairs({0xFFFFFEAA, 0x000001FF, 0x00000000, 0x0000007F, 0x0000007F, 0x000001FF, 0x00000000,
                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0x00000000, 0xFFFFFFFF})});

  // RM0440 (STM32G4), "Option bytes organization": bank 1's
  // double words at 0x1FFF7800 (OPTR, PCROP1 start/end, WRP1A, WRP1B,
  // SEC1R), bank 2's at 0x1FFFF800 (its first reserved).
  all.push_back({"STM32G474", "RM0440, Option bytes organization", 96, {"RDP", 0xAA, true},
                 Join({l4_optr,
                       {{"DBANK", 0, 22, 1, D},
                        {"nBOOT1", 0, 23, 1, D},
                        {"SRAM_PE", 0, 24, 1, D},
                        {"CCMSRAM_RST", 0, 25, 1, D},
                        {"nSWBOOT0", 0, 26, 1, D},
                        {"nBOOT0", 0, 27, 1, D},
                        {"NRST_MODE", 0, 28, 2, D},
                        {"IRHEN", 0, 30, 1, D},
                        {"PCROP1_STRT", 8, 0, 15, H},
                        {"PCROP1_END", 16, 0, 15, H},
                        {"PCROP_RDP", 16, 31, 1, D},
                        {"WRP1A_STRT", 24, 0, 7, H},
                        {"WRP1A_END", 24, 16, 7, H},
                        {"WRP1B_STRT", 32, 0, 7, H},
                        {"WRP1B_END", 32, 16, 7, H},
                        {"SEC_SIZE1", 40, 0, 8, H},
                        {"BOOT_LOCK", 40, 16, 1, D},
                        {"PCROP2_STRT", 56, 0, 15, H},
                        {"PCROP2_END", 64, 0, 15, H},
                        {"WRP2A_STRT", 72, 0, 7, H},
                        {"WRP2A_END", 72, 16, 7, H},
                        {"WRP2B_STRT", 80, 0, 7, H},
                        {"WRP2B_END", 80, 16, 7, H},
                        {"SEC_SIZE2", 88, 0, 8, H}}}),
                 Both(Pairs(0, 48, 4), Pairs(56, 96, 4)),
                 WordPairs({0xFFEFF8AA, 0xFFFFFFFF, 0x7FFF0000, 0xFF00FFFF, 0xFF00FFFF, 0xFF00FF00, 0xFFFFFFFF,
                            0xFFFFFFFF, 0xFFFF0000, 0xFF00FFFF, 0xFF00FFFF, 0xFFFFFF00})});

  // RM0434 (STM32WB55), "Option bytes description": double
  // words from 0x1FFF8000: OPTR, PCROP1A start/end, WRP1A, WRP1B, PCROP1B
  // start/end, ..., SFR (secure flash start) at +0x70; the others (IPCC
  // mailbox, SRRVR, which the wireless stack's installer owns) stay as read.
  all.push_back({"STM32WB55", "RM0434, Option bytes description", 128, {"RDP", 0xAA, true},
                 {{"RDP", 0, 0, 8, H},
                  {"ESE", 0, 8, 1, D},
                  {"BOR_LEV", 0, 9, 3, D},
                  {"nRST_STOP", 0, 12, 1, D},
                  {"nRST_STDBY", 0, 13, 1, D},
                  {"nRST_SHDW", 0, 14, 1, D},
                  {"IWDG_SW", 0, 16, 1, D},
                  {"IWDG_STOP", 0, 17, 1, D},
                  {"IWDG_STDBY", 0, 18, 1, D},
                  {"WWDG_SW", 0, 19, 1, D},
                  {"nBOOT1", 0, 23, 1, D},
                  {"SRAM2_PE", 0, 24, 1, D},
                  {"SRAM2_RST", 0, 25, 1, D},
                  {"nSWBOOT0", 0, 26, 1, D},
                  {"nBOOT0", 0, 27, 1, D},
                  {"AGC_TRIM", 0, 29, 3, D},
                  {"PCROP1A_STRT", 0x08, 0, 9, H},
                  {"PCROP1A_END", 0x10, 0, 9, H},
                  {"PCROP_RDP", 0x10, 31, 1, D},
                  {"WRP1A_STRT", 0x18, 0, 8, H},
                  {"WRP1A_END", 0x18, 16, 8, H},
                  {"WRP1B_STRT", 0x20, 0, 8, H},
                  {"WRP1B_END", 0x20, 16, 8, H},
                  {"PCROP1B_STRT", 0x28, 0, 9, H},
                  {"PCROP1B_END", 0x30, 0, 9, H},
                  {"SFSA", 0x70, 0, 8, H},
                  {"FSD", 0x70, 8, 1, D},
                  {"DDS", 0x70, 12, 1, D}},
                 Both(Pairs(0, 0x38, 4), Pairs(0x70, 0x78, 4)),
                 WordPairs({0x0DFF71AA, 0x000001FF, 0x00000000, 0x000000FF, 0x000000FF, 0x000001FF, 0x00000000,
                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0x000000FF, 0xFFFFFFFF})});

  // RM0456 (STM32U5), "FLASH registers": the target is the register block
  // from FLASH_OPTR (0x40022040): OPTR, NSBOOTADD0R/1R, SECBOOTADD0R,
  // SECWM1R1/R2, WRP1AR/BR, SECWM2R1/R2, WRP2AR/BR, the OEM key registers.
  // Level 0.5 (0x55) exists with TrustZone on.
  all.push_back({"STM32U585", "RM0456, FLASH registers from FLASH_OPTR", 64, {"RDP", 0xAA, true, true},
                 {{"RDP", 0, 0, 8, H},
                  {"BOR_LEV", 0, 8, 3, D},
                  {"nRST_STOP", 0, 12, 1, D},
                  {"nRST_STDBY", 0, 13, 1, D},
                  {"nRST_SHDW", 0, 14, 1, D},
                  {"SRAM1345_RST", 0, 15, 1, D},
                  {"IWDG_SW", 0, 16, 1, D},
                  {"IWDG_STOP", 0, 17, 1, D},
                  {"IWDG_STDBY", 0, 18, 1, D},
                  {"WWDG_SW", 0, 19, 1, D},
                  {"SWAP_BANK", 0, 20, 1, D},
                  {"DUALBANK", 0, 21, 1, D},
                  {"BKPRAM_ECC", 0, 22, 1, D},
                  {"SRAM3_ECC", 0, 23, 1, D},
                  {"SRAM2_ECC", 0, 24, 1, D},
                  {"SRAM2_RST", 0, 25, 1, D},
                  {"nSWBOOT0", 0, 26, 1, D},
                  {"nBOOT0", 0, 27, 1, D},
                  {"PA15_PUPEN", 0, 28, 1, D},
                  {"IO_VDD_HSLV", 0, 29, 1, D},
                  {"IO_VDDIO2_HSLV", 0, 30, 1, D},
                  {"TZEN", 0, 31, 1, D},
                  {"NSBOOTADD0", 0x04, 7, 25, H},
                  {"NSBOOTADD1", 0x08, 7, 25, H},
                  {"WRP1A_PSTRT", 0x18, 0, 7, H},
                  {"WRP1A_PEND", 0x18, 16, 7, H},
                  {"WRP1B_PSTRT", 0x1C, 0, 7, H},
                  {"WRP1B_PEND", 0x1C, 16, 7, H},
                  {"WRP2A_PSTRT", 0x28, 0, 7, H},
                  {"WRP2A_PEND", 0x28, 16, 7, H},
                  {"WRP2B_PSTRT", 0x2C, 0, 7, H},
                  {"WRP2B_PEND", 0x2C, 16, 7, H}},
                 {},
                 Padded(Words({0x1FEFF8AA, 0x0800007F, 0x0BF9007F, 0x0C00007C, 0x0000007F, 0x00000000, 0x0000007F,
                               0x0000007F, 0x0000007F, 0x00000000, 0x0000007F, 0x0000007F}),
                        64)});

  // RM0367 (STM32L0x3) "Option bytes" in the flash chapter (option byte
  // organization table): 32-bit words
  // of a 16-bit value and its complement from 0x1FF80000: RDP with WPRMOD,
  // USER, then WRPROT1 and WRPROT2 a half at a time (a set bit protects).
  all.push_back({"STM32L072/L073", "RM0367, option byte organization", 32, {"RDP", 0xAA, true},
                 {{"RDP", 0, 0, 8, H},
                  {"WPRMOD", 1, 0, 1, D},
                  {"BOR_LEV", 4, 0, 4, D},
                  {"WDG_SW", 4, 4, 1, D},
                  {"nRST_STOP", 4, 5, 1, D},
                  {"nRST_STDBY", 4, 6, 1, D},
                  {"BFB2", 4, 7, 1, D},
                  {"nBOOT1", 5, 7, 1, D},
                  {"WRPROT1[15:0]", 8, 0, 16, H},
                  {"WRPROT1[31:16]", 12, 0, 16, H},
                  {"WRPROT2[15:0]", 16, 0, 16, H}},
                 Pairs(0, 32, 2), HalfPairs({0x00AA, 0x8070, 0, 0, 0, 0, 0, 0})});
  // RM0038 (STM32L1) "Option bytes" in the flash chapter: the L0's shape; a
  // category 3 part protects 64 sectors with WRPROT1 and WRPROT2.
  all.push_back({"STM32L151", "RM0038, option byte organization", 32, {"RDP", 0xAA, true},
                 {{"RDP", 0, 0, 8, H},
                  {"BOR_LEV", 4, 0, 4, D},
                  {"IWDG_SW", 4, 4, 1, D},
                  {"nRST_STOP", 4, 5, 1, D},
                  {"nRST_STDBY", 4, 6, 1, D},
                  {"WRPROT1[15:0]", 8, 0, 16, H},
                  {"WRPROT1[31:16]", 12, 0, 16, H},
                  {"WRPROT2[15:0]", 16, 0, 16, H},
                  {"WRPROT2[31:16]", 20, 0, 16, H}},
                 Pairs(0, 32, 2), HalfPairs({0x00AA, 0x0070, 0, 0, 0, 0, 0, 0})});

  for (const Layout& l : all) {
    if (l.reset.size() != l.size) throw std::logic_error(std::string(l.part) + ": reset block of the wrong size");
    for (const Field& f : l.fields)
      if (f.offset + (f.shift + f.width + 7u) / 8 > l.size)
        throw std::logic_error(std::string(l.part) + ": " + f.name + " past the block");
  }
  return all;
}

std::uint64_t Bits(std::span<const std::uint8_t> block, std::uint16_t offset, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | block[offset + i];
  return v;
}

unsigned Span(const Field& f) { return (f.shift + f.width + 7u) / 8; }

std::uint32_t Max(const Field& f) { return f.width >= 32 ? 0xFFFFFFFFu : (1u << f.width) - 1; }

void Put(Block& block, std::uint16_t offset, const Field& f, std::uint32_t value) {
  const unsigned bytes = Span(f);
  const std::uint64_t mask = std::uint64_t{Max(f)} << f.shift;
  std::uint64_t v = Bits(block, offset, bytes);
  v = (v & ~mask) | (std::uint64_t{value} << f.shift & mask);
  for (unsigned i = 0; i < bytes; ++i) block[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string Hex(std::uint32_t v, unsigned width_bits) {
  char buf[16];
  const int digits = static_cast<int>((width_bits + 3) / 4);
  std::snprintf(buf, sizeof buf, "0x%0*X", std::max(digits, 2), v);
  return buf;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint32_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

const char* LevelText(Level level) {
  switch (level) {
    case Level::k0: return "level 0";
    case Level::k05: return "level 0.5";
    case Level::k1: return "level 1";
    case Level::k2: return "level 2";
  }
  return "level ?";
}

bool OptionBytesTargetName(std::string_view name) {
  constexpr std::string_view kName = "option byte";
  return name.size() >= kName.size() && SameName(name.substr(0, kName.size()), kName);
}

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> all = Make();
  return all;
}

const Layout* LayoutFor(std::string_view part) {
  for (const Layout& l : Layouts())
    if (part == l.part) return &l;
  return nullptr;
}

std::uint32_t Get(const Field& field, std::span<const std::uint8_t> block) {
  return static_cast<std::uint32_t>(Bits(block, field.offset, Span(field)) >> field.shift & Max(field));
}

void Set(const Field& field, Block& block, std::uint32_t value) {
  Put(block, field.offset, field, value);
  if (field.mirror) Put(block, *field.mirror, field, value);
}

void Complete(const Layout& layout, Block& block) {
  for (const Complement& c : layout.complements)
    for (unsigned i = 0; i < c.length; ++i) block[c.at + i] = static_cast<std::uint8_t>(~block[c.of + i]);
}

std::vector<std::string> BrokenComplements(const Layout& layout, std::span<const std::uint8_t> block) {
  std::vector<std::string> broken;
  for (const Complement& c : layout.complements)
    for (unsigned i = 0; i < c.length; ++i)
      if (block[c.at + i] != static_cast<std::uint8_t>(~block[c.of + i])) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "byte %u is not the complement of byte %u", c.at + i, c.of + i);
        broken.emplace_back(buf);
      }
  return broken;
}

std::vector<Value> Decode(const Layout& layout, std::span<const std::uint8_t> block) {
  std::vector<Value> values;
  for (const Field& f : layout.fields) values.push_back({&f, Get(f, block)});
  return values;
}

namespace {
Level LevelOf(const Protection& p, std::uint32_t rdp) {
  if (rdp == p.level0) return Level::k0;
  if (p.has_level2 && rdp == 0xCC) return Level::k2;
  if (p.has_level05 && rdp == 0x55) return Level::k05;
  return Level::k1;
}
}  // namespace

std::string Text(const Layout& layout, const Field& field, std::uint32_t value) {
  std::string text = field.shown == Shown::kHex ? Hex(value, field.width) : std::to_string(value);
  if (std::string_view(field.name) == layout.protection.field)
    text += std::string(" (") + LevelText(LevelOf(layout.protection, value)) + ")";
  return text;
}

Level ProtectionLevel(const Layout& layout, std::span<const std::uint8_t> block) {
  const Field* f = FindField(layout, layout.protection.field);
  return LevelOf(layout.protection, f ? Get(*f, block) : layout.protection.level0);
}

const Field* FindField(const Layout& layout, std::string_view name) {
  for (const Field& f : layout.fields)
    if (name == f.name) return &f;
  for (const Field& f : layout.fields)
    if (SameName(name, f.name)) return &f;
  return nullptr;
}

std::string FieldNames(const Layout& layout) {
  std::string names;
  for (const Field& f : layout.fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

ParsedChange ParseChange(const Layout& layout, std::string_view assignment) {
  ParsedChange r;
  const auto eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    r.error = "'" + std::string(assignment) + "' is not NAME=VALUE";
    return r;
  }
  const std::string_view name = assignment.substr(0, eq), text = assignment.substr(eq + 1);
  const Field* f = FindField(layout, name);
  if (!f) {
    r.error = std::string(layout.part) + " has no option field " + std::string(name) + "; its fields: " +
              FieldNames(layout);
    return r;
  }
  const auto value = Number(text);
  if (!value || *value > Max(*f)) {
    std::string valid = "0 to " + (f->shown == Shown::kHex ? Hex(Max(*f), f->width) : std::to_string(Max(*f)));
    const Protection& p = layout.protection;
    if (std::string_view(f->name) == p.field) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%02X", p.level0);
      valid = std::string(buf) + " (level 0)" + (p.has_level05 ? ", 0x55 (level 0.5)" : "") +
              (p.has_level2 ? ", 0xCC (level 2, permanent)" : "") + ", any other byte (level 1)";
    }
    r.error = std::string(f->name) + "=" + std::string(text) + ": not a value of " + f->name + "; valid: " + valid;
    return r;
  }
  r.change = Change{f, *value};
  return r;
}

Block Apply(const Layout& layout, std::span<const std::uint8_t> block, const std::vector<Change>& changes) {
  Block out(block.begin(), block.end());
  for (const Change& c : changes) Set(*c.field, out, c.value);
  Complete(layout, out);
  return out;
}

}  // namespace oskadi::ops::option_bytes
