// The line's database, where this build has a client for it (libpq; the
// Windows build has none yet): the ledger of its MAC pools and records,
// and a project's releases. One file each (line_database.cpp,
// line_database_none.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "cli/station/ledger.h"
#include "cli/station/version.h"

namespace cli {

bool HasDatabaseClient();
// Null where the build has no database client.
std::unique_ptr<Ledger> DatabaseLedger(const std::string& conninfo, const std::string& pool,
                                       const std::filesystem::path& spool,
                                       const std::string& station);
std::unique_ptr<Releases> WatchReleases(const std::string& conninfo, const std::string& project);

}  // namespace cli
