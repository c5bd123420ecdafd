// The adapter's parameters as the operator sees them: the settings block's
// value lists, and the number texts and display formats of the service
// block. Pure functions, shared by the window and the command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace devlink {

// Index on the wire -> text. The USB side uses all ten baud rates, the
// M-Bus side the first eight.
inline constexpr std::array<const char*, 10> kBaudRates{
    "300", "600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
inline constexpr int kUsbBaudCount = 10;
inline constexpr int kMBusBaudCount = 8;
inline constexpr std::array<const char*, 3> kParities{"NONE", "EVEN", "ODD"};
inline constexpr int kDefaultBaudIndex = 5;  // 9600
inline constexpr char kOutOfList[] = "Error";

// What a failed parameter read shows.
inline constexpr char kReadDataError[] = "Error in Read Data!";
inline constexpr char kReadProtectionError[] = "Error in Read Protection!";

// The settings block's four bytes, in wire order.
struct SettingsBlock {
  std::uint8_t usbBaud, usbParity, mbusBaud, mbusParity;
  bool operator==(const SettingsBlock&) const = default;
};

// Text of a byte in the first `count` entries of `list`, "Error" outside.
std::string ListText(std::uint8_t index, std::span<const char* const> list, int count);

// The four texts of a settings block, in wire order.
std::array<std::string, 4> SettingsTexts(const SettingsBlock& block);

// Converts a number text: optional leading spaces, an optional sign, then
// decimal digits or a hexadecimal prefix ("$", "0x", "0X", "x", "X") and hex
// digits in either case, and nothing after. `bits` is 32 or 64: hexadecimal
// texts may have up to bits/4 significant digits, decimal ones must lie in
// the signed range. A "-" negates in two's complement. The result is the
// bit pattern; empty on a conversion error.
std::optional<std::uint64_t> ParseNumberText(std::string_view text, int bits);

// Protection word: eight upper-case hexadecimal digits.
std::string ProtectionText(std::uint32_t word);
// MAC address: "0x " and the six bytes as two digits each, single spaces.
std::string MacText(std::span<const std::uint8_t, 6> mac);

// Most significant byte first.
std::array<std::uint8_t, 4> ProtectionBytes(std::uint32_t word);
// The low 48 bits, most significant byte first.
std::array<std::uint8_t, 6> MacBytes(std::uint64_t mac);
// The MAC address those bytes hold, as MacBytes gave them.
std::uint64_t MacNumber(std::span<const std::uint8_t, 6> bytes);
// A MAC address as people write it: six groups of one or two hex digits
// between ':', '-' or ' ' ("02:AB:00:00:10:00", "0x 02 AB 00 00 10 00"),
// twelve hex digits ("02AB00001000"), or a hexadecimal number text with its
// prefix ("0x2AB00001000"). Empty for anything else, and for a number of
// more than 48 bits.
std::optional<std::uint64_t> ParseMacText(std::string_view text);
// The service block as one write: protection word, then MAC address.
std::array<std::uint8_t, 10> ServiceBytes(std::uint32_t word, std::uint64_t mac);

}  // namespace devlink
