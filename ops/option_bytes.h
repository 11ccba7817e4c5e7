#pragma once
// The option bytes of the families the layer knows, as the ROM bootloader's
// "Option Bytes" target shows them: where each field sits in the block, which
// bytes are the complements of others, and the block a part leaves the
// factory with. Pure data and arithmetic: no device, no USB; the simulated
// device keeps its option bytes with the same tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oskadi::ops::option_bytes {

using Block = std::vector<std::uint8_t>;

// How a value is written: bit fields in decimal, bytes and wider masks and
// addresses in 0x hex.
enum class Shown : std::uint8_t { kDecimal, kHex };

// Bits [shift, shift + width) of the little-endian number starting at byte
// `offset`. `mirror`: another place the same bits are written to (a register
// block's programming copy beside the current one), read from `offset` only.
struct Field {
  const char* name;
  std::uint16_t offset;
  std::uint8_t shift;
  std::uint8_t width;
  Shown shown;
  std::optional<std::uint16_t> mirror{};
};

// Bytes [at, at + length) hold the bitwise complement of [of, of + length).
struct Complement {
  std::uint16_t of;
  std::uint16_t at;
  std::uint8_t length;
};

// The read protection byte and the values the family gives a meaning.
struct Protection {
  const char* field;            // "RDP", "SPC", "FAP"
  std::uint8_t level0;          // 0xAA, or 0xA5 on the F1-style parts
  bool has_level2;              // 0xCC: permanent
  bool has_level05 = false;     // 0x55 (STM32U5 with TrustZone)
};

enum class Level { k0, k05, k1, k2 };
const char* LevelText(Level level);  // "level 0", "level 0.5", ...

struct Layout {
  const char* part;    // as the family table names it ("STM32F405/F407")
  const char* source;  // the manual and section the table is taken from
  std::size_t size;    // bytes of the target
  Protection protection;
  std::vector<Field> fields;
  std::vector<Complement> complements;
  Block reset;                     // the factory's block
  bool resets_after_write = true;  // the part applies a written block with a reset
};

// Whether an alternate setting's name is the one ROM bootloaders give their
// option bytes ("Option Bytes", Artery's "Option Byte"), in any case.
bool OptionBytesTargetName(std::string_view name);

// Every layout, and the one of a part (null for a part without a table).
const std::vector<Layout>& Layouts();
const Layout* LayoutFor(std::string_view part);

struct Value {
  const Field* field;
  std::uint32_t value;
};

std::uint32_t Get(const Field& field, std::span<const std::uint8_t> block);
// Writes `value` (which must fit the field) at the field and its mirror.
void Set(const Field& field, Block& block, std::uint32_t value);
// The complements written anew from the bytes they complement.
void Complete(const Layout& layout, Block& block);
// The complements that do not hold, as "nRDP" style words for a note.
std::vector<std::string> BrokenComplements(const Layout& layout, std::span<const std::uint8_t> block);

std::vector<Value> Decode(const Layout& layout, std::span<const std::uint8_t> block);
// "0xAA (level 0)", "3", "0xFFF".
std::string Text(const Layout& layout, const Field& field, std::uint32_t value);
Level ProtectionLevel(const Layout& layout, std::span<const std::uint8_t> block);
const Field* FindField(const Layout& layout, std::string_view name);  // exact name, or the same ignoring case

// A NAME=VALUE of the command line, checked against the layout; `error` says
// what is wrong and lists what the family has.
struct Change {
  const Field* field = nullptr;
  std::uint32_t value = 0;
};
struct ParsedChange {
  std::optional<Change> change;
  std::string error;
};
ParsedChange ParseChange(const Layout& layout, std::string_view assignment);
// The names, comma-separated, for an error.
std::string FieldNames(const Layout& layout);

// The block as read with only the changed fields different, complements
// recomputed; reserved bytes and bits stay as they were.
Block Apply(const Layout& layout, std::span<const std::uint8_t> block, const std::vector<Change>& changes);

}  // namespace oskadi::ops::option_bytes
