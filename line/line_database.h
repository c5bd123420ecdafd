// The line's database, through libpq, as a station's line: the ledger of
// its MAC pools and records, a project's releases, and the station's live
// state.
#pragma once

#include <memory>
#include <string>

#include "station/line.h"

namespace cli {

// A line on the database that `conninfo` (libpq's connection string or
// URI) names; nothing is connected until its parts are used.
std::unique_ptr<Line> LineDatabase(const std::string& conninfo);

}  // namespace cli
