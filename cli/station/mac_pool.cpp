#include "cli/station/mac_pool.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "link/files.h"
#include "link/parameters.h"

namespace cli {
namespace {

using devlink::CreateNewFile;
using devlink::FileDescriptor;
using devlink::FileShare;
using devlink::FlushFolderOf;
using devlink::NewFileReaders;
using devlink::OpenForReading;
using devlink::SystemReason;
using devlink::WriteAll;

// A pool file is two short lines; anything much longer is not one.
constexpr std::size_t kMostPoolBytes = 4096;
// Another station may rename a new pool in while this one waits for the
// lock; it then locks the new file. Bounded, as every wait here is.
constexpr int kLockAttempts = 100;

std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// Up to kMostPoolBytes + 1 bytes of `fd`; empty on a read error.
std::optional<std::string> ReadText(int fd) {
  std::string text(kMostPoolBytes + 1, '\0');
  const long got = devlink::ReadUpTo(fd, text.data(), text.size());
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

// Replaces `path` by a file holding `text`, durably: written beside it,
// flushed, renamed over it, the folder flushed. Empty, or the problem.
std::string ReplaceDurably(const std::filesystem::path& path, const std::string& text,
                           mode_t mode) {
  // Only the lock holder writes it, so one fixed name serves; one left by a
  // crash is removed first.
  const std::filesystem::path fresh = path.string() + ".new";
  std::error_code ignored;
  std::filesystem::remove(fresh, ignored);
  FileDescriptor file = CreateNewFile(fresh, NewFileReaders::owner).file;
  if (!file.IsOpen()) return SystemReason("the MAC pool cannot be written");
  // The pool's own mode, which the umask would have narrowed at the create.
  if (::fchmod(file.Get(), mode) != 0 || !WriteAll(file.Get(), text) || ::fsync(file.Get()) != 0 ||
      !file.Close()) {
    return SystemReason("the MAC pool cannot be written");
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    return SystemReason("the MAC pool cannot be replaced");
  }
  if (!FlushFolderOf(path)) return SystemReason("the MAC pool's folder cannot be flushed");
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
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Stations take turns on the pool by waiting for its lock, below.
    const FileDescriptor file = OpenForReading(path_, FileShare::any).file;
    if (!file.IsOpen()) return {std::nullopt, SystemReason("the MAC pool cannot be opened")};
    int locked;
    while ((locked = ::flock(file.Get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) return {std::nullopt, SystemReason("the MAC pool cannot be locked")};
    struct stat held {
    }, named{};
    if (::fstat(file.Get(), &held) != 0) return {std::nullopt, SystemReason("the MAC pool")};
    // Replaced by another station while this one waited: lock the new one.
    if (::stat(path_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      continue;
    }
    std::string problem;
    const std::optional<MacRange> range = RangeOf(ReadText(file.Get()), problem);
    if (!range) return {std::nullopt, problem};
    problem =
        ReplaceDurably(path_, MacRangeText({range->next + 1, range->last}), held.st_mode & 07777);
    if (!problem.empty()) return {std::nullopt, problem};
    return {range->next, {}};
  }
  return {std::nullopt, "the MAC pool kept being replaced while this station waited for it"};
}

}  // namespace cli
