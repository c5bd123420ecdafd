/*
 * Finds newly plugged ports by comparing each scan's listing with the one before. Scan takes the
 * entries from Candidates, carries over those whose name, device and inode are unchanged, and has
 * Examine judge the others once. What it learned stays in present_ until the entry disappears, so
 * a port is handed out once per appearance. Time comes only from the caller's `now`.
 */
#include "cli/station/port_watch.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "link/serial_port.h"

namespace cli {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::vector<PortWatch::Candidate> PortWatch::Candidates() const {
  std::vector<Candidate> entries;
  if (!rules_.globs.empty()) {
    for (const std::string& pattern : rules_.globs) {
      glob_t found{};
      // Unsorted matches will do, since Scan keys them by name and sorts what it returns. A
      // pattern without matches adds nothing.
      if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
          struct stat link {
          }, target{};
          // A link whose target is gone is no port.
          if (::lstat(found.gl_pathv[i], &link) == 0 && ::stat(found.gl_pathv[i], &target) == 0) {
            // The identity is the link's own, not its target's, so a link that was removed and
            // made again counts as a new port.
            entries.push_back({found.gl_pathv[i], link.st_dev, link.st_ino});
          }
        }
      }
      ::globfree(&found);
    }
    return entries;
  }
  // The folder's own listing tells who each entry is: no call per entry.
  DIR* folder = ::opendir(rules_.sysClassTty.c_str());
  if (folder == nullptr) return entries;
  while (const dirent* item = ::readdir(folder)) {
    if (item->d_name[0] != '.') {
      // All names come from one folder, so the inode alone tells a re-created entry and the device
      // stays 0.
      entries.push_back({item->d_name, 0, item->d_ino});
    }
  }
  ::closedir(folder);
  return entries;
}

bool PortWatch::Examine(const std::string& entry, PluggedPort& port) const {
  std::error_code error;
  if (!rules_.globs.empty()) {
    port.path = entry;
    // A device node behind the path may have USB details to show.
    const auto target = std::filesystem::canonical(entry, error);
    // A link to /dev/ttyUSB0, for example, leads to /sys/class/tty/ttyUSB0. If the path could not
    // be resolved, target is empty and the check of error below skips the lookup.
    const auto classEntry = rules_.sysClassTty / target.filename();
    if (!error && std::filesystem::exists(classEntry, error)) {
      if (auto info = devlink::ExaminePort(classEntry)) port.info = std::move(*info);
    }
    return true;
  }
  auto info = devlink::ExaminePort(rules_.sysClassTty / entry);
  // Without a USB vendor it is a built-in or virtual terminal, which is handed out only when a
  // glob names it.
  if (!info || info->usbVendorId.empty()) return false;
  // The rules hold lower-case pairs, so 1A2B:00FF must become 1a2b:00ff to match.
  const std::string pair = Lower(info->usbVendorId + ":" + info->usbProductId);
  if (!rules_.matches.empty() &&
      std::find(rules_.matches.begin(), rules_.matches.end(), pair) == rules_.matches.end()) {
    return false;
  }
  port.path = devlink::PortPath(info->name);
  port.info = std::move(*info);
  return true;
}

std::vector<PluggedPort> PortWatch::Scan(std::chrono::steady_clock::time_point now) {
  std::map<std::string, Entry> present;
  for (Candidate& candidate : Candidates()) {
    const auto known = present_.find(candidate.name);
    if (known != present_.end() && known->second.device == candidate.device &&
        known->second.inode == candidate.inode) {
      // Moving the whole node keeps since and handedOut, so the settling time runs on and nothing
      // is handed out twice.
      present.insert(present_.extract(known));
      continue;
    }
    Entry entry;
    entry.device = candidate.device;
    entry.inode = candidate.inode;
    entry.since = now;
    entry.wanted = Examine(candidate.name, entry.port);
    // When two globs match one path, the second emplace does nothing and the first entry stays.
    present.emplace(std::move(candidate.name), std::move(entry));
  }
  // Entries not carried over are dropped here; if one returns, it settles and is examined afresh.
  present_ = std::move(present);

  std::vector<PluggedPort> ready;
  for (auto& [name, entry] : present_) {
    // With scans 200 ms apart, a port first seen at 0 is passed over at 200 and handed out at 400.
    if (entry.wanted && !entry.handedOut && now - entry.since >= kSettleTime) {
      entry.handedOut = true;
      ready.push_back(entry.port);
    }
  }
  std::sort(ready.begin(), ready.end(), [](const PluggedPort& a, const PluggedPort& b) {
    return devlink::PortNameLess(a.path, b.path);
  });
  return ready;
}

}  // namespace cli
