// The newest release a station has taken of each project, in a small file
// beside its spool: an older release offered again later (replayed by
// whoever can write the database) is refused even after a restart.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace station {

class AcceptedReleases {
 public:
  // The file beside `spool`: its name followed by ".accepted".
  explicit AcceptedReleases(const std::filesystem::path& spool);

  // Reads the file; a missing one has taken nothing yet. A file that
  // cannot be read is the system's error, one that cannot be understood a
  // bad value: taking it for empty would let an old release in.
  base::Status Load();
  // The highest release taken of `project`; none before the first.
  std::optional<long long> Highest(const std::string& project) const;
  // Records `sequence` as taken for `project`: the file written whole under
  // another name and moved over the old one, so a power cut leaves the one
  // or the other; nothing is taken when it cannot be written.
  base::Status Take(const std::string& project, long long sequence);
  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, long long> taken_;
};

}  // namespace station
