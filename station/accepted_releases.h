// The newest release a station has taken of each project, in a small file
// beside its spool: an older release offered again later (replayed by
// whoever can write the database) is refused even after a restart.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace station {

class AcceptedReleases {
 public:
  // The file beside `spool`: its name followed by ".accepted".
  explicit AcceptedReleases(const std::filesystem::path& spool);

  // Reads the file; a missing one has taken nothing yet. The problem, or
  // empty (a file that cannot be read or understood is a problem: taking
  // it for empty would let an old release in).
  std::string Load();
  // The highest release taken of `project`; none before the first.
  std::optional<long long> Highest(const std::string& project) const;
  // Records `sequence` as taken for `project`: the file written whole under
  // another name and moved over the old one, so a power cut leaves the one
  // or the other. The problem, or empty.
  std::string Take(const std::string& project, long long sequence);
  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, long long> taken_;
};

}  // namespace station
