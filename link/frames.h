// The boot loader's line protocol as pure functions over text and bytes:
// request frames, the XOR checksum, data replies, acknowledgements and the
// boot banner. No I/O here, so every rule is tested directly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace devlink {

enum Command : std::uint8_t {
  cmdWrite = 0x02,
  cmdRead = 0x03,
  cmdWriteService = 0x0B,
  cmdBootVersion = 0x50,
};

inline constexpr int kBlockSize = 128;
inline constexpr std::uint32_t kAddressLimit = 0x1000000;  // addresses are 24 bits
inline constexpr int kReadRequestLength = 15;
inline constexpr int kDataReplyLength = 2 * kBlockSize + 2;  // 256 digits and the checksum
inline constexpr char kBootBanner[] = "MBUS BOOT VER";
// The most that a receiver reads of one reply; more stays unjudged.
inline constexpr std::size_t kAcknowledgementBuffer = 259;
inline constexpr std::size_t kDataReplyBuffer = 321;

// `value` as exactly `width` upper-case hexadecimal digits (low digits kept).
std::string HexField(std::uint64_t value, int width);

// XOR of the bytes, starting from 0.
std::uint8_t Checksum(std::span<const std::uint8_t> bytes);

// Value of one hexadecimal digit; upper-case only unless `anyCase`; -1 for
// any other character.
int HexDigitValue(char c, bool anyCase);

// "uu aaaaaa cc llll" and a carriage return: a read request or the boot
// version query. Empty when the address does not fit 24 bits or the length
// is above 128: such a frame is never sent.
std::optional<std::string> RequestFrame(std::uint8_t unit, std::uint32_t address,
                                        std::uint8_t command, std::uint32_t length);

// A write request: the fields, two digits per data byte, their checksum and
// a carriage return (2 * data.size() + 17 characters). Empty when the
// address does not fit or more than 128 bytes are given.
std::optional<std::string> WriteFrame(std::uint8_t unit, std::uint32_t address,
                                      std::uint8_t command,
                                      std::span<const std::uint8_t> data);

struct DataReply {
  bool good = false;                        // checksum present and matching
  std::array<std::uint8_t, kBlockSize> bytes{};
  int count = 0;                            // bytes decoded (at most 128)
};

// Decodes the characters read for a data reply: upper-case digits before
// the last two characters pair up into bytes, anything else is skipped;
// the last two are the checksum in either case. Digits beyond 128 bytes are
// ignored.
DataReply DecodeDataReply(std::string_view received);

// "O.K." behind any three characters (line ends among them). The late line
// end of the reply before may still stand in front: "O.K." also counts at
// 3 + k when the first k characters are carriage returns or line feeds.
bool IsAcknowledgement(std::string_view received);

// Carriage returns and line feeds at the start of what a receiver gathered:
// the late end of the reply before, or the start of this one.
std::size_t StaleLineEnds(std::string_view received);

// True when `received` holds a whole reply, so it may be judged before the
// line goes quiet. An acknowledgement: once "O.K." stands in its place, or
// once 7 characters behind the leading line ends are followed by a line
// end (the place of "O.K." has passed). A data reply: once its 256 data
// digits and the two checksum characters have come. Otherwise only a quiet
// line says that a reply is whole.
bool AcknowledgementComplete(std::string_view received);
bool DataReplyComplete(std::string_view received);

// Where the acknowledgement's "O.K." ends in `received`, when it is one.
std::optional<std::size_t> AcknowledgementEnd(std::string_view received);

// The first line (up to a carriage return or line feed) begins with the
// boot banner, case included.
bool IsBootBanner(std::string_view received);

}  // namespace devlink
