// A build without a database client: the station runs on files only.
#include "cli/station/line_database.h"

namespace cli {

bool HasDatabaseClient() { return false; }

std::unique_ptr<Ledger> DatabaseLedger(const std::string&, const std::string&,
                                       const std::filesystem::path&, const std::string&) {
  return nullptr;
}

std::unique_ptr<Releases> WatchReleases(const std::string&, const std::string&) { return nullptr; }

std::unique_ptr<LiveReport> ReportLive(const std::string&, const std::string&) { return nullptr; }

}  // namespace cli
