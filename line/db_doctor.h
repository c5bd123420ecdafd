// What a line needs from its database server: a connection that keeps its
// data to itself, and what it takes to live through a failover, checked
// as far as one login can see it: `doctor --db`, and the warnings of
// `db init` and of a station.
#pragma once

#include <string>
#include <vector>

#include "host/port_doctor.h"
#include "line/pg.h"

namespace line {

// doctor --db: whether a station reaches a server that takes writes and
// finds the schema there, then StartFindings.
std::vector<host::Finding> DatabaseFindings(const std::string& conninfo);

// What db init and a station warn of when they start (its problems):
// whether what crosses `connection` (MACs, records, live state) is
// encrypted and goes to the server it names, a problem over a network
// without TLS or with TLS whose server's certificate is not verified
// (sslmode below verify-full), while a local socket or loopback needs
// none; then, on `connection` (the primary's) and one more of
// `conninfo`, whether each standby that could be promoted has every
// commit a station was told of (synchronous_commit, pg_stat_replication's
// sync_state), and whether a pooler in transaction mode stands between,
// which would lose the stations' LISTEN. Problems and the ok findings
// alike.
std::vector<host::Finding> StartFindings(pg::Connection& connection, const std::string& conninfo);

}  // namespace line
