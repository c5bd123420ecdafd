// The connection strings a station of a line with a standby is given, and
// what it tells the user of each: a primary with an asynchronous standby
// beside it, several hosts with the standby first, a list of standbys
// only, one that lets it land on a standby, and a pooler in transaction
// mode (PgBouncer, Debian's) in front of the primary.
#include <pwd.h>
#include <signal.h>

#include <fstream>

#include "line/db_schema.h"
#include "tests/case_name.h"
#include "tests/db_fixture.h"

namespace {

using namespace station_testing;
using testing_support::PgServer;
using testing_support::TempDir;

// PgBouncer in transaction mode before `server`, on a Unix socket of its
// own folder, run as nobody when the tests run as root; stopped at the end.
class TransactionPooler {
 public:
  explicit TransactionPooler(const PgServer& server) {
    const fs::path folder = dir_.Path();
    std::ofstream(folder / "users") << "\"" << testing_support::kLineOwner << "\" \"\"\n";
    std::ofstream(folder / "pgbouncer.ini")
        << "[databases]\n* = host=" << server.Host() << " port=" << server.Port()
        << "\n[pgbouncer]\nlisten_addr =\nunix_socket_dir = " << folder.string()
        << "\nlisten_port = " << kPort
        << "\nauth_type = trust\nauth_file = " << (folder / "users").string()
        << "\npool_mode = transaction\nlogfile = " << (folder / "log").string()
        << "\npidfile = " << (folder / "pid").string() << "\n";
    std::vector<std::string> words{"/usr/sbin/pgbouncer", "-d",
                                   (folder / "pgbouncer.ini").string()};
    if (::getuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (nobody == nullptr) return;
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
      }
      if (::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
      words.insert(words.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    }
    started_ = testing_support::RunProgram(words, {}, 20s).code == 0;
  }
  ~TransactionPooler() {
    pid_t pid = 0;
    std::ifstream(dir_.Path() / "pid") >> pid;
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  bool Started() const { return started_; }
  // The database of `conninfo` through the pooler.
  std::string Conninfo(const std::string& conninfo) const {
    return conninfo + " host=" + dir_.Path().string() + " port=" + std::to_string(kPort);
  }

 private:
  static constexpr int kPort = 6432;
  TempDir dir_;
  bool started_ = false;
};

// A server whose standby streams from it asynchronously, for the suite.
class FailoverTest : public DbTest {
 protected:
  static void SetUpTestSuite() {
    DbTest::SetUpTestSuite();
    standby_ = new PgServer();
    if (standby_->Follow(*server_, "standby1")) server_->WaitForStandbys(1, "async");
  }
  static void TearDownTestSuite() {
    delete standby_;
    standby_ = nullptr;
    DbTest::TearDownTestSuite();
  }
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_EQ(standby_->Problem(), "") << "the standby did not start";
  }

  static inline PgServer* standby_ = nullptr;
};

struct StationConninfo {
  const char* name;
  // From the primary, the standby and the pooler: the --db given.
  std::string (*conninfo)(const std::string& primary, const std::string& standbyFirst,
                          const std::string& standby, const std::string& pooler);
  bool starts;
  std::vector<std::string> told;  // on standard error, each
};

const StationConninfo kStationConninfos[] = {
    {"PrimaryWithAnAsynchronousStandby",
     [](const std::string& primary, const std::string&, const std::string&, const std::string&) {
       return primary;
     },
     true,
     {"warning: standby standby1 replicates asynchronously", "synchronous_standby_names"}},
    {"SeveralHostsTheStandbyFirst",
     [](const std::string&, const std::string& both, const std::string&, const std::string&) {
       return both;
     },
     true,
     {"warning: standby standby1 replicates asynchronously"}},
    {"StandbysOnly",
     [](const std::string&, const std::string&, const std::string& standby, const std::string&) {
       return standby;
     },
     false,
     {"database: cannot be reached", "read-only"}},
    {"SeveralHostsLandingOnTheStandby",
     [](const std::string&, const std::string& both, const std::string&, const std::string&) {
       return both + " target_session_attrs=any";
     },
     false,
     {"takes no writes (a standby?)", "target_session_attrs=read-write"}},
    {"PoolerInTransactionMode",
     [](const std::string&, const std::string&, const std::string&, const std::string& pooler) {
       return pooler;
     },
     true,
     {"warning: a pooler between this PC and the server moves the session", "pool_mode = session"}},
};

TEST_F(FailoverTest, StationTellsWhatItsConnectionStringFinds) {
  MakePool();
  const TransactionPooler pooler(*server_);
  ASSERT_TRUE(pooler.Started()) << "PgBouncer did not start";
  for (const StationConninfo& entry : kStationConninfos) {
    SCOPED_TRACE(entry.name);
    const std::string conninfo = entry.conninfo(
        PgServer::ListConninfo({server_}, db_), PgServer::ListConninfo({standby_, server_}, db_),
        PgServer::ListConninfo({standby_}, db_), pooler.Conninfo(db_));
    bool ready = false;
    const CliRun run =
        RunCli(DbStationArguments(Link("*"), conninfo), [&](pid_t pid, const CliRun& sofar) {
          if (!ready && sofar.err.find("Station ready") != std::string::npos) {
            ready = true;
            ::kill(pid, SIGINT);
          }
        });
    EXPECT_EQ(ready, entry.starts) << run.err;
    EXPECT_EQ(run.code, entry.starts ? 0 : 15) << run.err;
    for (const std::string& text : entry.told) {
      EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    }
  }
}

// doctor --db says what it sees of the failover for each server it is
// given, and db init warns of what doctor finds wrong; a standby made
// synchronous is no longer a problem of either.
TEST_F(FailoverTest, DoctorAndInitTellOfAnAsynchronousStandbyUntilItIsSynchronous) {
  const auto database = [](const CliRun& doctor) {
    std::vector<std::string> findings;
    const auto result = ParseJson(doctor.out);
    if (!result) return findings;
    for (const JsonValue& check : result->value("checks", JsonValue::array())) {
      if (Text(check, "check") != "database") continue;
      findings.push_back((check.value("ok", false) ? "ok: " : "PROBLEM: ") + Text(check, "text"));
    }
    return findings;
  };
  const auto doctor = [&](const std::string& conninfo) {
    return RunCli({"--json", "doctor", "--image", image_.string(), "--db", conninfo});
  };
  const std::string primary = PgServer::ListConninfo({server_}, db_);
  const std::string standby = PgServer::ListConninfo({standby_}, db_);
  const std::string asynchronous = "PROBLEM: standby standby1 replicates asynchronously";
  // Whether a standby is synchronous, only the server's monitors see: the
  // plant's DBA makes the line's owner one.
  ASSERT_EQ(PgServer::Query(server_->SuperuserConninfo(db_),
                            std::string("GRANT pg_monitor TO ") + testing_support::kLineOwner),
            "");

  const CliRun init = Db({"--json", "db", "init"});
  EXPECT_EQ(init.code, 0) << init.err;
  const auto warnings = ParseJson(init.out).value_or(JsonValue()).value("warnings", JsonValue());
  ASSERT_EQ(warnings.size(), 1u) << init.out;
  EXPECT_EQ(Text(warnings[0], "text").rfind("standby standby1 replicates asynchronously", 0), 0u)
      << init.out;
  std::vector<std::string> found = database(doctor(primary));
  ASSERT_EQ(found.size(), 5u) << testing::PrintToString(found);
  EXPECT_EQ(found[0].rfind("ok: reached " + server_->Host(), 0), 0u) << found[0];
  EXPECT_EQ(found[1], "ok: the database's schema is the one this program knows");
  EXPECT_EQ(found[2], "ok: over a local socket: nothing crosses a network");
  EXPECT_EQ(found[3].rfind(asynchronous, 0), 0u) << found[3];
  EXPECT_EQ(found[4].rfind("ok: the session kept its server connection", 0), 0u) << found[4];
  found = database(doctor(standby));
  ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
  EXPECT_EQ(found[0].rfind("PROBLEM: no server of --db that takes writes could be reached", 0), 0u)
      << found[0];

  ASSERT_TRUE(server_->SynchronousStandbys("FIRST 1 (standby1)") &&
              server_->WaitForStandbys(1, "sync"))
      << server_->Problem();
  const CliRun again = Db({"db", "init"});
  const std::string name = Query("SELECT current_database()");
  EXPECT_EQ(again.out, "schema version " + std::to_string(line::KnownSchemaVersion()) +
                           ": up to date, nothing changed\nline " + name +
                           ": its release statements say so, and the stations' trust files take "
                           "them with \"line " +
                           name + "\"\n");
  found = database(doctor(primary));
  ASSERT_EQ(found.size(), 5u) << testing::PrintToString(found);
  EXPECT_EQ(found[3], "ok: standby standby1 replicates synchronously (sync)");
  EXPECT_TRUE(server_->SynchronousStandbys("") && server_->WaitForStandbys(1, "async"));
}

}  // namespace
