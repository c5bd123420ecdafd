// The release a station took last of each project, in a small file beside
// its spool: an older release offered again later (replayed by whoever can
// write the database) is refused even after a restart, and the same one
// is taken again on a restart only as the very statement it took.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "signing/trust.h"

namespace station {

class AcceptedReleases {
 public:
  // The file beside `spool`: its name followed by ".accepted".
  explicit AcceptedReleases(const std::filesystem::path& spool);

  // Reads the file; a missing one has taken nothing yet. A file that
  // cannot be read is the system's error, one that cannot be understood a
  // bad value: taking it for empty would let an old release in.
  base::Status Load();
  // The release taken last of `project`; none before the first.
  std::optional<signing::TakenRelease> Taken(const std::string& project) const;
  // Records `release` as taken for `project`: the file written whole
  // under another name and moved over the old one, so a power cut leaves
  // the one or the other; nothing is taken when it cannot be written.
  base::Status Take(const std::string& project, const signing::TakenRelease& release);
  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, signing::TakenRelease> taken_;
};

}  // namespace station
