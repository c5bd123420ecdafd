// A throwaway PostgreSQL server for the tests that need one: initdb into a
// temporary folder, a Unix socket in that folder (and, when asked, TCP on
// 127.0.0.1 with password logins, or over TLS only), run as "nobody" when
// the tests run as root (the server refuses root), stopped and removed at
// the end. A test that cannot start it fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/cli_process.h"
#include "tests/test_ca.h"
#include "tests/test_files.h"

namespace testing_support {

// The login that owns each test's database and runs its db init, as a
// plant's owner: it may create roles, and is no superuser.
inline constexpr char kLineOwner[] = "line_owner";

// A connection string's value quoted, as one with a blank or a backslash
// (a Windows path) must be.
std::string ConninfoValue(const std::string& value);

// Where the server listens besides its Unix socket, where the superuser
// logs in without a password.
enum class PgListen {
  socketOnly,
  // A free port on 127.0.0.1, where every login needs its password
  // (scram-sha-256): for a program that cannot reach the socket.
  loopback,
  // The same over TLS only (hostssl lines alone): ssl = on with a
  // certificate for "localhost" that the server's own CA signed
  // (PgServer::Ca()).
  tls,
};

class PgServer {
 public:
  // initdb and start; Problem() says why it failed.
  explicit PgServer(PgListen listen = PgListen::socketOnly);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  const std::string& Problem() const { return problem_; }
  bool Start();
  bool Stop();
  // A new empty database, as a plant's is made: owned by the line's owner,
  // a login that may create roles and is no superuser; the conninfo that
  // logs in to it as that owner. The superuser only makes the two.
  std::string NewDatabase();
  // The database of `conninfo` as the server's superuser, for what only
  // it may do (an older program's db init, replication).
  std::string SuperuserConninfo(const std::string& conninfo) const;
  // Runs SQL as the login of `conninfo` in its database; the first row's
  // first value, or "ERROR: ..." .
  static std::string Query(const std::string& conninfo, const std::string& sql);
  // pg_dump --schema-only of the database of `conninfo`, or "ERROR: ..."
  // with what pg_dump said.
  static std::string SchemaDump(const std::string& conninfo);
  // Runs one of the server's client programs ("pg_dump", "psql") with
  // `arguments`, as the tests' user.
  static CliRun Client(const std::string& program, const std::vector<std::string>& arguments);
  // The database of `conninfo` on 127.0.0.1 (PgListen::loopback or tls),
  // without a user.
  std::string LoopbackConninfo(const std::string& conninfo) const;
  // The CA that signed the certificate of a PgListen::tls server, made
  // for it in its folder.
  const TestCa& Ca() const { return *ca_; }
  // The database of `conninfo` on `servers`, in order, as its login: a
  // primary and its standbys, as a line's stations name them.
  static std::string ListConninfo(const std::vector<const PgServer*>& servers,
                                  const std::string& conninfo);
  // Its Unix socket's path, for a test that relays to it.
  std::string SocketPath() const;
  // The postmaster's process id, for a test that pauses it; 0 when it
  // does not run.
  pid_t Pid() const;
  // Where a client finds it: its socket's folder, and its port.
  std::string Host() const { return dir_.Path().string(); }
  int Port() const { return port_; }

  // Replication on one machine, for the tests and the soak of a failover.
  // Its cluster replaced by a copy of `primary`'s (pg_basebackup), it
  // starts as a standby that streams from it under `name`.
  bool Follow(const PgServer& primary, const std::string& name);
  // A standby made the primary (pg_ctl promote), waiting until it takes
  // writes.
  bool Promote();
  // The server lost as with its host: the postmaster and every process of
  // it SIGKILLed at once, nothing written or said to the clients.
  void Kill();
  // A primary's WAL senders stopped (SIGSTOP) or let go on: its standbys
  // fall behind, as over a slow network. False when it has none.
  bool HoldWalSenders(bool hold);
  // synchronous_standby_names, set and reloaded: each commit then waits
  // until a standby so named has it ('*' any, '' none).
  bool SynchronousStandbys(const std::string& names);
  // Waits (up to a minute) until `count` standbys stream from it with
  // sync_state `state` ("sync", "async").
  bool WaitForStandbys(int count, const std::string& state);

 private:
  bool Run(std::vector<std::string> words);
  std::string Conninfo(const std::string& database, const char* user) const;

  TempDir dir_;
  std::optional<TestCa> ca_;  // PgListen::tls's
  std::string problem_;
  int databases_ = 0;
  int port_ = 5432;  // PostgreSQL's own, unless on the loopback: it names the socket too
};

// A fixture with one server for all the cases of a suite and a new
// database for each case, `db_` its connection string.
template <class Base = ::testing::Test>
class WithPgDatabase : public Base {
 protected:
  static void SetUpTestSuite() { server_ = new PgServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(server_->Problem(), "") << "the test's PostgreSQL server did not start";
    db_ = server_->NewDatabase();
    ASSERT_EQ(server_->Problem(), "");
  }

  std::string Query(const std::string& sql) const { return PgServer::Query(db_, sql); }

  static inline PgServer* server_ = nullptr;
  std::string db_;
};

}  // namespace testing_support
