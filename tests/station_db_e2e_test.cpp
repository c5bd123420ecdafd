// The line's database against a PostgreSQL server of the tests' own: the
// schema's steps, the pools, MACs taken by several stations at once, and
// stations that lose the server or are killed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "line/db_ledger.h"
#include "line/db_schema.h"
#include "tests/case_name.h"
#include "tests/db_fixture.h"
#include "tests/silent_relay.h"
#include "tests/tls_cases.h"

namespace {

using namespace station_testing;
using testing_support::Paused;
using testing_support::PgServer;
using testing_support::PrintTo;
using testing_support::SilentRelay;

// Whether the station's --json events in `out` hold one for `port` that
// `matches`.
bool Saw(const std::string& out, const std::string& port,
         const std::function<bool(const JsonValue&)>& matches) {
  // The port is compared first, so `matches` sees only events of that port.
  for (const JsonValue& event : JsonLines(out)) {
    if (Text(event, "port") == port && matches(event)) return true;
  }
  return false;
}

TEST_F(DbTest, InitTwiceChangesNothingAndANewerSchemaIsRefused) {
  const CliRun first = Db({"db", "init"});
  ASSERT_EQ(first.code, 0) << first.err;
  const int steps = line::KnownSchemaVersion();
  EXPECT_NE(first.out.find(std::to_string(steps) + " step(s) applied"), std::string::npos)
      << first.out;
  const std::string schema =
      "SELECT string_agg(table_name || '.' || column_name || ':' || data_type, ',' "
      "ORDER BY table_name, ordinal_position) FROM information_schema.columns "
      "WHERE table_schema = 'public'";
  const std::string applied =
      "SELECT string_agg(version || '@' || applied_at, ',') FROM schema_step";
  const std::string before = Query(schema) + Query(applied);
  const CliRun second = Db({"db", "init"});
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("nothing changed"), std::string::npos) << second.out;
  EXPECT_EQ(Query(schema) + Query(applied), before);

  Query("INSERT INTO schema_step (version) VALUES (99)");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"db", "init"}, {"db", "pool", "list"}}) {
    const CliRun refused = Db(words);
    EXPECT_EQ(refused.code, 16) << words[1];
    EXPECT_NE(refused.err.find("version 99, newer than"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(Query(schema) + Query("SELECT count(*) FROM schema_step"),
            Query(schema) + std::to_string(steps + 1));
  const CliRun station = RunCli(DbStationArguments(Link("*")), {}, 20s);
  EXPECT_EQ(station.code, 16);
  EXPECT_NE(station.err.find("newer than"), std::string::npos) << station.err;
}

struct ConninfoCase {
  const char* name;
  std::string conninfo;  // the password in it is "Sekrit1"
};

class ConninfoTest : public ::testing::TestWithParam<ConninfoCase> {};

// A password on the command line is refused, and never repeated.
TEST_P(ConninfoTest, PasswordIsRefusedWithAHintAndNotShown) {
  // Both commands take --db, and both must refuse before they try to connect: the hosts and the
  // watched path do not exist.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"db", "init", "--db", GetParam().conninfo},
        {"station", "--watch", "/nonexistent/*", "--db", GetParam().conninfo}}) {
    const CliRun run = RunCli(words, {}, 20s);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("password file"), std::string::npos) << run.err;
    // Both streams are searched together, so the password may show in neither the output nor the
    // error text.
    EXPECT_EQ((run.out + run.err).find("Sekrit1"), std::string::npos) << run.err;
  }
}

// The two forms that libpq accepts: in the first the password is a keyword of its own, in the
// second it sits between the user's name and the @.
INSTANTIATE_TEST_SUITE_P(
    Db, ConninfoTest,
    ::testing::Values(ConninfoCase{"KeywordValue", "host=/nonexistent dbname=x password=Sekrit1"},
                      ConninfoCase{"Uri", "postgresql://someone:Sekrit1@/x?host=/nonexistent"}),
    testing_support::CaseName());

TEST_F(DbTest, StationDoesNotStartWithoutItsServer) {
  const auto sim = Plug("adapter", {});
  std::vector<std::string> arguments = DbStationArguments(Link("*"));
  arguments[std::find(arguments.begin(), arguments.end(), "--db") - arguments.begin() + 1] =
      "host=" + (dir_.Path() / "no-server").string() + " dbname=x";
  const CliRun run = RunCli(arguments, {}, 20s);
  EXPECT_EQ(run.code, 15);
  EXPECT_NE(run.err.find("database: cannot be reached"), std::string::npos) << run.err;
  sim->Stop();
  EXPECT_TRUE(sim->Frames().empty());
}

// The command names the pool in the way; the database refuses the overlap
// even when the command is bypassed.
TEST_F(DbTest, OverlappingPoolIsRefused) {
  MakePool();
  // The new pool begins at the last address of the pool line, 0x0011223300FF, so the two share
  // exactly one address: the smallest overlap there is.
  const CliRun overlap = Db({"db", "pool", "add", "other", "0x0011223300FF", "0x001122330200"});
  EXPECT_EQ(overlap.code, 1);
  EXPECT_NE(overlap.err.find("overlaps the pool line (0x001122330000 to 0x0011223300FF)"),
            std::string::npos)
      << overlap.err;
  // A pool of a single address, the 17th of the pool line, inserted past the command's own check.
  // The server's error text comes back as Query's result.
  const std::string inside = std::to_string(kFirstMac + 16);
  EXPECT_NE(Query("INSERT INTO mac_pool (name, first_mac, last_mac, next_mac) VALUES ('sneaky', " +
                  inside + ", " + inside + ", " + inside + ")")
                .find("conflicting key value violates exclusion constraint"),
            std::string::npos);
  // Starts one past the last address of the pool line, so neighbouring pools without a gap are
  // allowed.
  EXPECT_EQ(Db({"db", "pool", "add", "next", "0x001122330100", "0x0011223301FF"}).code, 0);
  const CliRun list = Db({"--json", "db", "pool", "list"});
  // 0x00 to 0xFF, both ends included, makes 256 addresses, and none is given yet.
  EXPECT_NE(list.out.find("\"pool\":\"line\",\"first\":\"0x001122330000\",\"last\":"
                          "\"0x0011223300FF\",\"given\":0,\"left\":256"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("\"pool\":\"next\""), std::string::npos) << list.out;
  // The pools line and next; neither refused attempt left a row behind.
  EXPECT_EQ(Query("SELECT count(*) FROM mac_pool"), "2");
}

// Stations taking at the same moment, each on its own connection.
TEST_F(DbTest, LedgersTakingAtOnceGiveEveryMacOnceInOrder) {
  MakePool();
  constexpr int kLedgers = 3, kEach = 40;
  std::vector<std::vector<std::uint64_t>> taken(kLedgers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLedgers; ++i) {
    threads.emplace_back([&, i] {
      line::DbLedger ledger(db_, kPool, Spool(), "station" + std::to_string(i));
      for (int n = 0; n < kEach; ++n) {
        const auto mac = ledger.TakeMac(kPool, "port", [](const std::string&) {});
        if (mac) taken[i].push_back(*mac);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::uint64_t> all;
  for (const auto& macs : taken) {
    EXPECT_TRUE(std::is_sorted(macs.begin(), macs.end()));
    all.insert(all.end(), macs.begin(), macs.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, FirstMacs(kLedgers * kEach));
  EXPECT_EQ(Query("SELECT count(*) FROM mac_given WHERE state = 'taken'"), "120");
  EXPECT_EQ(Query("SELECT next_mac - first_mac FROM mac_pool"), "120");
}

// Three station processes, two adapters each plugged at the same moment.
TEST_F(DbTest, ThreeStationsShareOnePool) {
  MakePool();
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(512));
  constexpr int kStations = 3, kEach = 2;
  std::atomic<int> ready{0};
  std::vector<CliRun> runs(kStations);
  std::vector<std::thread> stations;
  for (int i = 0; i < kStations; ++i) {
    fs::create_directories(Watched() / std::to_string(i));
    stations.emplace_back([&, i] {
      bool counted = false;
      runs[i] = RunCli(
          DbStationArguments(Link(std::to_string(i) + "/*")),
          [&](pid_t pid, const CliRun& sofar) {
            if (!counted && sofar.err.find("Station ready") != std::string::npos) {
              counted = true;
              ++ready;
            }
            if (DoneEvents(sofar.out) == kEach) ::kill(pid, SIGINT);
          },
          90s);
    });
  }
  const auto began = Clock::now();
  while (ready < kStations && Clock::now() - began < 30s) std::this_thread::sleep_for(20ms);
  std::vector<std::unique_ptr<sim::SimProcess>> sims;
  for (int i = 0; i < kStations; ++i) {
    for (int n = 0; n < kEach; ++n) {
      sims.push_back(Plug(std::to_string(i) + "/adapter" + std::to_string(n), {}));
    }
  }
  for (std::thread& station : stations) station.join();
  for (const CliRun& run : runs) EXPECT_EQ(run.code, 0) << run.err;

  EXPECT_EQ(Query("SELECT count(DISTINCT id) FROM adapter_record"), "6");
  EXPECT_EQ(Query("SELECT count(DISTINCT record->>'port') FROM adapter_record "
                  "WHERE record->>'status' = 'Update Done'"),
            "6");
  EXPECT_EQ(VerifiedMacs(), FirstMacs(6));
  EXPECT_EQ(Query("SELECT count(*) FROM mac_given"), "6");
  std::vector<std::uint64_t> inAdapters;
  for (auto& sim : sims) {
    sim->Stop();
    inAdapters.push_back(MacIn(*sim));
  }
  std::sort(inAdapters.begin(), inAdapters.end());
  EXPECT_EQ(inAdapters, FirstMacs(6));

  // The three run on this one host, so the report has one line for them.
  const CliRun report = Db({"db", "report"});
  EXPECT_NE(report.out.find("units 6, passed 6"), std::string::npos) << report.out;
  for (const std::vector<std::string>& narrowed :
       {std::vector<std::string>{"db", "report", "--since", "2999-01-01"},
        {"db", "report", "--station", "no-such-station"}}) {
    EXPECT_EQ(Db(narrowed).out, "no records\n") << narrowed[2];
  }
  const CliRun found = Db({"--json", "db", "find", station::MacNumberText(kFirstMac + 5)});
  const std::vector<JsonValue> result = JsonLines(found.out);
  ASSERT_EQ(result.size(), 1u) << found.out;
  const JsonValue& records = result[0].at("records");
  ASSERT_EQ(records.size(), 1u) << found.out;
  EXPECT_EQ(Text(records[0], "macRead"), station::MacNumberText(kFirstMac + 5));
}

// Each group's median, or null where its records have no seconds; the
// version a project's records name as a number.
TEST_F(DbTest, ReportInJsonHasAMedianOrNullForEachGroup) {
  ASSERT_EQ(Db({"db", "init"}).code, 0);
  // Rows are inserted directly so that their seconds are known. `|| more` merges each row's own
  // keys into the shared ones, and the cast in the first row gives the whole column its type.
  EXPECT_EQ(
      Query("INSERT INTO adapter_record (id, record) SELECT gen_random_uuid(), "
            "jsonb_build_object('time', '2026-01-01T00:00:00Z', 'station', station, "
            "'imageSha256', 'ab', 'exitCode', code, 'status', status) || more FROM (VALUES "
            "('timed', 0, 'Update Done', '{\"image\": \"/a.sim\", \"seconds\": 1.5}'::jsonb), "
            "('timed', 0, 'Update Done', '{\"image\": \"/a.sim\", \"seconds\": 2.5}'), "
            "('timed', 6, 'Error in Write Firmware', '{\"image\": \"/a.sim\", \"seconds\": 9}'), "
            "('untimed', 0, 'Update Done', '{\"image\": \"/a.sim\"}'), "
            "('versioned', 0, 'Update Done', '{\"project\": \"meter\", "
            "\"projectVersion\": 2, \"seconds\": 3}')) AS r(station, code, status, more)"),
      "");
  const CliRun report = Db({"--json", "db", "report"});
  EXPECT_EQ(report.code, 0) << report.err;
  // The group timed has 1.5, 2.5 and 9 seconds, so its median is 2.5. The failed unit counts too:
  // the two passed ones alone would give 2.0.
  EXPECT_EQ(report.out,
            "{\"report\":["
            "{\"station\":\"timed\",\"image\":\"/a.sim\",\"imageSha256\":\"ab\",\"units\":3,"
            "\"passed\":2,\"failed\":{\"Error in Write Firmware\":1},\"medianSeconds\":2.5},"
            "{\"station\":\"untimed\",\"image\":\"/a.sim\",\"imageSha256\":\"ab\",\"units\":1,"
            "\"passed\":1,\"failed\":{},\"medianSeconds\":null},"
            "{\"station\":\"versioned\",\"project\":\"meter\",\"projectVersion\":2,"
            "\"imageSha256\":\"ab\",\"units\":1,\"passed\":1,\"failed\":{},\"medianSeconds\":3.0}"
            "],\"command\":\"db report\",\"exitCode\":0}\n");
  EXPECT_EQ(JsonLines(report.out).size(), 1u);
}

// The server goes away while an adapter writes its MAC and comes back
// while another waits for one: both finish, each record kept once.
TEST_F(DbTest, ServerStoppedAndStartedAgainLosesAndDoublesNothing) {
  MakePool();
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(128));
  std::unique_ptr<sim::SimProcess> slow, waiting;
  // The callback acts as a state machine: each call moves on by at most one step, and only when
  // the output shows that the step before has taken effect.
  int step = 0;
  bool sawWaiting = false;
  const CliRun run = RunCli(
      DbStationArguments(Link("*")),
      [&](pid_t pid, const CliRun& sofar) {
        if (step == 0 && sofar.err.find("Station ready") != std::string::npos) {
          slow = Plug("slow", {"--flash-ms", "1500"});
          step = 1;
        } else if (step == 1 && sofar.out.find("\"stage\":\"Write MAC ") != std::string::npos) {
          // At this stage the adapter already has its MAC, so it can finish without the server. A
          // failed ASSERT leaves only the callback, with `step` unchanged.
          ASSERT_TRUE(server_->Stop());
          step = 2;
        } else if (step == 2 && DoneEvents(sofar.out) == 1) {
          // The first adapter finished with the server down, so its record has to wait. This one
          // needs a new MAC, which nobody can give it yet.
          waiting = Plug("waiting", {});
          step = 3;
        } else if (step == 3 &&
                   sofar.out.find("\"stage\":\"Waiting for the database: ") != std::string::npos) {
          sawWaiting = true;
          // Started only after the wait has been reported, so the second adapter is sure to have
          // met the missing server.
          ASSERT_TRUE(server_->Start());
          // A done event can come before its record reaches the server, so step 4 also waits for
          // both rows before it interrupts the station. Query is not reached before then, while
          // the server may be down.
          step = 4;
        } else if (step == 4 && DoneEvents(sofar.out) == 2 &&
                   Query("SELECT count(*) FROM adapter_record") == "2") {
          ::kill(pid, SIGINT);
          step = 5;
        }
      },
      90s);
  // The number reached tells at which point the sequence got stuck.
  ASSERT_EQ(step, 5) << run.err;
  EXPECT_TRUE(sawWaiting);
  EXPECT_EQ(run.code, 0) << run.err;
  // Counts rows rather than distinct ids, so a record stored twice would make this 3.
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_record WHERE record->>'status' = 'Update Done'"),
            "2");
  EXPECT_EQ(VerifiedMacs(), FirstMacs(2));
  EXPECT_EQ(Query("SELECT count(*) FROM mac_given"), "2");
  // An empty spool means that no record is still waiting to be sent.
  EXPECT_EQ(FileText(Spool()), "");
}

// The server goes silent mid-run: connections through the relay hang and
// the server's process is stopped. The station's loop goes on: an adapter
// plugged meanwhile starts at once, those in work finish their image and
// wait only for their MACs, and all goes on once the server is back.
TEST_F(DbTest, SilentServerHoldsOnlyTheMacs) {
  MakePool();
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(128));
  // The station connects through this relay while the test's own queries use `db_` directly. The
  // connection string for the relay keeps everything of `db_` from " user=" on, so that part must
  // be there.
  SilentRelay relay(server_->SocketPath());
  ASSERT_NE(relay.Port(), 0);
  // A short connect bound, so that waiting MACs show soon.
  const std::string relayed = "host=127.0.0.1 port=" + std::to_string(relay.Port()) +
                              " connect_timeout=2" + db_.substr(db_.find(" user="));
  // These pointers also mark the progress: each is empty until its phase begins, which keeps the
  // callback from starting a phase twice.
  std::unique_ptr<sim::SimProcess> working, refusing, late;
  std::unique_ptr<Paused> paused;
  // Makes a matcher for one event name. It keeps only the pointer, so the name has to outlive it,
  // as a string literal does.
  const auto is = [](const char* name) {
    return [name](const JsonValue& event) { return Text(event, "event") == name; };
  };
  // rfind from position 0 is a test for the prefix: the text after the colon may vary.
  const auto waitingForMac = [](const JsonValue& event) {
    return Text(event, "stage").rfind("Waiting for the database: ", 0) == 0;
  };
  Clock::time_point silentAt, pluggedAt;
  std::optional<Clock::duration> lateAppeared;
  bool silent = false, appearedWhileSilent = false, stopped = false;
  // Reached from two places, both guarded by `!late`: as soon as the refusing adapter is done, or
  // at the latest when the silence ends.
  const auto plugLate = [&] {
    late = Plug("late", {});
    pluggedAt = Clock::now();
  };
  const CliRun run = RunCli(
      DbStationArguments(Link("*"), relayed),
      [&](pid_t pid, const CliRun& sofar) {
        if (!working && sofar.err.find("Station ready") != std::string::npos) {
          working = Plug("working", {"--flash-ms", "300"});
        } else if (working && !paused && Saw(sofar.out, Link("working"), is("progress"))) {
          // The relay stops passing data and the server's process is paused, so neither open
          // connections nor new ones get an answer.
          relay.Silent(true);
          paused = std::make_unique<Paused>(server_->Pid());
          silent = true;
          silentAt = Clock::now();
          // Fails in its image, so its record is kept while the server is
          // silent.
          refusing = Plug("refusing", {"--refuse-write-every", "1"});
        }
        // The one done event is that of the refusing adapter, because the working one cannot
        // finish without a MAC. So the loop is proven to run before the late adapter comes.
        if (silent && !late && DoneEvents(sofar.out) == 1) plugLate();
        if (late && !lateAppeared && Saw(sofar.out, Link("late"), is("appeared"))) {
          lateAppeared = Clock::now() - pluggedAt;
          // Notes whether the server was still silent at the first sight of the adapter; being
          // seen only after the server's return would prove nothing about the loop.
          appearedWhileSilent = silent;
        }
        // Both adapters must report the wait, which shows that each got as far as needing its MAC
        // during the silence.
        const bool macsWait = late && Saw(sofar.out, Link("working"), waitingForMac) &&
                              Saw(sofar.out, Link("late"), waitingForMac);
        // Back after a while in any case, so that a station held by the
        // silence fails the test rather than outlasting it.
        if (silent && (macsWait || Clock::now() - silentAt > 30s)) {
          EXPECT_EQ(DoneEvents(sofar.out), 1u) << "while silent, only the refusing adapter is done";
          paused->Resume();
          relay.Silent(false);
          silent = false;
          if (!late) plugLate();
        }
        // All three adapters are done and all three records stored, so the interrupt cannot cut
        // off a late delivery. The server answers again by now, so Query can run here.
        if (paused && !silent && !stopped && DoneEvents(sofar.out) == 3 &&
            Query("SELECT count(*) FROM adapter_record") == "3") {
          ::kill(pid, SIGINT);
          stopped = true;
        }
      },
      120s);
  ASSERT_TRUE(stopped) << run.err;
  // The loop scans a few times a second; a connect attempt or a statement
  // on the loop would hold it for as long as the server is silent.
  EXPECT_TRUE(appearedWhileSilent) << "an adapter plugged while the server was silent was not seen";
  ASSERT_TRUE(lateAppeared);
  // Far above the time of a few scans, yet below the 30 s for which the silence may last.
  EXPECT_LT(*lateAppeared, 5s);
  EXPECT_TRUE(Saw(run.out, Link("late"), waitingForMac)) << run.out;
  EXPECT_EQ(run.code, 0) << run.err;
  // Distinct ids and rows are both 3, so the record kept during the silence was stored once and
  // not doubled.
  EXPECT_EQ(Query("SELECT count(DISTINCT id) || ' ' || count(*) FROM adapter_record"), "3 3");
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_record WHERE record->>'status' = 'Update Done'"),
            "2");
  // Only the working and the late adapter took a MAC; the refusing one failed in its image before
  // it needed one.
  EXPECT_EQ(VerifiedMacs(), FirstMacs(2));
  EXPECT_EQ(Query("SELECT count(*) FROM mac_given"), "2");
  EXPECT_EQ(FileText(Spool()), "");
}

TEST_F(DbTest, MacTakenByAKilledStationIsNotGivenAgainAndItsRowSaysSo) {
  MakePool();
  const TemporaryFolderIn temporary(dir_.Path());
  image_ = dir_.Write("Sim40913.sim", testing_support::Pattern(128));
  auto sim = Plug("adapter", {"--flash-ms", "1000"});
  const std::vector<std::string> arguments = DbStationArguments(Link("*"));
  ASSERT_EQ(KilledWritingMac(arguments).code, 128 + SIGKILL);
  EXPECT_EQ(
      Query("SELECT state || ' ' || port FROM mac_given WHERE mac = " + std::to_string(kFirstMac)),
      "taken " + Link("adapter"));

  sim->Stop();
  sim = Plug("adapter", {});
  const CliRun second = RunCli(arguments, [&](pid_t pid, const CliRun& sofar) {
    if (DoneEvents(sofar.out) == 1) ::kill(pid, SIGINT);
  });
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(VerifiedMacs(), std::vector<std::uint64_t>{kFirstMac + 1});
  sim->Stop();
  EXPECT_EQ(MacIn(*sim), kFirstMac + 1);
  const CliRun found = Db({"db", "find", station::MacNumberText(kFirstMac)});
  EXPECT_NE(found.out.find("taken, never accounted for"), std::string::npos) << found.out;
  const CliRun report = Db({"db", "report"});
  EXPECT_NE(report.out.find("units 1, passed 1"), std::string::npos) << report.out;
}

// A server that takes the connection and never answers: the kernel
// completes the handshake for a listening socket nobody accepts from.
TEST_F(DbTest, ServerThatNeverAnswersDoesNotHoldTheStation) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent =
      "host=127.0.0.1 dbname=line port=" + std::to_string(ntohs(address.sin_port));

  std::vector<std::string> arguments = DbStationArguments(Link("*"));
  std::replace(arguments.begin(), arguments.end(), db_, silent);
  const CliRun station = RunCli(arguments, {}, 60s);
  EXPECT_EQ(station.code, 15) << station.err;
  EXPECT_NE(station.err.find("timeout"), std::string::npos) << station.err;
  ::close(listener);
}

// The Linux station, db init and the doctor on a server that takes logins
// over TLS only: the table that the Windows ones go through too
// (wine_cli_test).
class TlsTest : public tls_testing::TlsLineOf<DbTest>,
                public ::testing::WithParamInterface<tls_testing::TlsCase> {
 public:
  static void SetUpTestSuite() { server_ = new PgServer(testing_support::PgListen::tls); }

  std::string PathOf(const fs::path& path) const override { return path.string(); }
  CliRun Program(const std::vector<std::string>& arguments) override {
    return RunCli(arguments, {}, 60s);
  }
  CliRun StationWithOneAdapter(const std::string& conninfo) override {
    std::unique_ptr<sim::SimProcess> sim;
    return RunCli(
        DbStationArguments(Link("*"), conninfo),
        [&](pid_t pid, const CliRun& sofar) {
          if (!sim && sofar.err.find("Station ready") != std::string::npos) {
            sim = Plug("adapter", {});
          }
          if (DoneEvents(sofar.out) == 1) ::kill(pid, SIGINT);
        },
        60s);
  }

 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (!HasFatalFailure()) SetUpLine();
  }
};

TEST_P(TlsTest, ConnectsOnlyToTheVerifiedServer) { tls_testing::RunTlsCase(*this, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Tls, TlsTest, ::testing::ValuesIn(tls_testing::TlsCases()),
                         testing_support::CaseName());

}  // namespace
