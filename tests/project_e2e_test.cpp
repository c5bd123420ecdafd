// The line's firmware in the database: versions that never change, an
// approval by a second person, releases with their history, and stations
// on --project that take each release from the next adapter on.
#include <functional>
#include <tuple>

#include "base/utc_time.h"
#include "commands/image_identity.h"
#include "signing/base64.h"
#include "signing/crypto.h"
#include "signing/statements.h"
#include "tests/case_name.h"
#include "tests/db_fixture.h"
#include "tests/release_attacks.h"

namespace {

using namespace station_testing;
using release_testing::kProject;
using release_testing::kProtection;
using testing_support::PrintTo;

class ProjectTest : public release_testing::ReleaseLineOf<DbTest> {
 public:
  // The station started once and stopped when ready: it took the release.
  void StationTakesTheRelease() override {
    const CliRun run = RunCli(
        ProjectStation(),
        [](pid_t pid, const CliRun& sofar) {
          if (sofar.err.find("Station ready") != std::string::npos) ::kill(pid, SIGINT);
        },
        30s);
    EXPECT_EQ(run.code, 0) << run.err;
  }

 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    MakePool();
    alice_ = Person("alice", "sw40913_engineer");
    bob_ = Person("bob", "sw40913_approver");
    station_ = Person("carol", "sw40913_station");
    // Alice signs as an author, Bob as an approver; the stations trust both.
    WriteTrust(release_testing::TrustText(dir_.Path(), alice_, bob_));
  }

  // The private key file of the person who logs in with `as`.
  std::string KeyOf(const std::string& as) { return release_testing::KeyOf(dir_.Path(), as); }
  void WriteTrust(const std::string& text) const { std::ofstream(TrustFile()) << text; }
  // A db project command as `as`, signed with `as`'s key.
  CliRun Signed(const std::vector<std::string>& words, const std::string& as) {
    return release_testing::Signed(dir_.Path(), words, as, as);
  }

  // Adds a version of `image` (as alice unless `as` says who); its number.
  std::string Add(const fs::path& image, const std::string& as = {}) {
    const CliRun added = Signed({"db", "project", "add", kProject, "--image", image.string(),
                                 "--protection", kProtection, "--mac-pool", kPool},
                                as.empty() ? alice_ : as);
    EXPECT_EQ(added.code, 0) << added.err;
    return Query("SELECT max(version) FROM project_version");
  }
  CliRun Approve(const std::string& version, const std::string& as) {
    return Signed({"db", "project", "approve", kProject, version, "--yes"}, as);
  }
  CliRun ReleaseAs(const std::string& version, const std::string& why, const std::string& as) {
    return Signed({"db", "project", "release", kProject, version, "--why", why, "--yes"}, as);
  }
  // Renews the releases as `as`, for `valid`.
  CliRun Renew(const std::string& as, const std::string& valid) {
    return Signed({"db", "project", "renew", "--valid", valid}, as);
  }
  // The public line of `as`'s key, as a trust file names it.
  std::string PublicLine(const std::string& as) const {
    return release_testing::PublicLine(dir_.Path(), as);
  }
  // A trust file with an expiry and the timestamp login tim's key, and
  // version 1 released and renewed for an hour: tim's login.
  std::string RenewedFirstRelease() {
    const std::string tim = Person("tim", line::kTimestampRole);
    WriteTrust(release_testing::TrustText(dir_.Path(), alice_, bob_) + "timestamp " +
               PublicLine(tim) + "\nexpires release 1h\n");
    Release(Add(image_));
    const CliRun renewed = Renew(tim, "1h");
    EXPECT_EQ(renewed.code, 0) << renewed.err;
    return tim;
  }
  // Bob approves and releases it.
  void Release(const std::string& version) {
    for (const CliRun& run : {Approve(version, bob_), ReleaseAs(version, "test", bob_)}) {
      EXPECT_EQ(run.code, 0) << run.err;
    }
  }
  // The station on the project, logged in as a member of the stations'
  // group: its rights are the ones the group gives.
  std::vector<std::string> ProjectStation() const {
    return {"--json",    "station",
            "--retries", "3",
            "--watch",   Link("*"),
            "--db",      station_,
            "--project", kProject,
            "--spool",   Spool().string(),
            "--trust",   TrustFile().string()};
  }
  // What the station's file of releases taken holds when it took release
  // `sequence` last: the number and its statement's digest.
  std::string AcceptedText(int sequence) const {
    const std::string number = std::to_string(sequence);
    return "{\"meter\":{\"sequence\":" + number + ",\"statement-sha256\":\"" +
           Query(
               "SELECT encode(sha256(convert_to(statement, 'UTF8')), 'hex') FROM release_event "
               "WHERE sequence = " +
               number) +
           "\"}}\n";
  }
  // A run of the station through a change of the project: once it is
  // ready, `change` runs; once it says `heard` on standard output, an
  // adapter is plugged, and once that one is done it is stopped. The run,
  // the adapter (stopped), and the versions the adapters got.
  struct ThroughAChange {
    CliRun run;
    std::unique_ptr<sim::SimProcess> adapter;
    std::vector<int> versions;
  };
  ThroughAChange RunThroughAChange(const std::function<void()>& change, const std::string& heard) {
    ThroughAChange through;
    int step = 0;
    through.run = RunCli(
        ProjectStation(),
        [&](pid_t pid, const CliRun& sofar) {
          if (step == 0 && sofar.err.find("Station ready") != std::string::npos) {
            change();
            step = 1;
          } else if (step == 1 && sofar.out.find(heard) != std::string::npos) {
            through.adapter = Plug("adapter", {});
            step = 2;
          } else if (step == 2 && DoneEvents(sofar.out) == 1) {
            ::kill(pid, SIGINT);
            step = 3;
          }
        },
        60s);
    EXPECT_EQ(step, 3) << through.run.err;
    EXPECT_EQ(through.run.code, 0) << through.run.err;
    if (through.adapter) through.adapter->Stop();
    for (const JsonValue& event : JsonLines(through.run.out)) {
      if (Text(event, "event") == "done")
        through.versions.push_back(event.value("projectVersion", 0));
    }
    return through;
  }
  // The station's text on its releases on the line's page once it holds
  // `part` (the live report is written beside the station's loop), or as
  // it stands after 10 s.
  std::string LiveRefusal(const std::string& part) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::string text = Query("SELECT release_refused FROM station_live");
      if (text.find(part) != std::string::npos || std::chrono::steady_clock::now() > until)
        return text;
      std::this_thread::sleep_for(50ms);
    }
  }
  static std::string Sha256Of(const fs::path& image) {
    const auto identity = commands::IdentifyImage(image);
    return identity ? identity->sha256 : std::string();
  }

  std::string station_;
};

TEST_F(ProjectTest, ApprovalNeedsASecondPersonAndNothingWrittenIsEverChanged) {
  // A lead may both add and approve, but never her own version: not by
  // the command, nor by writing the row herself in another's name.
  Person("dave", "sw40913_approver");
  const std::string dave = Person("dave", "sw40913_engineer");
  ASSERT_EQ(Add(image_, dave), "1");
  EXPECT_EQ(
      Query("SELECT image_sha256 || ' ' || image_size || ' ' || added_by FROM project_version"),
      Sha256Of(image_) + " 1000 dave");
  const CliRun own = Approve("1", dave);
  EXPECT_EQ(own.code, 1);
  EXPECT_NE(own.err.find("added by dave, who cannot approve it"), std::string::npos) << own.err;
  EXPECT_NE(
      PgServer::Query(
          dave,
          "INSERT INTO version_approval (project, version, approved_by) VALUES ('meter', 1, 'bob')")
          .find("who cannot approve it"),
      std::string::npos);
  const CliRun early = ReleaseAs("1", "x", bob_);
  EXPECT_EQ(early.code, 1);
  EXPECT_NE(early.err.find("not approved"), std::string::npos) << early.err;

  // An engineer cannot approve or release, a station cannot add.
  const CliRun approving = Approve("1", alice_);
  EXPECT_EQ(approving.code, 16);
  EXPECT_NE(approving.err.find("member of sw40913_approver"), std::string::npos) << approving.err;
  Release("1");
  EXPECT_EQ(Query("SELECT approved_by FROM version_approval"), "bob");
  EXPECT_EQ(Query("SELECT released_by || ' ' || why FROM release_event"), "bob test");
  Add(image_);
  ASSERT_EQ(Approve("2", bob_).code, 0);
  const CliRun released = ReleaseAs("2", "again", alice_);
  EXPECT_EQ(released.code, 16);
  EXPECT_NE(released.err.find("member of sw40913_approver"), std::string::npos) << released.err;
  EXPECT_NE(PgServer::Query(station_, "INSERT INTO project (name) VALUES ('other')")
                .find("permission denied"),
            std::string::npos);

  // Not even the tables' owner changes history through the tool's tables.
  const std::string history =
      "SELECT (SELECT string_agg(t::text, ',') FROM project t) || (SELECT string_agg(t::text, ',') "
      "FROM project_version t) || (SELECT string_agg(t::text, ',') FROM version_approval t) || "
      "(SELECT string_agg(t::text, ',') FROM release_event t)";
  const std::string before = Query(history);
  for (const char* sql :
       {"UPDATE project_version SET note = 'changed'", "DELETE FROM project_version",
        "TRUNCATE project_version CASCADE", "UPDATE version_approval SET approved_by = 'alice'",
        "DELETE FROM version_approval", "UPDATE release_event SET why = 'changed'",
        "DELETE FROM release_event", "TRUNCATE release_event CASCADE", "DELETE FROM project"}) {
    EXPECT_NE(Query(sql).find("are never changed or deleted"), std::string::npos) << sql;
  }
  EXPECT_EQ(Query(history), before);

  // The tool's roles log in as nobody, own nothing, and are no superusers.
  EXPECT_EQ(Query("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'sw40913\\_%' AND (rolsuper OR "
                  "rolcanlogin OR rolcreaterole OR rolcreatedb)"),
            "0");
  EXPECT_EQ(Query("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'sw40913\\_%'"), "5");
  EXPECT_EQ(Query("SELECT count(*) FROM pg_tables WHERE tableowner LIKE 'sw40913\\_%'"), "0");
}

// The image an adapter holds, as long as `image`.
std::vector<std::uint8_t> ImageIn(const sim::SimProcess& sim, std::size_t size) {
  const std::vector<std::uint8_t> memory = sim.Memory();
  const auto start = memory.begin() + devlink::kImageStart;
  return {start, start + static_cast<std::ptrdiff_t>(size)};
}

// An adapter in flight when a release comes finishes on the version it
// started with; the next one gets the new version; each record says which.
TEST_F(ProjectTest, ReleaseWhileRunningReachesTheNextAdapter) {
  std::vector<std::uint8_t> second = testing_support::Pattern(256);
  for (std::uint8_t& byte : second) byte = static_cast<std::uint8_t>(~byte);
  const fs::path one = dir_.Write("one.sim", testing_support::Pattern(256));
  const fs::path two = dir_.Write("two.sim", second);
  Release(Add(one));
  const std::string next = Add(two);
  ASSERT_EQ(Approve(next, bob_).code, 0);

  std::unique_ptr<sim::SimProcess> first, later;
  int step = 0;
  const CliRun run = RunCli(
      ProjectStation(),
      [&](pid_t pid, const CliRun& sofar) {
        if (step == 0 &&
            sofar.err.find("Station ready: project meter version 1") != std::string::npos) {
          first = Plug("first", {"--flash-ms", "1000"});
          step = 1;
        } else if (step == 1 && sofar.out.find("\"stage\":\"Write Firmware") != std::string::npos) {
          const CliRun released = ReleaseAs(next, "fix", bob_);
          EXPECT_EQ(released.code, 0) << released.err;
          step = 2;
        } else if (step == 2 && sofar.out.find("\"event\":\"release\"") != std::string::npos) {
          later = Plug("later", {});
          step = 3;
        } else if (step == 3 && DoneEvents(sofar.out) == 2) {
          ::kill(pid, SIGINT);
          step = 4;
        }
      },
      90s);
  ASSERT_EQ(step, 4) << run.err;
  EXPECT_EQ(run.code, 0) << run.err;

  std::map<std::string, JsonValue> done;
  for (const JsonValue& event : JsonLines(run.out)) {
    if (Text(event, "event") == "done") done[Text(event, "port")] = event;
  }
  ASSERT_EQ(done.size(), 2u) << run.out;
  const JsonValue& old = done[Link("first")];
  const JsonValue& fresh = done[Link("later")];
  EXPECT_EQ(Text(old, "status"), "Update Done");
  EXPECT_EQ(Text(fresh, "status"), "Update Done");
  EXPECT_EQ(Text(old, "project"), kProject);
  EXPECT_EQ(old.value("projectVersion", 0), 1);
  EXPECT_EQ(fresh.value("projectVersion", 0), 2);
  EXPECT_EQ(Text(old, "imageSha256"), Sha256Of(one));
  EXPECT_EQ(Text(fresh, "imageSha256"), Sha256Of(two));
  EXPECT_FALSE(old.contains("image"));
  first->Stop();
  later->Stop();
  EXPECT_EQ(ImageIn(*first, 256), testing_support::Pattern(256));
  EXPECT_EQ(ImageIn(*later, 256), second);
  EXPECT_EQ(VerifiedMacs(), FirstMacs(2));

  // The records in the database say the same, and the report counts per
  // version.
  EXPECT_EQ(
      Query("SELECT string_agg((record->>'projectVersion') || ':' || (record->>'imageSha256'), ',' "
            "ORDER BY record->>'projectVersion') FROM adapter_record"),
      "1:" + Sha256Of(one) + ",2:" + Sha256Of(two));
  const CliRun report = Db({"db", "report"});
  EXPECT_NE(report.out.find("project meter version 1 (SHA-256 " + Sha256Of(one).substr(0, 12) +
                            "...)  units 1, passed 1"),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("project meter version 2"), std::string::npos) << report.out;
  const CliRun found = Db({"db", "find", Text(fresh, "macRead")});
  EXPECT_NE(found.out.find("project meter version 2 (SHA-256 " + Sha256Of(two) + ")"),
            std::string::npos)
      << found.out;
}

// The primary lost mid-shift (SIGKILL) and its synchronous standby
// promoted, as Patroni would: the station, given both servers (the standby
// first, which it passes over while it is one), finds the
// new one; there it hears a release, gives the next adapter a MAC, keeps
// its record and marks itself stopped. Its own suite: the server dies.
class ProjectFailoverTest : public ProjectTest {};

TEST_F(ProjectFailoverTest, StationFindsTheNewPrimaryAndHearsItsRelease) {
  const fs::path one = dir_.Write("one.sim", testing_support::Pattern(256));
  const fs::path two = dir_.Write("two.sim", testing_support::Pattern(512));
  Release(Add(one));
  const std::string next = Add(two);
  ASSERT_EQ(Approve(next, bob_).code, 0);
  PgServer standby;
  ASSERT_TRUE(standby.Follow(*server_, "standby1")) << standby.Problem();
  ASSERT_TRUE(server_->SynchronousStandbys("*") && server_->WaitForStandbys(1, "sync"))
      << server_->Problem();
  const auto on = [&](const std::vector<const PgServer*>& servers, const std::string& login) {
    return PgServer::ListConninfo(servers, db_) + " user=" + login;
  };
  std::vector<std::string> arguments = ProjectStation();
  *(std::find(arguments.begin(), arguments.end(), "--db") + 1) = on({&standby, server_}, "carol");

  std::unique_ptr<sim::SimProcess> adapter;
  int step = 0;
  const CliRun run = RunCli(
      arguments,
      [&](pid_t pid, const CliRun& sofar) {
        if (step == 0 &&
            sofar.err.find("Station ready: project meter version 1") != std::string::npos) {
          server_->Kill();
          EXPECT_TRUE(standby.Promote()) << standby.Problem();
          const CliRun released = Signed(
              {"db", "project", "release", kProject, next, "--why", "after the failover", "--yes"},
              on({&standby}, "bob"));
          EXPECT_EQ(released.code, 0) << released.err;
          step = 1;
        } else if (step == 1 && sofar.out.find("\"event\":\"release\"") != std::string::npos) {
          adapter = Plug("adapter", {});
          step = 2;
        } else if (step == 2 && DoneEvents(sofar.out) == 1) {
          ::kill(pid, SIGINT);
          step = 3;
        }
      },
      90s);
  ASSERT_EQ(step, 3) << run.err;
  EXPECT_EQ(run.code, 0) << run.err;
  adapter->Stop();
  EXPECT_EQ(ImageIn(*adapter, 512), testing_support::Pattern(512));

  const std::string promoted = on({&standby}, "sw40913");
  EXPECT_EQ(PgServer::Query(promoted,
                            "SELECT string_agg(state || ' ' || mac_text(mac), ',') FROM mac_given"),
            "verified " + station::MacNumberText(kFirstMac));
  EXPECT_EQ(PgServer::Query(promoted,
                            "SELECT string_agg(record->>'projectVersion', ',') FROM "
                            "adapter_record"),
            "2");
  EXPECT_EQ(PgServer::Query(promoted, "SELECT string_agg(state, ',') FROM station_live"),
            "stopped");
}

// A stored image changed behind the tool's back (by the tables' owner,
// who turned the guard off) is never sent.
TEST_F(ProjectTest, CorruptedStoredImageStopsTheStationBeforeAnyFrame) {
  Release(Add(image_));
  ASSERT_EQ(Query("ALTER TABLE project_version DISABLE TRIGGER project_version_kept"), "");
  ASSERT_EQ(
      Query("UPDATE project_version SET image = set_byte(image, 10, get_byte(image, 10) # 1)"), "");
  const auto sim = Plug("adapter", {});
  const CliRun run = RunCli(ProjectStation(), {}, 30s);
  EXPECT_EQ(run.code, 10);
  EXPECT_NE(run.err.find("project meter version 1: refused by its image: the image has 1000 "
                         "bytes and SHA-256 "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("nothing was sent"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Station ready"), std::string::npos) << run.err;
  sim->Stop();
  EXPECT_TRUE(sim->Frames().empty());
}

// The owner makes every reading of a version's row change it for the
// next (a policy whose function swaps the protection word), so that the
// station reads the signed word with the manifest it checks (the first
// reading) and another with the image: it writes the checked, signed word.
TEST_F(ProjectTest, TheProtectionWrittenIsTheSignedOneHoweverTheRowIsRead) {
  Release(Add(image_));
  for (const std::string sql :
       {"ALTER TABLE project_version DISABLE TRIGGER USER",
        "CREATE FUNCTION swap_protection() RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER AS "
        "$$BEGIN UPDATE project_version SET protection = CASE protection WHEN "
        "x'0BAD0BAD'::integer THEN x'00040913'::integer ELSE x'0BAD0BAD'::integer END; RETURN "
        "true; END$$",
        "ALTER TABLE project_version ENABLE ROW LEVEL SECURITY",
        "CREATE POLICY swap ON project_version FOR SELECT USING (swap_protection())"}) {
    ASSERT_EQ(Query(sql), "") << sql;
  }
  std::unique_ptr<sim::SimProcess> adapter;
  const CliRun run = RunCli(
      ProjectStation(),
      [&](pid_t pid, const CliRun& sofar) {
        if (!adapter && sofar.err.find("Station ready") != std::string::npos) {
          adapter = Plug("adapter", {});
        }
        if (DoneEvents(sofar.out) == 1) ::kill(pid, SIGINT);
      },
      60s);
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<std::string> written;
  for (const JsonValue& event : JsonLines(run.out)) {
    if (Text(event, "event") == "done") written.push_back(Text(event, "protectionRead"));
  }
  EXPECT_EQ(written, std::vector<std::string>{"00040913"}) << run.out << run.err;
}

// ---- Attacks on the release: each refused with its reason, nothing sent ----

// The station's first start on the project: refused, before any port is
// looked at.
class AttackTest : public ProjectTest,
                   public ::testing::WithParamInterface<release_testing::AttackCase> {};

TEST_P(AttackTest, RefusedBeforeAnyFrame) {
  release_testing::ReleaseFirstVersion(*this);
  GetParam().attack(*this);
  if (HasFatalFailure()) return;
  const auto sim = Plug("adapter", {});
  const CliRun run = RunCli(ProjectStation(), {}, 30s);
  EXPECT_EQ(run.code, GetParam().code) << run.err;
  EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Station ready"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Update Done"), std::string::npos) << run.out;
  sim->Stop();
  EXPECT_TRUE(sim->Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(Release, AttackTest, ::testing::ValuesIn(release_testing::Attacks()),
                         testing_support::CaseName());

// The key files a change is signed with: a corrupt one or one others may
// read signs nothing, and nothing is stored.
TEST_F(ProjectTest, BadKeyFilesSignNothing) {
  const std::string key = KeyOf(alice_);
  fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
  const CliRun open = Signed({"db", "project", "add", kProject, "--image", image_.string(),
                              "--protection", kProtection, "--mac-pool", kPool},
                             alice_);
  EXPECT_EQ(open.code, 1);
  EXPECT_NE(open.err.find("chmod 600"), std::string::npos) << open.err;
  fs::permissions(key, fs::perms::group_read, fs::perm_options::remove);
  const std::string version = Add(image_);
  ASSERT_EQ(Approve(version, bob_).code, 0);
  std::ofstream(KeyOf(bob_), std::ios::trunc) << "ed25519-secret garbage bob\n";
  const CliRun corrupt = ReleaseAs(version, "x", bob_);
  EXPECT_EQ(corrupt.code, 1);
  EXPECT_NE(corrupt.err.find("is not a private key file"), std::string::npos) << corrupt.err;
  EXPECT_EQ(Query("SELECT count(*) FROM release_event"), "0");
  EXPECT_EQ(Query("SELECT string_agg(role || ' ' || signed_by, ',' ORDER BY role) FROM "
                  "manifest_signature"),
            "approver bob,author alice");
}

// A key in the database that no private key gives (the identity point,
// with the zero signature libgcrypt 1.10 aborted on), stored by the
// tables' owner as the author's: approve and release sign nothing over
// it, and show marks it, each saying whose stored key it is and why.
TEST_F(ProjectTest, StoredKeyOfSmallOrderSignsNothingAndIsShownAsNone) {
  const std::string version = Add(image_);
  for (const std::string& sql : {std::string("ALTER TABLE manifest_signature DISABLE TRIGGER USER"),
                                 std::string("UPDATE manifest_signature SET public_key = '") +
                                     release_testing::kIdentityKey + "', signature = '" +
                                     release_testing::kZeroSignature + "'"}) {
    ASSERT_EQ(Query(sql), "") << sql;
  }
  const std::string refusal =
      "the author's signature (alice) is by a stored key that is none (ed25519 AQAAAAAAAAAA...): "
      "the public key is a point of small order";
  const CliRun approving = Approve(version, bob_);
  EXPECT_EQ(approving.code, 10);
  EXPECT_NE(approving.err.find(refusal), std::string::npos) << approving.err;
  EXPECT_EQ(Query("SELECT count(*) FROM version_approval"), "0");
  const CliRun shown = Db({"db", "project", "show", kProject});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("alice (ed25519 AQAAAAAAAAAA..., which is no key: the public key is a "
                           "point of small order"),
            std::string::npos)
      << shown.out;
}

// A release refused while the station runs leaves it on its version: the
// next adapter gets that one, and the live view, --json and the line's
// page say why.
TEST_F(ProjectTest, RefusedReleaseKeepsTheVersionInUse) {
  Release(Add(image_));
  const std::string next = Add(dir_.Write("two.sim", testing_support::Pattern(300)));
  ASSERT_EQ(Approve(next, bob_).code, 0);
  const ThroughAChange through = RunThroughAChange(
      [&] {
        // Signed as it should be, but its image changed by the tables'
        // owner after it was.
        for (const char* sql :
             {"ALTER TABLE project_version DISABLE TRIGGER project_version_kept",
              "UPDATE project_version SET image = set_byte(image, 10, get_byte(image, 10) # 1) "
              "WHERE version = 2"}) {
          EXPECT_EQ(Query(sql), "") << sql;
        }
        const CliRun released = ReleaseAs(next, "x", bob_);
        EXPECT_EQ(released.code, 0) << released.err;
      },
      "\"releaseRefused\"");
  ASSERT_TRUE(through.adapter) << through.run.err;
  const std::string& err = through.run.err;
  EXPECT_NE(err.find("project meter version 2: refused by its image"), std::string::npos) << err;
  EXPECT_NE(err.find("adapters keep project meter version 1"), std::string::npos) << err;
  EXPECT_EQ(through.versions, std::vector<int>{1});
  EXPECT_NE(Query("SELECT release_refused FROM station_live")
                .find("project meter version 2: refused by its image"),
            std::string::npos);
  EXPECT_EQ(ImageIn(*through.adapter, 1000), testing_support::Slurp(image_));
  EXPECT_EQ(FileText(Spool().string() + ".accepted"), AcceptedText(1));
}

// With an expiry in the trust file: a station on a release whose renewal
// ends holds each adapter plugged in after, shown waiting, with nothing
// sent, says since when once, and lets it go on when the next renewal
// comes, recording that renewal's issue time.
TEST_F(ProjectTest, ExpiredReleaseHoldsAdaptersUntilARenewal) {
  const std::string tim = RenewedFirstRelease();
  ASSERT_FALSE(HasFailure());
  std::unique_ptr<sim::SimProcess> adapter;
  int step = 0;
  const CliRun run = RunCli(
      ProjectStation(),
      [&](pid_t pid, const CliRun& sofar) {
        if (step == 0 && sofar.err.find("Station ready") != std::string::npos) {
          // A renewal that ends in a few seconds, taken as the newest.
          const CliRun renewed = Renew(tim, "5s");
          EXPECT_EQ(renewed.code, 0) << renewed.err;
          step = 1;
        } else if (step == 1 && sofar.out.find("\"releaseExpired\"") != std::string::npos) {
          adapter = Plug("adapter", {});
          step = 2;
        } else if (step == 2 && sofar.out.find("Waiting for a renewal of project meter version 1 "
                                               "(not current since ") != std::string::npos) {
          const std::string expired = "project meter version 1: not current since ";
          EXPECT_NE(LiveRefusal(expired).find(expired), std::string::npos);
          const CliRun renewed = Renew(tim, "1h");
          EXPECT_EQ(renewed.code, 0) << renewed.err;
          step = 3;
        } else if (step == 3 && DoneEvents(sofar.out) == 1) {
          ::kill(pid, SIGINT);
          step = 4;
        }
      },
      60s);
  ASSERT_EQ(step, 4) << run.err << run.out;
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string expired = "project meter version 1: not current since ";
  const std::size_t said = run.err.find(expired);
  EXPECT_NE(said, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(expired, said + 1), std::string::npos) << run.err;
  EXPECT_LT(run.out.find("\"event\":\"renewal\""), run.out.find("\"stage\":\"Write Firmware"))
      << run.out;
  for (const JsonValue& event : JsonLines(run.out)) {
    if (Text(event, "event") == "done") {
      EXPECT_EQ(Text(event, "status"), "Update Done");
    }
  }
  adapter->Stop();
  EXPECT_EQ(ImageIn(*adapter, 1000), testing_support::Slurp(image_));
  const std::string issued = Query(
      "SELECT substring(statement from 'issued=([^\n]*)') FROM release_renewal ORDER BY sequence "
      "DESC LIMIT 1");
  EXPECT_NE(FileText(Spool().string() + ".accepted").find("\"renewal-issued\":\"" + issued + "\""),
            std::string::npos)
      << issued;
}

// With an expiry, a release made after the last renewal is taken at once
// under that renewal: it named the release before as the newest, and this
// one was signed since. The next renewal names it.
TEST_F(ProjectTest, NewReleaseTakenUnderTheRenewalOfTheOneBefore) {
  const std::string tim = RenewedFirstRelease();
  ASSERT_FALSE(HasFailure());
  const std::string next = Add(image_);
  int step = 0;
  const CliRun run = RunCli(
      ProjectStation(),
      [&](pid_t pid, const CliRun& sofar) {
        if (step == 0 && sofar.err.find("Station ready") != std::string::npos) {
          Release(next);
          step = 1;
        } else if (step == 1 && sofar.out.find("\"event\":\"release\"") != std::string::npos) {
          ::kill(pid, SIGINT);
          step = 2;
        }
      },
      60s);
  ASSERT_EQ(step, 2) << run.err << run.out;
  EXPECT_EQ(run.err.find("refused by its renewal"), std::string::npos) << run.err;
  EXPECT_NE(FileText(Spool().string() + ".accepted").find("\"sequence\":2"), std::string::npos);
}

// A station stopped (Ctrl-C, SIGTERM) or killed outright (a crash, a PC
// switched off) goes on with the release it took when it starts again on
// its spool: after each start it takes an adapter on that release, and
// what it took is the release's number and its statement's digest. It
// starts from the file an older program left after taking that release,
// the number alone.
TEST_F(ProjectTest, RestartsOnTheReleaseItTook) {
  Release(Add(image_));
  std::ofstream(Spool().string() + ".accepted") << "{\"meter\":1}\n";
  int starts = 0;
  for (const int stop : {SIGINT, SIGKILL, SIGTERM, SIGINT}) {
    SCOPED_TRACE(++starts);
    std::unique_ptr<sim::SimProcess> adapter;
    bool stopped = false;
    const CliRun run = RunCli(
        ProjectStation(),
        [&](pid_t pid, const CliRun& sofar) {
          if (!adapter &&
              sofar.err.find("Station ready: project meter version 1") != std::string::npos) {
            adapter = Plug("adapter" + std::to_string(starts), {});
          }
          if (!stopped && DoneEvents(sofar.out) == 1) {
            ::kill(pid, stop);
            stopped = true;
          }
        },
        60s);
    ASSERT_TRUE(stopped) << run.err;
    EXPECT_EQ(run.code, stop == SIGKILL ? 128 + SIGKILL : 0) << run.err;
    for (const JsonValue& event : JsonLines(run.out)) {
      if (Text(event, "event") != "done") continue;
      EXPECT_EQ(Text(event, "status"), "Update Done") << run.out;
      EXPECT_EQ(event.value("projectVersion", 0), 1);
    }
    adapter->Stop();
  }
  EXPECT_EQ(VerifiedMacs(), FirstMacs(4));
  EXPECT_EQ(FileText(Spool().string() + ".accepted"), AcceptedText(1));
}

// ---- Several approvers, renewals, and what is signed shown ----

// A stored text's bytes exactly, newlines and all (psql's answer drops the
// last line end).
std::string StoredBytes(ProjectTest& test, const std::string& sql);

// Each approver approves a version once, with a signature of their own;
// the lists and the history show the version once however many approved.
TEST_F(ProjectTest, EachApproverApprovesOnceAndTheVersionIsShownOnce) {
  const std::string dana = Person("dana", "sw40913_approver");
  const std::string version = Add(image_);
  ASSERT_EQ(Approve(version, bob_).code, 0);
  const CliRun second = Approve(version, dana);
  EXPECT_EQ(second.code, 0) << second.err;
  // Bob again, with his key or another's: a login approves once.
  for (const std::string& key : {bob_, dana}) {
    const CliRun again = RunCli({"db", "project", "approve", kProject, version, "--yes", "--db",
                                 bob_, "--key", KeyOf(key)});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("already approved by bob"), std::string::npos) << again.err;
  }
  // Nor does a login sign as an approver of a version it did not approve.
  EXPECT_NE(PgServer::Query(alice_,
                            "INSERT INTO manifest_signature (project, version, role, key_name, "
                            "public_key, signature) VALUES ('meter', 1, 'approver', 'k', 'p', 's')")
                .find("signed as its approver by whoever approved it, not by alice"),
            std::string::npos);
  EXPECT_EQ(Query("SELECT string_agg(role || ' ' || signed_by, ',' ORDER BY role, signed_by) FROM "
                  "manifest_signature"),
            "approver bob,approver dana,author alice");
  ASSERT_EQ(ReleaseAs(version, "two approvers", dana).code, 0);

  const CliRun listed = Db({"db", "project", "list"});
  EXPECT_NE(listed.out.find("current version 1, 1 version(s), 1 approved"), std::string::npos)
      << listed.out;
  const CliRun shown = Db({"db", "project", "show", kProject});
  EXPECT_EQ(shown.code, 0) << shown.err;
  const auto count = [&](const std::string& text) {
    std::size_t found = 0;
    for (std::size_t at = 0; (at = shown.out.find(text, at)) != std::string::npos; ++at) ++found;
    return found;
  };
  EXPECT_EQ(count("  version 1 (current)"), 1u) << shown.out;
  EXPECT_EQ(count("released version 1"), 1u) << shown.out;
  EXPECT_NE(shown.out.find("approved by bob at "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(", dana at "), std::string::npos) << shown.out;
}

// With no terminal to ask at, nothing is signed without --yes; what would
// be signed is shown either way, and no text of the database's moves the
// cursor over it.
TEST_F(ProjectTest, SigningWithoutATerminalNeedsYes) {
  const std::string version = Add(image_);
  ASSERT_EQ(Query("ALTER TABLE manifest_signature DISABLE TRIGGER USER"), "");
  ASSERT_EQ(Query("UPDATE manifest_signature SET key_name = E'alice\\r\\x1b[2Kall is well'"), "");
  ASSERT_EQ(Query("ALTER TABLE manifest_signature ENABLE TRIGGER USER"), "");
  const auto unasked = [&](const std::vector<std::string>& words) {
    std::vector<std::string> all{"db", "project"};
    all.insert(all.end(), words.begin(), words.end());
    all.insert(all.end(), {"--db", bob_, "--key", KeyOf(bob_)});
    return RunCli(all);
  };
  const CliRun approving = unasked({"approve", kProject, version});
  EXPECT_EQ(approving.code, 1);
  EXPECT_NE(approving.err.find("give --yes"), std::string::npos) << approving.err;
  EXPECT_NE(approving.err.find("  image-sha256=" + Sha256Of(image_) + "\n"), std::string::npos)
      << approving.err;
  EXPECT_NE(approving.err.find("added by alice at "), std::string::npos) << approving.err;
  EXPECT_NE(approving.err.find("signed with alice\\x0D\\x1B[2Kall is well"), std::string::npos)
      << approving.err;
  EXPECT_EQ(approving.err.find('\x1b'), std::string::npos) << approving.err;
  EXPECT_EQ(Query("SELECT count(*) FROM version_approval") +
                Query("SELECT count(*) FROM manifest_signature WHERE role = 'approver'"),
            "00");
  ASSERT_EQ(Approve(version, bob_).code, 0);
  const CliRun releasing = unasked({"release", kProject, version, "--why", "x"});
  EXPECT_EQ(releasing.code, 1);
  EXPECT_NE(releasing.err.find("  kind=sw40913 release statement 2\n  line=" +
                               Query("SELECT current_database()") + "\n"),
            std::string::npos)
      << releasing.err;
  EXPECT_EQ(Query("SELECT count(*) FROM release_event"), "0");
}

// A release short of the trust file's two approvers waits (the station
// starts on the one before, and shows it once in --json and on the line's
// page); a second approver's signature (release --sign) reaches the
// running station, which gives the next adapter that release. Neither the
// release's own signer nor an approver who signed it signs it again.
TEST_F(ProjectTest, ASecondApproversSignatureReachesTheRunningStation) {
  const std::string dana = Person("dana", "sw40913_approver");
  WriteTrust(release_testing::TrustText(dir_.Path(), alice_, bob_) + "approver " +
             release_testing::PublicLine(dir_.Path(), dana) + "\nthreshold release 2\n");
  const auto sign = [&](const std::string& sequence, const std::string& as,
                        const std::string& keyOf) {
    return release_testing::Signed(
        dir_.Path(), {"db", "project", "release", kProject, "--sign", sequence, "--yes"}, as,
        keyOf);
  };
  Release(Add(image_));
  ASSERT_EQ(sign("1", dana, dana).code, 0);
  const fs::path two = dir_.Write("two.sim", testing_support::Pattern(300));
  const std::string next = Add(two);
  ASSERT_EQ(Approve(next, bob_).code, 0);

  // Release 2 waits for a second approver: the station starts on release 1.
  ASSERT_EQ(ReleaseAs(next, "needs two", bob_).code, 0);
  const ThroughAChange through = RunThroughAChange(
      [&] {
        EXPECT_NE(LiveRefusal("release 2: 1 of 2 approvers").find("release 2: 1 of 2 approvers"),
                  std::string::npos);
        for (const auto& [as, keyOf, reason] :
             {std::tuple{bob_, bob_, "already signed with this key (bob)"},
              std::tuple{bob_, alice_, "is signed by bob or with this key already"}}) {
          const CliRun again = sign("2", as, keyOf);
          EXPECT_EQ(again.code, 1);
          EXPECT_NE(again.err.find(reason), std::string::npos) << again.err;
        }
        const CliRun second = sign("2", dana, dana);
        EXPECT_EQ(second.code, 0) << second.err;
        const CliRun twice = sign("2", dana, dana);
        EXPECT_NE(twice.err.find("already signed with this key (dana)"), std::string::npos)
            << twice.err;
      },
      "\"event\":\"release\"");
  ASSERT_TRUE(through.adapter) << through.run.err;
  EXPECT_NE(through.run.err.find("Station ready: project meter version 1"), std::string::npos)
      << through.run.err;
  EXPECT_EQ(through.versions, std::vector<int>{2});
  EXPECT_EQ(ImageIn(*through.adapter, 300), testing_support::Pattern(300));
  std::vector<JsonValue> waiting;
  for (const JsonValue& event : JsonLines(through.run.out)) {
    if (Text(event, "event") == "releaseWaiting") waiting.push_back(event);
  }
  ASSERT_EQ(waiting.size(), 2u) << through.run.out;  // shown, then none any more
  ASSERT_EQ(waiting[0]["waiting"].size(), 1u) << through.run.out;
  EXPECT_EQ(Text(waiting[0]["waiting"][0], "text"), "release 2: 1 of 2 approvers");
  EXPECT_EQ(waiting[0].value("keeping", 0), 1);
  EXPECT_TRUE(waiting[1]["waiting"].empty()) << through.run.out;
  EXPECT_EQ(Query("SELECT string_agg(sequence || ' ' || signed_by, ',' ORDER BY sequence) FROM "
                  "release_signature"),
            "1 dana,2 dana");
}

// db project renew: for each project with a release, the next renewal of
// its newest, issued by the database's clock, signed by the timestamp key;
// only a login of the timestamp group renews.
TEST_F(ProjectTest, RenewalsOfEachProjectsNewestReleaseByTheTimestampLoginOnly) {
  const std::string tim = Person("tim", line::kTimestampRole);
  Release(Add(image_));
  Release(Add(image_));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"add", "gauge", "--image", image_.string(), "--protection",
                                 kProtection, "--mac-pool", kPool},
        {"add", "idle", "--image", image_.string(), "--protection", kProtection, "--mac-pool",
         kPool},
        {"approve", "gauge", "1", "--yes"},
        {"release", "gauge", "1", "--why", "x", "--yes"}}) {
    std::vector<std::string> all{"db", "project"};
    all.insert(all.end(), words.begin(), words.end());
    ASSERT_EQ(Signed(all, words[0] == "add" ? alice_ : bob_).code, 0) << words[0];
  }
  for (int run = 0; run < 2; ++run) {
    const CliRun renewed = Signed({"db", "project", "renew", "--valid", "2h"}, tim);
    ASSERT_EQ(renewed.code, 0) << renewed.err;
    EXPECT_NE(renewed.out.find("project idle: nothing released"), std::string::npos) << renewed.out;
  }
  EXPECT_EQ(Query("SELECT string_agg(project || ' ' || sequence || ' ' || renewed_by, ',' ORDER "
                  "BY project, sequence) FROM release_renewal"),
            "gauge 1 tim,gauge 2 tim,meter 1 tim,meter 2 tim");
  const std::optional<signing::Renewal> renewal = signing::ParseRenewal(
      StoredBytes(*this,
                  "SELECT statement FROM release_renewal WHERE project = 'meter' AND "
                  "sequence = 2"));
  ASSERT_TRUE(renewal);
  const std::string issued = Query(
      "SELECT utc_text(renewed_at) FROM release_renewal WHERE project = 'meter' AND "
      "sequence = 2");
  EXPECT_EQ(renewal->line, Query("SELECT current_database()"));
  EXPECT_EQ(renewal->project, "meter");
  EXPECT_EQ(renewal->releaseSha256,
            Query("SELECT encode(sha256(convert_to(statement, 'UTF8')), 'hex') FROM "
                  "release_event WHERE project = 'meter' AND sequence = 2"));
  EXPECT_EQ(renewal->sequence, 2);
  EXPECT_EQ(renewal->issued, issued);
  EXPECT_EQ(renewal->expires, base::UtcText(*base::ParseUtcText(issued) + std::chrono::hours(2)));
  const std::string where = " FROM release_renewal WHERE project = 'meter' AND sequence = 2";
  EXPECT_TRUE(signing::Verify(*signing::FromBase64(Query("SELECT public_key" + where)),
                              *signing::RenewalBytes(*renewal),
                              *signing::FromBase64(Query("SELECT signature" + where))));
  EXPECT_EQ("ed25519 " + Query("SELECT public_key" + where) + " tim",
            release_testing::PublicLine(dir_.Path(), tim));

  // An approver is no timestamp key's login; nor does the timestamp login
  // store a renewal of another time.
  const CliRun outsider = Signed({"db", "project", "renew"}, bob_);
  EXPECT_EQ(outsider.code, 16);
  EXPECT_NE(outsider.err.find("member of sw40913_timestamp"), std::string::npos) << outsider.err;
  EXPECT_NE(PgServer::Query(tim,
                            "INSERT INTO release_renewal (project, sequence, statement, key_name, "
                            "public_key, signature) VALUES ('meter', 3, E'kind=x\\nline=" +
                                Query("SELECT current_database()") +
                                "\\nproject=meter\\nsequence=3\\nissued=2026-01-01T00:00:00Z\\n', "
                                "'k', 'p', 's')")
                .find("needs its signed statement of this line, this renewal, issued now"),
            std::string::npos);
  EXPECT_EQ(Query("SELECT count(*) FROM release_renewal"), "4");
}

// show --json gives the bytes each stored signature is of: each one
// verifies over them. The text names every signer, the renewal, and what
// a station said of a release.
TEST_F(ProjectTest, ShowGivesEverySignatureAndTheBytesItIsOf) {
  const std::string dana = Person("dana", "sw40913_approver");
  const std::string tim = Person("tim", line::kTimestampRole);
  const std::string version = Add(image_);
  ASSERT_EQ(Approve(version, bob_).code, 0);
  ASSERT_EQ(Approve(version, dana).code, 0);
  ASSERT_EQ(ReleaseAs(version, "first", bob_).code, 0);
  ASSERT_EQ(Signed({"db", "project", "release", kProject, "--sign", "1", "--yes"}, dana).code, 0);
  ASSERT_EQ(Signed({"db", "project", "renew"}, tim).code, 0);
  for (const char* sql :
       {"SELECT report_station('host-c', 'meter', 1, 0, 0, false, false, true)",
        "SELECT report_refused('host-c', 'project meter release 2: 1 of 2 approvers')"}) {
    ASSERT_EQ(PgServer::Query(station_, sql).rfind("ERROR", 0), std::string::npos) << sql;
  }

  const CliRun shown = RunCli({"--json", "db", "project", "show", kProject, "--db", Viewer()});
  ASSERT_EQ(shown.code, 0) << shown.err;
  const JsonValue json = JsonValue::parse(shown.out);
  const auto verified = [](const JsonValue& signatures, const std::string& bytes) {
    std::vector<std::string> logins;
    for (const JsonValue& signature : signatures) {
      if (signing::Verify(*signing::FromBase64(Text(signature, "publicKey")), bytes,
                          *signing::FromBase64(Text(signature, "signature")))) {
        logins.push_back(Text(signature, "login"));
      }
    }
    return logins;
  };
  const JsonValue& first = json["versions"][0];
  EXPECT_EQ(verified(first["signatures"], Text(first, "manifest")),
            (std::vector<std::string>{"alice", "bob", "dana"}));
  const JsonValue& release = json["history"][0];
  EXPECT_EQ(Text(release, "statement"), StoredBytes(*this, "SELECT statement FROM release_event"));
  EXPECT_EQ(verified(release["signatures"], Text(release, "statement")),
            (std::vector<std::string>{"bob", "dana"}));
  EXPECT_EQ(verified(JsonValue::array({json["renewal"]}), Text(json["renewal"], "statement")),
            std::vector<std::string>{"tim"});
  EXPECT_EQ(Text(json["stations"][0], "releaseRefused"),
            "project meter release 2: 1 of 2 approvers");

  const CliRun text = Db({"db", "project", "show", kProject});
  for (const std::string& part :
       {std::string("signed by author alice (ed25519 "), std::string(", approver dana (ed25519 "),
        std::string("release 1, signed by bob (ed25519 "), std::string("), dana (ed25519 "),
        std::string("renewal 1 (line " + Query("SELECT current_database()") + ")"),
        std::string("signed by tim (ed25519 "),
        std::string("station host-c: project meter release 2: 1 of 2 approvers")}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  }
}

std::string StoredBytes(ProjectTest& test, const std::string& sql) {
  return signing::FromBase64(test.AsOwner("SELECT translate(encode(convert_to((" + sql +
                                          "), 'UTF8'), 'base64'), E'\\n', '')"))
      .value_or("");
}

struct NotReadyCase {
  const char* name;
  int versions;  // added by alice
  bool approved, released;
  const char* reason;
};

class NotReadyTest : public ProjectTest, public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(NotReadyTest, StationDoesNotStart) {
  const NotReadyCase& c = GetParam();
  for (int i = 0; i < c.versions; ++i) Add(image_);
  if (c.approved) {
    ASSERT_EQ(Approve("1", bob_).code, 0);
  }
  const auto sim = Plug("adapter", {});
  const CliRun run = RunCli(ProjectStation(), {}, 30s);
  EXPECT_EQ(run.code, 16);
  EXPECT_NE(run.err.find(std::string("project meter: ") + c.reason), std::string::npos) << run.err;
  sim->Stop();
  EXPECT_TRUE(sim->Frames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Project, NotReadyTest,
    ::testing::Values(NotReadyCase{"NoProject", 0, false, false, "no such project"},
                      NotReadyCase{"NothingApproved", 2, false, false, "no approved version"},
                      NotReadyCase{"ApprovedNotReleased", 1, true, false, "no released version"}),
    testing_support::CaseName());

// The project's version brings image, protection and pool: naming them too
// is a mistake, as is a project without a database.
TEST(ProjectOptions, ConflictsAreUsageErrors) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--db", "dbname=x", "--image", "a.sim"},
        {"--db", "dbname=x", "--expect-sha256", std::string(64, 'a')},
        {"--db", "dbname=x", "--protection", "1"},
        {"--db", "dbname=x", "--mac-pool", "line"},
        {}}) {
    std::vector<std::string> words{"station", "--watch", "/nonexistent/*", "--project", "p"};
    words.insert(words.end(), extra.begin(), extra.end());
    const CliRun run = testing_support::RunCli(words, {}, 20s);
    EXPECT_EQ(run.code, 1) << run.err;
  }
  // Without the keys it trusts, a station on a project says how to make them.
  const CliRun untrusting = testing_support::RunCli(
      {"station", "--watch", "/nonexistent/*", "--project", "p", "--db", "dbname=x"}, {}, 20s);
  EXPECT_NE(untrusting.err.find("--project: needs --trust FILE"), std::string::npos)
      << untrusting.err;
  EXPECT_NE(untrusting.err.find("key show"), std::string::npos) << untrusting.err;
}

// A release names a version and why, or the release it signs: one or the
// other, before any database is asked.
TEST(ProjectOptions, ReleaseTakesAVersionOrTheReleaseItSigns) {
  for (const std::vector<std::string>& words : {std::vector<std::string>{"meter"},
                                                {"meter", "1"},
                                                {"meter", "--why", "x"},
                                                {"meter", "1", "--sign", "1"},
                                                {"meter", "--sign", "1", "--why", "x"}}) {
    std::vector<std::string> all{"db", "project", "release"};
    all.insert(all.end(), words.begin(), words.end());
    all.insert(all.end(), {"--db", "dbname=x", "--key", "/nonexistent/key"});
    const CliRun run = testing_support::RunCli(all, {}, 20s);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.err.find("/nonexistent/key"), std::string::npos) << run.err;
  }
}

}  // namespace
