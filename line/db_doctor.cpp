#include "line/db_doctor.h"

#include <chrono>
#include <future>
#include <optional>

#include "line/db_schema.h"

namespace line {
namespace {

using host::Check;
using host::Finding;

Finding Ok(std::string text) { return {Check::database, false, std::move(text), {}}; }
Finding Problem(std::string text, std::string fix) {
  return {Check::database, true, std::move(text), std::move(fix)};
}

constexpr char kTlsFix[] =
    "give --db sslmode=verify-full sslrootcert=FILE, FILE the plant's CA certificate, and the "
    "host by the name in the server's certificate; the server needs ssl = on and hostssl lines "
    "(docs/line.md)";

constexpr char kSynchronousFix[] =
    "on the primary, name each standby that may be promoted in synchronous_standby_names (such "
    "as 'FIRST 1 (standby1)', or 'ANY 1 (standby1, standby2)'), or with Patroni set "
    "synchronous_mode and synchronous_mode_strict; a standby that is never promoted (Patroni's "
    "nofailover tag) is no risk";

// The physical standbys that stream from the server: those a failover
// can promote. Logical subscribers (their sender is connected to a
// database) cannot, and are left out. Standbys fed by another standby
// (cascading) or from an archive only, and one not connected right now,
// are not seen from here at all. sync_state is NULL unless the login has
// the rights of pg_read_all_stats (pg_monitor).
constexpr char kStandbys[] =
    "SELECT coalesce(r.application_name, ''), r.sync_state FROM pg_stat_replication r"
    " WHERE NOT EXISTS (SELECT FROM pg_stat_activity a WHERE a.pid = r.pid AND a.datname IS NOT"
    " NULL) ORDER BY 1";

std::vector<Finding> ReplicationFindings(pg::Connection& connection) {
  const pg::Result settings = connection.Exec(
      "SELECT current_setting('synchronous_commit'), current_setting('synchronous_standby_names')");
  const pg::Result standbys = connection.Exec(kStandbys);
  if (!settings.Ok() || !standbys.Ok()) {
    return {Problem("the server's replication could not be read: " +
                        (settings.Ok() ? standbys : settings).Problem(),
                    "see the server's log")};
  }
  if (standbys.Rows() == 0) {
    return {
        Ok("no standby streams from this server: when it is lost, the line waits until it "
           "is back")};
  }
  // This session's value: the one the station's login gets too when
  // doctor runs with it (a role or database may set its own).
  const std::string commit = settings.Text(0, 0);
  const bool namesEmpty = settings.Text(0, 1).empty();
  if (commit == "off" || commit == "local") {
    return {Problem("synchronous_commit is " + commit + " and " + std::to_string(standbys.Rows()) +
                        " standby(s) stream from this server: a commit waits for none of them, so "
                        "a promoted standby can lack MACs that stations already wrote into "
                        "adapters, and give them again",
                    "set synchronous_commit = on (or remote_apply) for the line's database, such "
                    "as ALTER DATABASE line SET synchronous_commit = on; and " +
                        std::string(kSynchronousFix))};
  }
  std::vector<Finding> findings;
  for (int row = 0; row < standbys.Rows(); ++row) {
    const std::string name =
        "standby " + (standbys.Text(row, 0).empty() ? "(unnamed)" : standbys.Text(row, 0));
    const std::string state = standbys.Text(row, 1);
    if (state == "sync" || state == "quorum") {
      findings.push_back(Ok(name + " replicates synchronously (" + state + ")"));
    } else if (state.empty() && !namesEmpty) {
      // Not a problem that can be shown: synchronous_standby_names is set.
      findings.push_back(Ok(name + " streams from this server; whether synchronously, this login "
                                   "may not see (a member of pg_monitor may)"));
    } else {
      findings.push_back(Problem(
          name + " replicates asynchronously (" +
              (state.empty() ? "no synchronous_standby_names" : "sync_state " + state) +
              "): promoted, it can lack the last MACs that stations already wrote into adapters, "
              "and give them again",
          kSynchronousFix));
    }
  }
  return findings;
}

std::optional<long long> BackendPid(pg::Connection& connection) {
  return connection.Exec("SELECT pg_backend_pid()").Integer(0, 0);
}

constexpr char kPoolerFix[] =
    "run the pooler in session mode for the stations (PgBouncer: pool_mode = session), or "
    "connect them to the server directly";

// How long the probe waits for a statement that a pooler may be holding
// back until a server connection is free.
constexpr std::chrono::seconds kPoolerPatience{3};

// A pooler in transaction (or statement) mode lends a server connection
// for one transaction only. Seen from here: `connection`'s server process
// is asked for, then a second session holds a transaction open, and the
// first asks again. A pooler that gave the first session's server
// connection to the second, moved the first to another, or held its
// statement back until the second's transaction ended shows itself. One
// with more idle server connections than clients, that happens to hand
// each session its own again, cannot be told from session mode; nor can
// a proxy that pools nothing (it needs nothing).
Finding PoolerFinding(pg::Connection& connection, const std::string& conninfo) {
  const std::optional<long long> first = BackendPid(connection);
  pg::Connection second(conninfo, pg::Server::primary);
  if (!first || !second.Ok()) {
    return Problem("the check for a pooler could not run: " +
                       (first ? second.Problem() : connection.Problem()),
                   "see the findings above");
  }
  bool moved = false;
  {
    pg::Transaction hold(second);
    if (!hold.Begun().Ok()) {
      return Problem("a transaction could not begin (" + hold.Begun().Message() +
                         "): a pooler in statement mode refuses the transactions stations need",
                     kPoolerFix);
    }
    const long long held = BackendPid(second).value_or(-1);
    std::future<std::optional<long long>> asked =
        std::async(std::launch::async, [&connection] { return BackendPid(connection); });
    const bool waited = asked.wait_for(kPoolerPatience) == std::future_status::timeout;
    hold.Commit();
    const std::optional<long long> again = asked.get();
    if (!waited && !again) {
      return Problem("the check for a pooler could not run: " + connection.Problem(),
                     "see the server's log");
    }
    moved = waited || held == *first || *again != *first;
  }
  if (moved) {
    return Problem(
        "a pooler between this PC and the server moves the session from one server connection "
        "to another (transaction or statement mode): a station's LISTEN would be lost, and with "
        "it the releases it hears",
        kPoolerFix);
  }
  return Ok(
      "the session kept its server connection while another held a transaction (no sign "
      "of a pooler in transaction mode)");
}

// Connection failures whose cause libpq names, with what to do.
struct ConnectFailure {
  const char* said;  // in libpq's message
  const char* fix;
};
constexpr ConnectFailure kConnectFailures[] = {
    {"no encryption",
     "the server takes this login only over TLS (hostssl in pg_hba.conf): give --db "
     "sslmode=verify-full sslrootcert=FILE, FILE the plant's CA certificate"},
    {"certificate verify failed",
     "the server's certificate is not signed by the CA in sslrootcert: name the plant's CA "
     "certificate there, or have the server's certificate made by it"},
    {"does not match host name",
     "connect to the server by a name its certificate holds (its subjectAltName), or have its "
     "certificate made for the name --db gives"},
    {"root certificate file",
     "sslrootcert must name the plant's CA certificate, a file this user may read"},
};

constexpr char kUnreachedFix[] =
    "check the hosts that --db names, and that one of them is the primary: a station needs the "
    "server that takes writes, and looks for it among them (target_session_attrs=read-write, "
    "unless --db says otherwise)";

const char* UnreachedFix(const std::string& problem) {
  for (const ConnectFailure& failure : kConnectFailures) {
    if (problem.find(failure.said) != std::string::npos) return failure.fix;
  }
  return kUnreachedFix;
}

Finding TransportFinding(pg::Connection& connection) {
  const pg::Transport transport = connection.Transport();
  if (!transport.encrypted) {
    switch (transport.path) {
      case pg::Transport::Path::localSocket:
        return Ok("over a local socket: nothing crosses a network");
      case pg::Transport::Path::loopback:
        return Ok("over loopback (" + connection.Where() + "): nothing crosses a network");
      case pg::Transport::Path::network:
        break;
    }
    return Problem("not encrypted: the MACs, records and live state cross the network to " +
                       connection.Where() + " in the clear, and anyone between can change them",
                   kTlsFix);
  }
  const std::string encrypted = "encrypted (" + transport.protocol + ", " + transport.cipher + ")";
  if (transport.sslmode == "verify-full") {
    return Ok(encrypted + ", the server's certificate verified against " +
              (transport.sslrootcert.empty() ? std::string("the default root certificate")
                                             : transport.sslrootcert) +
              " and its name (sslmode=verify-full)");
  }
  return Problem(encrypted + ", but " +
                     (transport.sslmode == "verify-ca"
                          ? std::string("the server's name is not checked against its "
                                        "certificate (sslmode=verify-ca): any server with a "
                                        "certificate of that CA can stand in for it")
                          : "the server's certificate is not verified (sslmode=" +
                                transport.sslmode + "): anyone between can stand in for it"),
                 kTlsFix);
}

}  // namespace

std::vector<Finding> StartFindings(pg::Connection& connection, const std::string& conninfo) {
  std::vector<Finding> findings{TransportFinding(connection)};
  const std::vector<Finding> replication = ReplicationFindings(connection);
  findings.insert(findings.end(), replication.begin(), replication.end());
  findings.push_back(PoolerFinding(connection, conninfo));
  return findings;
}

std::vector<Finding> DatabaseFindings(const std::string& conninfo) {
  if (const base::Status usable = pg::CheckConninfo(conninfo); !usable) {
    return {Problem("--db " + usable.error().text, "give --db without it")};
  }
  pg::Connection connection(conninfo, pg::Server::primary);
  if (!connection.Ok()) {
    const std::string problem = connection.Problem();
    return {Problem("no server of --db that takes writes could be reached: " + problem,
                    UnreachedFix(problem))};
  }
  const pg::Result version = connection.Exec("SELECT current_setting('server_version')");
  std::vector<Finding> findings{Ok("reached " + connection.Where() + ", PostgreSQL " +
                                   version.Text(0, 0) + ", which takes writes")};
  const base::Status schema = CheckSchema(connection);
  findings.push_back(schema ? Ok("the database's schema is the one this program knows")
                            : Problem(schema.error().text, "run db init as the database's owner"));
  const std::vector<Finding> start = StartFindings(connection, conninfo);
  findings.insert(findings.end(), start.begin(), start.end());
  return findings;
}

}  // namespace line
