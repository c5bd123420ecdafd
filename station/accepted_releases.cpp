#include "station/accepted_releases.h"

#include <system_error>

#include "base/files.h"
#include "base/json.h"

namespace station {
namespace {

constexpr std::size_t kFileLimit = 1 << 20;

}  // namespace

AcceptedReleases::AcceptedReleases(const std::filesystem::path& spool) : file_(spool) {
  file_ += ".accepted";
}

base::Status AcceptedReleases::Load() {
  std::error_code error;
  if (!std::filesystem::exists(file_, error) && !error) return {};
  base::OpenedFile opened = base::OpenForReading(file_, base::FileShare::any);
  if (!opened.file.IsOpen()) return base::SystemError("cannot be read");
  const base::Result<std::string> text = base::ReadSmallFile(opened.file.Get(), kFileLimit);
  if (!text) return text.error();
  const base::Json read = base::Json::parse(*text, nullptr, false);
  if (!read.is_object() || text->size() > kFileLimit) {
    return base::Error{base::ErrorKind::bad_value,
                       "is not the station's record of releases taken; with it gone, an old "
                       "release could come back: restore it, or remove it knowingly"};
  }
  for (const auto& [project, sequence] : read.items()) {
    if (!sequence.is_number_integer()) {
      return base::Error{base::ErrorKind::bad_value, "holds a release number that is none"};
    }
    taken_[project] = sequence.get<long long>();
  }
  return {};
}

std::optional<long long> AcceptedReleases::Highest(const std::string& project) const {
  const auto found = taken_.find(project);
  if (found == taken_.end()) return std::nullopt;
  return found->second;
}

base::Status AcceptedReleases::Take(const std::string& project, long long sequence) {
  std::map<std::string, long long> next = taken_;
  next[project] = sequence;
  base::Json all = base::Json::object();
  for (const auto& [name, number] : next) all[name] = number;
  const base::Status replaced =
      base::ReplaceFile(file_, base::JsonText(all) + "\n", base::NewFileReaders::anyone);
  if (!replaced) return replaced;
  taken_ = std::move(next);
  return {};
}

}  // namespace station
