#include "station/accepted_releases.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/utc_time.h"

namespace station {
namespace {

constexpr std::size_t kFileLimit = 1 << 20;
constexpr char kSequence[] = "sequence";
constexpr char kStatement[] = "statement-sha256";
constexpr char kRenewalIssued[] = "renewal-issued";

base::Error NotOurs(const std::string& why) {
  return base::Error{base::ErrorKind::bad_value,
                     why +
                         "; with it gone, an old release could come back: restore it, or "
                         "remove it knowingly"};
}

bool IsSha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A project's entry: {"sequence": N, "statement-sha256": HEX} with the
// "renewal-issued" time of the newest renewal taken, when there was one;
// or the bare number N that stations wrote before they kept the
// statement's digest.
std::optional<signing::TakenRelease> EntryOf(const base::Json& entry) {
  if (entry.is_number_integer()) {
    return signing::TakenRelease{entry.get<long long>(), std::nullopt, std::nullopt};
  }
  const bool renewed = entry.is_object() && entry.contains(kRenewalIssued);
  if (!entry.is_object() || entry.size() != (renewed ? 3u : 2u) || !entry.contains(kSequence) ||
      !entry[kSequence].is_number_integer() || !entry.contains(kStatement) ||
      !entry[kStatement].is_string() || !IsSha256(entry[kStatement].get<std::string>()) ||
      (renewed && (!entry[kRenewalIssued].is_string() ||
                   !base::ParseUtcText(entry[kRenewalIssued].get<std::string>())))) {
    return std::nullopt;
  }
  return signing::TakenRelease{
      entry[kSequence].get<long long>(), entry[kStatement].get<std::string>(),
      renewed ? std::optional(entry[kRenewalIssued].get<std::string>()) : std::nullopt};
}

base::Json JsonOf(const signing::TakenRelease& release) {
  if (!release.statementSha256) return release.sequence;
  base::Json entry = {{kSequence, release.sequence}, {kStatement, *release.statementSha256}};
  if (release.renewalIssued) entry[kRenewalIssued] = *release.renewalIssued;
  return entry;
}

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
    return NotOurs("is not the station's record of releases taken");
  }
  for (const auto& [project, entry] : read.items()) {
    const std::optional<signing::TakenRelease> taken = EntryOf(entry);
    if (!taken) return NotOurs("holds for project " + project + " no release taken");
    taken_[project] = *taken;
  }
  return {};
}

std::optional<signing::TakenRelease> AcceptedReleases::Taken(const std::string& project) const {
  const auto found = taken_.find(project);
  if (found == taken_.end()) return std::nullopt;
  return found->second;
}

base::Status AcceptedReleases::Take(const std::string& project,
                                    const signing::TakenRelease& release) {
  std::map<std::string, signing::TakenRelease> next = taken_;
  next[project] = release;
  base::Json all = base::Json::object();
  for (const auto& [name, taken] : next) all[name] = JsonOf(taken);
  const base::Status replaced =
      base::ReplaceFile(file_, base::JsonText(all) + "\n", base::NewFileReaders::anyone);
  if (!replaced) return replaced;
  taken_ = std::move(next);
  return {};
}

}  // namespace station
