// The line database's schema: created and upgraded by `db init` in
// numbered steps, each in its own transaction and recorded in the
// database, so a second run changes nothing.
#pragma once

#include <string>
#include <vector>

#include "line/pg.h"

namespace line {

// The newest step this program knows.
int KnownSchemaVersion();

struct Migrated {
  std::vector<int> applied;  // the steps run now, in order
  int version = 0;           // the schema's version after
  std::string problem;       // empty, or why it stopped
};

// Runs the steps the database lacks, up to `upTo` (an older schema, as an
// older program left it, for the upgrade's tests). Refuses, changing
// nothing, a database whose schema is newer than this program knows.
Migrated MigrateSchema(pg::Connection& connection, int upTo = KnownSchemaVersion());

// Why the database's schema cannot serve this program (none yet, older,
// newer); empty when it can.
std::string SchemaProblem(pg::Connection& connection);

}  // namespace line
