// The ports a Linux station watches: /sys/class/tty, or the globs' paths.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include "link/serial_port.h"
#include "station/port_watch.h"

namespace station {

// Every scan reads the folder afresh: nothing to keep.
struct PortWatch::Listing {};

PortWatch::PortWatch(WatchRules rules) : rules_(std::move(rules)) {}
PortWatch::~PortWatch() = default;

std::optional<std::vector<PortWatch::Candidate>> PortWatch::Candidates() {
  std::vector<Candidate> entries;
  if (!rules_.globs.empty()) {
    for (const std::string& pattern : rules_.globs) {
      glob_t found{};
      if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
          struct stat link {
          }, target{};
          // A link whose target is gone is no port.
          if (::lstat(found.gl_pathv[i], &link) == 0 && ::stat(found.gl_pathv[i], &target) == 0) {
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
    const auto classEntry = rules_.sysClassTty / target.filename();
    if (!error && std::filesystem::exists(classEntry, error)) {
      if (auto info = devlink::ExaminePort(classEntry)) port.info = std::move(*info);
    }
    return true;
  }
  auto info = devlink::ExaminePort(rules_.sysClassTty / entry);
  if (!info || info->usbVendorId.empty() || !Matches(*info)) return false;
  port.path = devlink::PortPath(info->name);
  port.info = std::move(*info);
  return true;
}

}  // namespace station
