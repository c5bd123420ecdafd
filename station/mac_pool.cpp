#include "station/mac_pool.h"

#include <cstdio>
#include <sstream>

#include "base/files.h"
#include "link/parameters.h"

namespace station {
namespace {

using base::FileDescriptor;
using base::FileShare;
using base::NewFileReaders;
using base::OpenForReading;
using base::SystemReason;

// A pool file is two short lines; anything much longer is not one.
constexpr std::size_t kMostPoolBytes = 4096;

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// The range in the pool file `fd` that still holds a MAC.
base::Result<MacRange> RangeOf(int fd) {
  const base::Result<std::string> text = base::ReadSmallFile(fd, kMostPoolBytes);
  if (!text) return base::Error{text.error().kind, "the MAC pool " + text.error().text};
  const std::optional<MacRange> range = ParseMacRange(*text);
  if (!range) {
    return base::Error{base::ErrorKind::bad_value,
                       "the MAC pool is not two lines \"next 0x...\" and \"last 0x...\""};
  }
  if (range->next > range->last) {
    return base::Error{base::ErrorKind::resources,
                       "the MAC pool is used up (next " + MacNumberText(range->next) +
                           " is past last " + MacNumberText(range->last) + ")"};
  }
  return *range;
}

base::Error Unopened(const char* what) { return {base::ErrorKind::io, SystemReason(what)}; }

}  // namespace

std::optional<MacRange> ParseMacRange(std::string_view text) {
  std::optional<std::uint64_t> next, last;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    line = Trimmed(line);
    if (line.empty()) continue;
    const auto blank = line.find_first_of(" \t");
    if (blank == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, blank);
    const auto value = devlink::ParseNumberText(line.substr(blank), 64);
    if (!value || *value >= kMacLimit) return std::nullopt;
    std::optional<std::uint64_t>& slot = key == "next" ? next : last;
    if ((key != "next" && key != "last") || slot) return std::nullopt;
    slot = value;
  }
  if (!next || !last) return std::nullopt;
  return MacRange{*next, *last};
}

std::string MacNumberText(std::uint64_t mac) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%012llX", static_cast<unsigned long long>(mac));
  return text;
}

std::string MacRangeText(const MacRange& range) {
  return "next " + MacNumberText(range.next) + "\nlast " + MacNumberText(range.last) + "\n";
}

base::Status MacPool::Usable() const {
  // The pool is only ever replaced whole, so a read without the lock sees
  // one state or the other.
  const FileDescriptor file = OpenForReading(path_, FileShare::any).file;
  if (!file.IsOpen()) return Unopened("the MAC pool cannot be opened");
  if (const base::Result<MacRange> range = RangeOf(file.Get()); !range) return range.error();
  return {};
}

base::Result<std::uint64_t> MacPool::Take() {
  // Stations take turns on the pool, each waiting for its turn.
  const FileDescriptor turn = base::TakeTurn(path_);
  if (!turn.IsOpen()) return Unopened("the MAC pool cannot be opened and locked");
  FileDescriptor file = OpenForReading(path_, FileShare::any).file;
  if (!file.IsOpen()) return Unopened("the MAC pool cannot be opened");
  const base::Result<MacRange> range = RangeOf(file.Get());
  if (!range) return range.error();
  // The new pool gets the old one's access, as set by whoever made it.
  const base::Status replaced = base::ReplaceFile(
      path_, MacRangeText({range->next + 1, range->last}), NewFileReaders::owner, &file);
  if (!replaced) return base::Error{replaced.error().kind, "the MAC pool " + replaced.error().text};
  return range->next;
}

}  // namespace station
