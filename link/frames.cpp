/*
 * Turns request fields into fixed-width hexadecimal text and judges the characters that come back,
 * with no state kept between calls. Both frame builders check their limits before they share one
 * field layout. For replies, the completeness tests work on whatever has been gathered so far, and
 * the acknowledgement functions rest on one count of leading line ends, so they agree on where
 * "O.K." may stand.
 */
#include "link/frames.h"

#include <algorithm>
#include <cstring>

namespace devlink {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
// A positive acknowledgement: "O.K." behind any three characters.
constexpr std::string_view kOk = "O.K.";
constexpr std::size_t kOkAt = 3;

void AppendHex(std::string& out, std::uint64_t value, int width) {
  // Highest digit first: width 4 shifts by 12, 8, 4 and 0, so 128 becomes 0080.
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
    out.push_back(kDigits[(value >> shift) & 0xF]);
  }
}

std::string Fields(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                   std::uint32_t length) {
  std::string frame;
  AppendHex(frame, unit, 2);
  AppendHex(frame, address, 6);
  AppendHex(frame, command, 2);
  AppendHex(frame, length, 4);
  return frame;
}

}  // namespace

std::string HexField(std::uint64_t value, int width) {
  std::string out;
  AppendHex(out, value, width);
  return out;
}

std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

int HexDigitValue(char c, bool anyCase) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (anyCase && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> RequestFrame(std::uint8_t unit, std::uint32_t address,
                                        std::uint8_t command, std::uint32_t length) {
  // AppendHex drops high digits, so without this check address 0x1000000 would go out as 000000.
  if (address >= kAddressLimit || length > kBlockSize) return std::nullopt;
  return Fields(unit, address, command, length) + '\r';
}

std::optional<std::string> WriteFrame(std::uint8_t unit, std::uint32_t address,
                                      std::uint8_t command,
                                      std::span<const std::uint8_t> data) {
  if (address >= kAddressLimit || data.size() > kBlockSize) return std::nullopt;
  std::string frame = Fields(unit, address, command, static_cast<std::uint32_t>(data.size()));
  for (std::uint8_t b : data) AppendHex(frame, b, 2);
  AppendHex(frame, Checksum(data), 2);
  frame.push_back('\r');
  return frame;
}

DataReply DecodeDataReply(std::string_view received) {
  DataReply reply;
  if (received.size() < 2) return reply;
  const std::string_view body = received.substr(0, received.size() - 2);
  std::uint8_t x = 0;
  int digits = 0;
  for (char c : body) {
    const int v = HexDigitValue(c, false);
    if (v < 0) continue;
    if (reply.count == kBlockSize) break;  // surplus digits are ignored
    std::uint8_t& byte = reply.bytes[reply.count];
    // '4' then 'F' gives 0x40, then 0x4F. A last digit without a partner enters neither count nor
    // x.
    if (digits % 2 == 0) {
      byte = static_cast<std::uint8_t>(v << 4);
    } else {
      byte = static_cast<std::uint8_t>(byte + v);
      x ^= byte;
      ++reply.count;
    }
    ++digits;
  }
  const int high = HexDigitValue(received[received.size() - 2], true);
  const int low = HexDigitValue(received[received.size() - 1], true);
  // A match says nothing about length: "00" alone is good with a count of 0.
  reply.good = high >= 0 && low >= 0 && ((high << 4) | low) == x;
  return reply;
}

std::optional<std::size_t> AcknowledgementEnd(std::string_view received) {
  const std::size_t stale = StaleLineEnds(received);
  // Smaller k are tried too, as leading line ends may belong to the three characters themselves.
  // With two of them before "abcO.K.", k = 2 finds it at 5 and returns 9. The size test keeps
  // substr in range.
  for (std::size_t k = 0; k <= stale && kOkAt + k + kOk.size() <= received.size(); ++k) {
    if (received.substr(kOkAt + k, kOk.size()) == kOk) return kOkAt + k + kOk.size();
  }
  return std::nullopt;
}

bool IsAcknowledgement(std::string_view received) {
  return AcknowledgementEnd(received).has_value();
}

std::size_t StaleLineEnds(std::string_view received) {
  // Empty text or nothing but line ends gives npos, which min turns into the full length.
  return std::min(received.find_first_not_of("\r\n"), received.size());
}

bool AcknowledgementComplete(std::string_view received) {
  // Past "O.K."'s last possible place a line end ends the reply: no more
  // can make it positive.
  return IsAcknowledgement(received) ||
         received.find_first_of("\r\n", StaleLineEnds(received) + kOkAt + kOk.size()) !=
             std::string_view::npos;
}

bool DataReplyComplete(std::string_view received) {
  int digits = 0;
  std::size_t i = 0;
  // Counts by the decoder's rule, upper case only and the rest skipped, so i stops just past the
  // 256th digit.
  while (i < received.size() && digits < 2 * kBlockSize) {
    if (HexDigitValue(received[i++], false) >= 0) ++digits;
  }
  // The checksum's two characters follow the data digits.
  return digits == 2 * kBlockSize && received.size() - i >= 2;
}

bool IsBootBanner(std::string_view received) {
  // Without a line end this is npos, and substr takes the whole text.
  const std::size_t end = received.find_first_of("\r\n");
  const std::string_view line = received.substr(0, end);
  return line.starts_with(kBootBanner);
}

}  // namespace devlink
