#include "tests/release_attacks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/utc_time.h"
#include "tests/db_fixture.h"

namespace release_testing {

namespace {

std::string PublicLineOf(const ReleaseLine& line, const std::string& login) {
  return PublicLine(line.TrustFile().parent_path(), login);
}

// Appends `text` to the stations' trust file: their set-up, not the
// database, changed.
void Trusting(ReleaseLine& line, const std::string& text) {
  std::ofstream(line.TrustFile(), std::ios::app) << text;
}
// The login "tim", a member of `group`, whose key the trust file names as
// the timestamp key of a line whose releases expire.
std::string Timestamp(ReleaseLine& line, const std::string& group = line::kTimestampRole) {
  const std::string tim = line.Member("tim", group);
  Trusting(line, "timestamp " + PublicLineOf(line, tim) + "\nexpires release 1h\n");
  return tim;
}
// Renews every project's newest release as the login `as`, signed with
// the key of `keyOf`, valid for `valid`.
void Renew(ReleaseLine& line, const std::string& as, const std::string& keyOf,
           const std::string& valid = "1h") {
  const CliRun run = line.SignedAs({"db", "project", "renew", "--valid", valid}, as, keyOf);
  ASSERT_EQ(run.code, 0) << run.err;
}
// Two more approvers, carl and dave, in the trust file, and a release
// needing two of the three.
void TwoOfThree(ReleaseLine& line) {
  Trusting(line, "approver " + PublicLineOf(line, line.Member("carl", line::kApproverRole)) +
                     "\napprover " + PublicLineOf(line, line.Member("dave", line::kApproverRole)) +
                     "\nthreshold release 2\n");
}

// Adds a version of the image to `project` as alice.
void Add(ReleaseLine& line, const std::string& project = kProject) {
  const CliRun added =
      line.SignedAs({"db", "project", "add", project, "--image", line.ImageFile().string(),
                     "--protection", kProtection, "--mac-pool", station_testing::kPool},
                    line.Alice(), line.Alice());
  EXPECT_EQ(added.code, 0) << added.err;
}
CliRun Approve(ReleaseLine& line, const std::string& version, const std::string& as,
               const std::string& project = kProject) {
  return line.SignedAs({"db", "project", "approve", project, version, "--yes"}, as, as);
}
CliRun ReleaseAs(ReleaseLine& line, const std::string& version, const std::string& as,
                 const std::string& keyOf, const std::string& project = kProject) {
  return line.SignedAs({"db", "project", "release", project, version, "--why", "x", "--yes"}, as,
                       keyOf);
}
// Bob approves and releases it.
void Release(ReleaseLine& line, const std::string& version, const std::string& project = kProject) {
  for (const CliRun& run : {Approve(line, version, line.Bob(), project),
                            ReleaseAs(line, version, line.Bob(), line.Bob(), project)}) {
    EXPECT_EQ(run.code, 0) << run.err;
  }
}
// Adds version 2 as alice.
void AddSecond(ReleaseLine& line) {
  Add(line);
  ASSERT_EQ(line.AsOwner("SELECT max(version) FROM project_version"), "2");
}

// Runs `statements` as the database's owner, its guards off first: what
// they change are rows the triggers keep.
void Unguarded(ReleaseLine& line, const std::vector<std::string>& statements) {
  for (const char* table : {"project_version", "manifest_signature", "release_event"}) {
    // USER switches off the tables' own triggers but leaves constraints in force, so the replay
    // case still has to drop a unique key itself. An empty answer counts as success.
    ASSERT_EQ(line.AsOwner(std::string("ALTER TABLE ") + table + " DISABLE TRIGGER USER"), "");
  }
  for (const std::string& sql : statements) ASSERT_EQ(line.AsOwner(sql), "") << sql;
}

// Release 1's row gone: the release made after it, short of the
// thresholds, is the only one, and the station is offered it (with a
// release that meets them, it would use that one and show this waiting).
void WithholdFirstRelease(ReleaseLine& line) {
  Unguarded(line, {"DELETE FROM release_event WHERE sequence = 1"});
}

}  // namespace

// Needs a database without versions, since it releases "1" without asking which number Add was
// given.
void ReleaseFirstVersion(ReleaseLine& line) {
  Add(line);
  Release(line, "1");
}

const std::vector<AttackCase>& Attacks() {
  static const std::vector<AttackCase> attacks{
      AttackCase{"ImageChangedByTheOwner",
                 [](ReleaseLine& line) {
                   Unguarded(line, {"UPDATE project_version SET image = set_byte(image, 10, "
                                    "get_byte(image, 10) # 1)"});
                 },
                 10, "refused by its image: the image has 1000 bytes"},
      AttackCase{"ImageAndDigestSwapped",
                 [](ReleaseLine& line) {
                   Unguarded(line, {"UPDATE project_version SET image = '\\x0102030405'::bytea, "
                                    "image_sha256 = encode(sha256('\\x0102030405'::bytea), 'hex'), "
                                    "image_size = 5"});
                 },
                 14,
                 "refused by its version manifest: the version's manifest has valid "
                 "signatures by 0 trusted key(s)"},
      AttackCase{"OneKeySignsTwice",
                 [](ReleaseLine& line) {
                   // Bob's signature stands in for Alice's too.
                   Unguarded(line, {"ALTER TABLE manifest_signature DROP CONSTRAINT "
                                    "manifest_signature_pkey",
                                    "UPDATE manifest_signature a SET public_key = b.public_key, "
                                    "signature = b.signature FROM manifest_signature b WHERE "
                                    "a.role = 'author' AND b.role = 'approver'"});
                 },
                 14,
                 "1 trusted key(s), 1 of them approvers; 2 needed, 1 of them approvers; "
                 "not counted: bob again"},
      AttackCase{"KeyNotInTheTrustFile",
                 [](ReleaseLine& line) {
                   // Mallory approves with a key of her own, which no station trusts.
                   const std::string mallory = line.Member("mallory", "sw40913_approver");
                   AddSecond(line);
                   if (::testing::Test::HasFatalFailure()) return;
                   ASSERT_EQ(Approve(line, "2", mallory).code, 0);
                   ASSERT_EQ(ReleaseAs(line, "2", line.Bob(), line.Bob()).code, 0);
                   WithholdFirstRelease(line);
                 },
                 14,
                 "0 of them approvers; 2 needed, 1 of them approvers; not counted: a key "
                 "not in the trust file (ed25519 "},
      AttackCase{"AuthorKeySignsTheRelease",
                 [](ReleaseLine& line) {
                   AddSecond(line);
                   if (::testing::Test::HasFatalFailure()) return;
                   ASSERT_EQ(Approve(line, "2", line.Bob()).code, 0);
                   // Bob's login, with Alice's key file.
                   const CliRun run = ReleaseAs(line, "2", line.Bob(), line.Alice());
                   ASSERT_EQ(run.code, 0) << run.err;
                   WithholdFirstRelease(line);
                 },
                 14,
                 "refused by its release statement: the release statement has valid "
                 "signatures by 0 trusted approver(s), 1 needed; an author's key may not "
                 "release: alice"},
      AttackCase{"OldStatementReplayed",
                 [](ReleaseLine& line) {
                   Add(line);
                   Release(line, "2");
                   line.StationTakesTheRelease();
                   // Release 1 again, as the newest row.
                   Unguarded(line,
                             {"ALTER TABLE release_event DROP CONSTRAINT "
                              "release_event_project_sequence_key CASCADE",
                              "INSERT INTO release_event "
                              "(project, version, why, released_by, released_at, sequence, "
                              "statement, key_name, public_key, signature) SELECT project, "
                              "version, why, released_by, released_at, sequence, statement, "
                              "key_name, public_key, signature FROM release_event WHERE sequence "
                              "= 1"});
                 },
                 14, "refused by its release number: release 1 is not newer than release 2"},
      AttackCase{"SameNumberAnotherStatement",
                 [](ReleaseLine& line) {
                   line.StationTakesTheRelease();
                   // Release 1's row gone, and version 2 released by bob as
                   // it should be, under the number the database gives again.
                   AddSecond(line);
                   if (::testing::Test::HasFatalFailure()) return;
                   ASSERT_EQ(Approve(line, "2", line.Bob()).code, 0);
                   Unguarded(line, {"DELETE FROM release_event",
                                    "ALTER TABLE release_event ENABLE TRIGGER USER"});
                   if (::testing::Test::HasFatalFailure()) return;
                   const CliRun run = ReleaseAs(line, "2", line.Bob(), line.Bob());
                   ASSERT_EQ(run.code, 0) << run.err;
                   ASSERT_EQ(line.AsOwner("SELECT sequence FROM release_event"), "1");
                 },
                 14,
                 "refused by its release number: release 1 is another statement than the "
                 "release 1 this station took"},
      AttackCase{"AnotherProjectsStatement",
                 [](ReleaseLine& line) {
                   Add(line, "valve");
                   Release(line, "1", "valve");
                   Unguarded(line,
                             {"INSERT INTO release_event (project, version, why, released_by, "
                              "released_at, sequence, statement, key_name, public_key, signature) "
                              "SELECT 'meter', version, why, released_by, released_at, 99, "
                              "statement, key_name, public_key, signature FROM release_event "
                              "WHERE project = 'valve'"});
                 },
                 14,
                 "refused by its project and version: the release statement names project "
                 "valve version 1"},
      AttackCase{
          "ProtectionChangedAfterSigning",
          [](ReleaseLine& line) { Unguarded(line, {"UPDATE project_version SET protection = 0"}); },
          14, "not counted: alice's signature, which does not verify, bob's signature"},
      AttackCase{"PoolChangedAfterSigning",
                 [](ReleaseLine& line) {
                   Unguarded(line, {"INSERT INTO mac_pool VALUES ('other', 0, 10, 0)",
                                    "UPDATE project_version SET mac_pool = 'other'"});
                 },
                 14, "refused by its version manifest"},
      AttackCase{"StatementKeyOfSmallOrderStored",
                 [](ReleaseLine& line) {
                   Unguarded(line, {std::string("UPDATE release_event SET public_key = '") +
                                    kIdentityKey + "', signature = '" + kZeroSignature + "'"});
                 },
                 14,
                 "not counted: a key that is none (ed25519 AQAAAAAAAAAA...): the public "
                 "key is a point of small order"},
      AttackCase{"ManifestKeyOfSmallOrderStored",
                 [](ReleaseLine& line) {
                   Unguarded(line, {std::string("UPDATE manifest_signature SET public_key = '") +
                                    kIdentityKey + "', signature = '" + kZeroSignature +
                                    "' WHERE role = 'author'"});
                 },
                 14,
                 "2 needed, 1 of them approvers; not counted: a key that is none (ed25519 "
                 "AQAAAAAAAAAA...): the public key is a point of small order"},
      AttackCase{"BelowTheFloor",
                 // A new station of a plant whose releases of meter are
                 // 2 and later: release 1, the newest row the database's
                 // owner left, is an old one offered again.
                 [](ReleaseLine& line) { Trusting(line, "minimum-release meter 2\n"); }, 14,
                 "refused by its minimum release: release 1 is below release 2, the trust "
                 "file's minimum-release for project meter"},
      AttackCase{"RenewalExpired",
                 [](ReleaseLine& line) {
                   const std::string tim = Timestamp(line);
                   Renew(line, tim, tim, "1s");
                   std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                 },
                 14, "refused by its renewal: release 1's renewal expired at "},
      AttackCase{"RenewalByAnApproversKey",
                 [](ReleaseLine& line) { Renew(line, Timestamp(line), line.Bob()); }, 14,
                 "refused by its renewal: the renewal is signed by bob, an approver's key: only "
                 "a timestamp key renews a release"},
      AttackCase{"ReleaseByTheTimestampKey",
                 [](ReleaseLine& line) {
                   // Tim may release, but his key is the timestamp's.
                   const std::string tim = Timestamp(line, line::kApproverRole);
                   AddSecond(line);
                   if (::testing::Test::HasFatalFailure()) return;
                   ASSERT_EQ(Approve(line, "2", line.Bob()).code, 0);
                   const CliRun run = ReleaseAs(line, "2", tim, tim);
                   ASSERT_EQ(run.code, 0) << run.err;
                   WithholdFirstRelease(line);
                 },
                 14,
                 "refused by its release statement: the release statement has valid signatures "
                 "by 0 trusted approver(s), 1 needed; not counted: tim, a timestamp key, which "
                 "signs renewals only"},
      AttackCase{"RenewalOfAWithheldRelease",
                 [](ReleaseLine& line) {
                   // Release 2 made and renewed; its row withheld by the
                   // database's owner, who would keep the line on release 1.
                   const std::string tim = Timestamp(line);
                   Add(line);
                   Release(line, "2");
                   Renew(line, tim, tim);
                   Unguarded(line, {"DELETE FROM release_event WHERE sequence = 2"});
                 },
                 14,
                 "refused by its renewal: the renewal is of another release statement (SHA-256 "},
      AttackCase{"AnotherLinesStatement",
                 // Genuine, and signed by the same people, but of this
                 // database's line: the trust file is of line "other".
                 [](ReleaseLine& line) { Trusting(line, "line other\n"); }, 14,
                 "refused by its line: the release statement is of line "},
      AttackCase{"OneOfTwoApprovers", TwoOfThree, 14,
                 "refused by its release statement: the release statement has valid signatures "
                 "by 1 trusted approver(s), 2 needed"},
      AttackCase{"OneApproverSignsTwice",
                 [](ReleaseLine& line) {
                   TwoOfThree(line);
                   // Bob's signature of the statement stored again, as
                   // carl's.
                   Unguarded(line, {"ALTER TABLE release_signature DISABLE TRIGGER USER",
                                    "INSERT INTO release_signature (project, sequence, key_name, "
                                    "public_key, signature, signed_by, signed_at) SELECT project, "
                                    "sequence, 'carl', public_key, signature, 'carl', released_at "
                                    "FROM release_event"});
                 },
                 14, "2 needed; not counted: bob again"},
      AttackCase{"ClockBeforeTheLastRenewal",
                 [](ReleaseLine& line) {
                   const std::string tim = Timestamp(line);
                   Renew(line, tim, tim);
                   if (::testing::Test::HasFatalFailure()) return;
                   line.StationTakesTheRelease();
                   // The station took a renewal a day from now: as if its
                   // clock were set back a day since.
                   const std::string later =
                       base::UtcText(std::chrono::system_clock::now() + std::chrono::hours(24));
                   const std::string taken = station_testing::FileText(line.AcceptedFile());
                   const std::regex issued("\"renewal-issued\":\"[^\"]*\"");
                   ASSERT_TRUE(std::regex_search(taken, issued)) << taken;
                   std::ofstream(line.AcceptedFile())
                       << std::regex_replace(taken, issued, "\"renewal-issued\":\"" + later + "\"");
                 },
                 14, "refused by its clock: this PC's clock says "},
      AttackCase{"TrustFileWritableByOthers",
                 [](ReleaseLine& line) {
                   fs::permissions(line.TrustFile(), fs::perms::others_write,
                                   fs::perm_options::add);
                 },
                 1, "trust: may be changed by others than its owner"},
      AttackCase{"TrustFolderWritableByOthers",
                 [](ReleaseLine& line) {
                   fs::permissions(line.TrustFile().parent_path(), fs::perms::others_write,
                                   fs::perm_options::add);
                 },
                 1, "trust: its folder may be changed by others than its owner"},
      AttackCase{"TrustFileWithAKeyOfSmallOrder",
                 [](ReleaseLine& line) {
                   std::ofstream(line.TrustFile(), std::ios::app)
                       << "approver ed25519 " << kIdentityKey << " mallory\n";
                 },
                 1, "trust: line 3: the public key is a point of small order"},
      AttackCase{"TrustFileMissing", [](ReleaseLine& line) { fs::remove(line.TrustFile()); }, 1,
                 "trust: cannot be read"},
      AttackCase{
          "TrustFileMalformed",
          [](ReleaseLine& line) { std::ofstream(line.TrustFile()) << "approver everyone\n"; }, 1,
          "line 1: not a public key line"},
  };
  return attacks;
}

// `login` must end in "user=NAME": for "dbname=x user=bob" the last "user=" is found, its 5
// characters are skipped, and the file is bob.key.
std::string KeyOf(const fs::path& folder, const std::string& login) {
  const std::string name = login.substr(login.rfind("user=") + 5);
  const fs::path key = folder / (name + ".key");
  // One key per name and folder: a new key on a later call would no longer match the trust text or
  // earlier signatures.
  if (!fs::exists(key)) {
    const CliRun made = testing_support::RunCli({"key", "new", "--out", key.string()});
    EXPECT_EQ(made.code, 0) << made.err;
  }
  return key.string();
}

// The public line (`ed25519 BASE64 NAME`) of the key of the login `login`.
std::string PublicLine(const fs::path& folder, const std::string& login) {
  std::string line = testing_support::RunCli({"key", "show", KeyOf(folder, login)}).out;
  // A failed command may print nothing, and pop_back on an empty string is undefined.
  if (!line.empty()) line.pop_back();  // its line end
  return line;
}

// Creates both key files if they are not there yet, through PublicLine and KeyOf.
std::string TrustText(const fs::path& folder, const std::string& author,
                      const std::string& approver) {
  return "author " + PublicLine(folder, author) + "\napprover " + PublicLine(folder, approver) +
         "\n";
}

CliRun Signed(const fs::path& folder, std::vector<std::string> words, const std::string& as,
              const std::string& keyOf) {
  // `words` is a copy, so the options can be appended without touching the caller's list.
  words.insert(words.end(), {"--db", as, "--key", KeyOf(folder, keyOf)});
  return testing_support::RunCli(words);
}

}  // namespace release_testing
