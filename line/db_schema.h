// The line database's schema: created and upgraded by `db init` in
// numbered steps (schema/NNNN_what.sql), each in its own transaction and
// recorded in the database, so a second run changes nothing.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "line/pg.h"

namespace line {

// The newest step this program knows.
int KnownSchemaVersion();

// Which form of the steps runs: the program's own, or each as it
// shipped (an older program's database, for the upgrade's tests).
enum class StepForm { current, shipped };

struct Migrated {
  std::vector<int> applied;  // the steps run now, in order
  int version = 0;           // the schema's version after
};

// Runs the steps the database lacks, up to `upTo` (an older schema, as an
// older program left it, for the upgrade's tests). Refuses, changing
// nothing, a database whose schema is newer than this program knows. An
// error is why it stopped: the steps before stay, each its own
// transaction, and the failed one left nothing.
base::Result<Migrated> MigrateSchema(pg::Connection& connection, int upTo = KnownSchemaVersion(),
                                     StepForm form = StepForm::current);

// Whether `db init` should run on this connection: refused (rights) when
// its login is a superuser, whose functions the stations would run
// (SECURITY DEFINER) and whose objects the owner cannot change.
base::Status NotSuperuser(pg::Connection& connection);

// Whether the database's schema can serve this program: none yet, an
// older or a newer one is refused by the line's rules; a statement that
// failed on the way keeps its kind (a server that went away is
// unreachable).
base::Status CheckSchema(pg::Connection& connection);

}  // namespace line
