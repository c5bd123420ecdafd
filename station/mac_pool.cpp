#include "station/mac_pool.h"

#include <cstdio>
#include <sstream>

#include "base/files.h"
#include "link/parameters.h"

namespace station {
namespace {

using base::CreateNewFile;
using base::FileDescriptor;
using base::FileShare;
using base::NewFileReaders;
using base::OpenForReading;
using base::SystemReason;
using base::WriteAll;

// A pool file is two short lines; anything much longer is not one.
constexpr std::size_t kMostPoolBytes = 4096;

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// Up to kMostPoolBytes + 1 bytes of `fd`; empty on a read error.
std::optional<std::string> ReadText(int fd) {
  std::string text(kMostPoolBytes + 1, '\0');
  const long got = base::ReadUpTo(fd, text.data(), text.size());
  if (got < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// The range in the file's text, or the problem with it.
std::optional<MacRange> RangeOf(const std::optional<std::string>& text, std::string& problem) {
  if (!text) {
    problem = SystemReason("the MAC pool cannot be read");
    return std::nullopt;
  }
  const std::optional<MacRange> range = ParseMacRange(*text);
  if (!range) {
    problem = "the MAC pool is not two lines \"next 0x...\" and \"last 0x...\"";
  } else if (range->next > range->last) {
    problem = "the MAC pool is used up (next " + MacNumberText(range->next) + " is past last " +
              MacNumberText(range->last) + ")";
  } else {
    return range;
  }
  return std::nullopt;
}

// Replaces the pool `old`, open at `path`, by a file holding `text`,
// durably: written beside it, flushed, moved over it. `old` is closed
// before the move (Windows replaces no file held open). Empty, or the
// problem.
std::string ReplaceDurably(const std::filesystem::path& path, FileDescriptor& old,
                           const std::string& text) {
  // Only the turn's holder writes it, so one fixed name serves; one left by
  // a crash is removed first.
  const std::filesystem::path fresh = path.string() + ".new";
  std::error_code ignored;
  std::filesystem::remove(fresh, ignored);
  FileDescriptor file = CreateNewFile(fresh, NewFileReaders::owner).file;
  if (!file.IsOpen()) return SystemReason("the MAC pool cannot be written");
  if (!base::CopyAccess(old.Get(), file.Get()) || !WriteAll(file.Get(), text) ||
      !base::FlushToDisk(file.Get()) || !file.Close()) {
    return SystemReason("the MAC pool cannot be written");
  }
  old.Close();
  if (!base::MoveOver(fresh, path)) return SystemReason("the MAC pool cannot be replaced");
  return {};
}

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

std::string MacPool::Problem() const {
  // The pool is only ever replaced whole, so a read without the lock sees
  // one state or the other.
  const FileDescriptor file = OpenForReading(path_, FileShare::any).file;
  std::string problem;
  if (!file.IsOpen()) return SystemReason("the MAC pool cannot be opened");
  RangeOf(ReadText(file.Get()), problem);
  return problem;
}

MacTaken MacPool::Take() {
  // Stations take turns on the pool, each waiting for its turn.
  const FileDescriptor turn = base::TakeTurn(path_);
  if (!turn.IsOpen())
    return {std::nullopt, SystemReason("the MAC pool cannot be opened and locked")};
  FileDescriptor file = OpenForReading(path_, FileShare::any).file;
  if (!file.IsOpen()) return {std::nullopt, SystemReason("the MAC pool cannot be opened")};
  std::string problem;
  const std::optional<MacRange> range = RangeOf(ReadText(file.Get()), problem);
  if (!range) return {std::nullopt, problem};
  problem = ReplaceDurably(path_, file, MacRangeText({range->next + 1, range->last}));
  if (!problem.empty()) return {std::nullopt, problem};
  return {range->next, {}};
}

}  // namespace station
