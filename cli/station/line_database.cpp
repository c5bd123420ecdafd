/*
 * Creates the database-backed implementations of the three interfaces and hands each to the caller
 * as its sole owner, so callers need only the header. Each object gets the connection string as it
 * stands; nothing is checked or caught here.
 */
#include "cli/station/line_database.h"

#include "cli/station/db_ledger.h"
#include "cli/station/live_state.h"
#include "cli/station/project.h"

namespace cli {

std::unique_ptr<Ledger> DatabaseLedger(const std::string& conninfo, const std::string& pool,
                                       const std::filesystem::path& spool,
                                       const std::string& station) {
  return std::make_unique<DbLedger>(conninfo, pool, spool, station);
}

std::unique_ptr<Releases> WatchReleases(const std::string& conninfo, const std::string& project) {
  return std::make_unique<ReleaseWatch>(conninfo, project);
}

std::unique_ptr<LiveReport> ReportLive(const std::string& conninfo, const std::string& station) {
  return std::make_unique<LiveState>(conninfo, station);
}

}  // namespace cli
