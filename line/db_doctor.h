// What a line needs from its database server to live through a failover,
// checked as far as one login can see it: `doctor --db`, and the warnings
// of `db init`.
#pragma once

#include <string>
#include <vector>

#include "host/port_doctor.h"
#include "line/pg.h"

namespace line {

// doctor --db: whether a station reaches a server that takes writes and
// finds the schema there, then FailoverFindings.
std::vector<host::Finding> DatabaseFindings(const std::string& conninfo);

// On `connection` (the primary's) and one more of `conninfo`: whether
// each standby that could be promoted has every commit a station was
// told of (synchronous_commit, pg_stat_replication's sync_state), and
// whether a pooler in transaction mode stands between, which would lose
// the stations' LISTEN. Problems and the ok findings alike.
std::vector<host::Finding> FailoverFindings(pg::Connection& connection,
                                            const std::string& conninfo);

}  // namespace line
