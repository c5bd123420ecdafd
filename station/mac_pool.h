// The range of MAC addresses a company owns, kept in a small text file that
// hands them out one at a time, each once, to every station that shares it:
//   next 0x001122330000
//   last 0x0011223300FF
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace station {

// MAC addresses are 48 bits: every one is below this.
inline constexpr std::uint64_t kMacLimit = std::uint64_t{1} << 48;

struct MacRange {
  std::uint64_t next = 0;  // the next address to give
  std::uint64_t last = 0;  // the last address of the range
};

// The pool file's text: a "next" and a "last" line in either order, each a
// number text (decimal, or hexadecimal after $, 0x or x) below 2^48, blanks
// around allowed. Empty on anything else.
std::optional<MacRange> ParseMacRange(std::string_view text);
std::string MacRangeText(const MacRange& range);
// "0x001122330000".
std::string MacNumberText(std::uint64_t mac);

class MacPool {
 public:
  explicit MacPool(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& Path() const { return path_; }

  // Whether the pool can give a MAC now; why not (unreadable, malformed,
  // used up).
  base::Status Usable() const;

  // Takes the next MAC. In this station's turn on the file (an exclusive
  // lock), the advanced pool is written to a new file beside it, flushed
  // and moved over the pool durably, all before the MAC is returned: after
  // a crash or a power cut the file shows either the old or the new range,
  // and never a MAC that went out.
  base::Result<std::uint64_t> Take();

 private:
  std::filesystem::path path_;
};

}  // namespace station
