/*
 * Converts the adapter's parameters between raw values and operator text, keeping no state between
 * calls. Index bytes become list texts, and a bad index yields an error text. Typed numbers and
 * MAC addresses are parsed into a 64-bit value, or into an empty optional when malformed. The byte
 * helpers then split such values most significant byte first, and the service block joins two of
 * those splits.
 */
#include "link/parameters.h"

#include <algorithm>

#include "link/frames.h"

namespace devlink {

std::string ListText(std::uint8_t index, std::span<const char* const> list, int count) {
  // Both bounds matter: `count` may be smaller than the list, so an M-Bus baud index of 8 gives
  // "Error" although the shared list holds "57600" there, and the list size keeps the access
  // inside the array.
  return index < count && index < list.size() ? list[index] : kOutOfList;
}

std::array<std::string, 4> SettingsTexts(const SettingsBlock& block) {
  return {ListText(block.usbBaud, kBaudRates, kUsbBaudCount),
          ListText(block.usbParity, kParities, kParities.size()),
          ListText(block.mbusBaud, kBaudRates, kMBusBaudCount),
          ListText(block.mbusParity, kParities, kParities.size())};
}

std::optional<std::uint64_t> ParseNumberText(std::string_view text, int bits) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return std::nullopt;  // no digits

  // Largest magnitude allowed: every pattern for hexadecimal texts, the
  // signed range for decimal ones.
  const std::uint64_t widthMask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // A negative decimal may reach one further than a positive one: with 32 bits, 2147483648 after
  // "-" but 2147483647 without it.
  const std::uint64_t limit =
      hex ? widthMask : (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  const std::uint64_t base = hex ? 16 : 10;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigitValue(text[i], true)
                          : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    // Tests magnitude * base + digit <= limit rearranged, so that nothing can wrap around. With
    // 32-bit hex, a ninth significant digit finds magnitude at 0x10000000 or more, above
    // 0x0FFFFFFF, and is refused; leading zeros pass.
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<std::uint64_t>(digit);
  }
  // The negation is done in 64 bits, so the mask must cut it to width: "-1" with 32 bits becomes
  // 0xFFFFFFFF.
  const std::uint64_t value = negative ? ~magnitude + 1 : magnitude;
  return value & widthMask;
}

std::optional<std::uint64_t> ParseMacText(std::string_view text) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 48;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string_view digits = prefixed ? text.substr(2) : text;
  // MacText's own form: "0x 02 AB ...".
  if (prefixed && digits.starts_with(' ')) digits.remove_prefix(1);
  const std::size_t separator = digits.find_first_of(":- ");
  if (separator == std::string_view::npos) {
    // Unprefixed, only the full twelve digits: a shorter text is as
    // likely a serial number.
    if (!prefixed && digits.size() != 12) return std::nullopt;
    const auto value = ParseNumberText(std::string("0x") + std::string(digits), 64);
    // The parse accepts up to 64 bits, so values of 2^48 and above are refused here.
    if (!value || *value >= kLimit) return std::nullopt;
    return value;
  }
  // The first separator found is the one that counts: in "02:AB-00" the "-" stays inside a group
  // and the text is refused.
  const char between = digits[separator];
  std::uint64_t mac = 0;
  int groups = 0;
  std::size_t at = 0;
  for (;;) {
    // The last group has no separator after it, so min turns npos into the end of the text. A
    // trailing separator leaves one empty group, which is refused below.
    const std::size_t end = std::min(digits.find(between, at), digits.size());
    const std::string_view group = digits.substr(at, end - at);
    if (group.empty() || group.size() > 2 || ++groups > 6) return std::nullopt;
    std::uint64_t byte = 0;
    for (char c : group) {
      const int digit = HexDigitValue(c, true);
      if (digit < 0) return std::nullopt;
      byte = (byte << 4) | static_cast<std::uint64_t>(digit);
    }
    mac = (mac << 8) | byte;
    if (end == digits.size()) break;
    at = end + 1;
  }
  if (groups != 6) return std::nullopt;
  return mac;
}

std::string ProtectionText(std::uint32_t word) { return HexField(word, 8); }

std::string MacText(std::span<const std::uint8_t, 6> mac) {
  std::string text = "0x";
  for (std::uint8_t b : mac) text += " " + HexField(b, 2);
  return text;
}

std::array<std::uint8_t, 4> ProtectionBytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

std::array<std::uint8_t, 6> MacBytes(std::uint64_t mac) {
  std::array<std::uint8_t, 6> bytes{};
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(mac >> (8 * (5 - i)));
  return bytes;
}

std::uint64_t MacNumber(std::span<const std::uint8_t, 6> bytes) {
  std::uint64_t mac = 0;
  for (std::uint8_t byte : bytes) mac = (mac << 8) | byte;
  return mac;
}

std::array<std::uint8_t, 10> ServiceBytes(std::uint32_t word, std::uint64_t mac) {
  const auto wordBytes = ProtectionBytes(word);
  const auto macBytes = MacBytes(mac);
  std::array<std::uint8_t, 10> bytes{};
  // The inner copy returns the position after the word's four bytes, where the MAC's six begin.
  std::copy(macBytes.begin(), macBytes.end(),
            std::copy(wordBytes.begin(), wordBytes.end(), bytes.begin()));
  return bytes;
}

}  // namespace devlink
