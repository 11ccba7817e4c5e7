/*
 * Parses a DfuSe memory-layout string of the form "@name/zone/zone" into a name and a list of
 * sectors. A string that does not start with '@' is kept whole as the name, with no sectors and no
 * error. Reader walks the text after the first '/', ParseZone turns each zone into consecutive
 * sectors, and ParseMemoryLayout joins the zones on '/' and finally refuses overlapping ones. Any
 * error reports the offset reached in that text, and the sectors read so far are dropped.
 */
#include "dfuse/usb/layout.h"

#include <cctype>

namespace oskadi::dfuse::usb {
namespace {

// Reads a layout left to right; every method leaves `pos` past what it took.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Take(char c) {
    // At the end Peek gives '\0', so Take('\0') would otherwise succeed past the end.
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  // Decimal digits, leading zeros allowed; nullopt if none or above 2^32.
  std::optional<std::uint64_t> Decimal() {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) {
      // Checked after every digit, so a long run of digits stops before v can overflow 64 bits.
      v = v * 10 + static_cast<unsigned>(s_[pos_++] - '0');
      if (v > kAddressSpace) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return v;
  }
  std::optional<std::uint64_t> Hex() {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_++])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (v >= kAddressSpace) return std::nullopt;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return v;
  }
  std::size_t Pos() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' || s.back() == '\0'))
    s.remove_suffix(1);
  return s;
}

// The offset counts from just after the first '/', not from the start of the string.
std::string At(const Reader& r, const char* what) { return std::string(what) + " at offset " + std::to_string(r.Pos()); }

// ZONE := '0x' HEX ['/' GROUP {',' GROUP}]
std::string ParseZone(Reader& r, std::vector<Sector>& out) {
  if (!(r.Take('0') && (r.Take('x') || r.Take('X')))) return At(r, "zone address without 0x");
  const auto address = r.Hex();
  if (!address) return At(r, "bad or too large zone address");
  if (r.AtEnd()) return {};  // an address with no groups: an empty zone
  if (!r.Take('/')) return At(r, "expected '/' after zone address");
  std::uint64_t next = *address;
  for (;;) {
    // Also reached after a trailing ',' (as in "04*016Kg,"), which ends the zone without error.
    if (r.AtEnd()) return {};  // "0x08000000/" with nothing after it
    const auto count = r.Decimal();
    if (!count) return At(r, "bad sector count");
    if (!r.Take('*')) return At(r, "expected '*' after sector count");
    auto size = r.Decimal();
    if (!size) return At(r, "bad sector size");
    std::uint64_t unit = 1;
    switch (r.Peek()) {
      // 'B' or a space stands for bytes; unit stays 1.
      case 'B': case ' ': r.Take(r.Peek()); break;
      case 'K': r.Take('K'); unit = 1024; break;
      case 'M': r.Take('M'); unit = 1024 * 1024; break;
      default:
        // An access letter straight after the size also means bytes, e.g. "016g" is 16 bytes.
        if (r.Peek() < 'a' || r.Peek() > 'g') return At(r, "unknown size unit");
        break;  // no unit: bytes
    }
    const char letter = r.Peek();
    if (letter < 'a' || letter > 'g') return At(r, "missing or unknown access letter");
    r.Take(letter);
    // E.g. "04*016Kg" at 0x08000000 gives bytes 16384 and four sectors at 0x08000000, 0x08004000,
    // 0x08008000 and 0x0800C000, each with access 7 ('g' - 'a' + 1).
    const std::uint64_t bytes = *size * unit;
    if (bytes == 0) return At(r, "sector of size 0");
    // Checked before the group is appended, so a failing group adds no sector and each address and
    // size fits the DWORD casts below.
    if (bytes >= kAddressSpace || next + *count * bytes > kAddressSpace)
      return At(r, "zone runs past the 32-bit address space");
    if (out.size() + *count > kMaxLayoutSectors) return At(r, "too many sectors");
    for (std::uint64_t i = 0; i < *count; ++i) {
      out.push_back({static_cast<DWORD>(next), static_cast<DWORD>(bytes), static_cast<BYTE>(letter - 'a' + 1)});
      next += bytes;
    }
    if (r.Take(',')) continue;
    return {};  // '/' or end: the caller decides
  }
}

}  // namespace

LayoutParse ParseMemoryLayout(std::string_view text) {
  LayoutParse result;
  text = TrimRight(text);
  if (text.empty() || text.front() != '@') {
    result.layout.name = std::string(text);
    return result;
  }
  const auto slash = text.find('/');
  // The name is the text between '@' and the first '/', with trailing blanks cut: "@Internal Flash
  // /0x08000000/..." gives "Internal Flash".
  result.layout.name = std::string(TrimRight(text.substr(1, slash == std::string_view::npos ? text.npos : slash - 1)));
  if (slash == std::string_view::npos) return result;  // "@Flash": a name and no zones

  Reader r(text.substr(slash + 1));
  std::vector<Sector> sectors;
  while (!r.AtEnd()) {
    if (auto error = ParseZone(r, sectors); !error.empty()) {
      result.error = std::move(error);
      return result;
    }
    // After a zone the only valid character is the '/' that starts the next zone.
    if (!r.AtEnd() && !r.Take('/')) {
      result.error = At(r, "expected ',' or '/'");
      return result;
    }
  }
  // Zones that overlap would make "the sector at this address" ambiguous.
  if (!CheckRangesOf(sectors).Ok()) {
    result.error = "zones overlap";
    return result;
  }
  result.layout.sectors = std::move(sectors);
  return result;
}

const Sector* FindSector(const MemoryLayout& layout, std::uint64_t address) {
  return dfuse::FindSector(layout.sectors, address);
}

}  // namespace oskadi::dfuse::usb
