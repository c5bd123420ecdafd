// The line's database, through libpq, as a station's line: the ledger of
// its MAC pools and records, a project's releases, and the station's live
// state.
//
// This room (line/) holds the line's database for stations and for the db
// commands, on Linux and Windows: the pg wrapper, the schema's steps and
// its contract (schema.h), the ledger, the releases watch, the live state
// and the db commands. It uses the station's interfaces (station/line.h),
// the commands and libpq; its web page is line/web/.
#pragma once

#include <memory>
#include <string>

#include "station/line.h"

namespace line {

// A line on the database that `conninfo` (libpq's connection string or
// URI) names; nothing is connected until its parts are used.
std::unique_ptr<station::Line> LineDatabase(const std::string& conninfo);

}  // namespace line
