// The line's ledger and the records in its spool when the server refuses
// them: a bad moment (a right the login lacks, a statement cut short)
// keeps every record there until it goes in; only a record the server
// calls bad is set aside.
#include <functional>
#include <optional>
#include <thread>

#include "line/db_ledger.h"
#include "line/pg.h"
#include "tests/case_name.h"
#include "tests/db_fixture.h"

namespace {

using namespace station_testing;

constexpr char kFirstRecord[] = "0f6a2c1e-5b7d-4e21-9c3a-1d2e3f4a5b6c";
constexpr char kSecondRecord[] = "7d3b9e20-4a1c-4f5e-8b6d-2c3d4e5f6a7b";

std::string Record(const std::string& id) {
  return "{\"id\":\"" + id + "\",\"station\":\"host-s\",\"status\":\"Update Done\"}";
}

class LedgerSpoolTest : public DbTest {
 protected:
  // A station's login with a short statement timeout, and a pool.
  void SetUp() override {
    DbTest::SetUp();
    MakePool();
    station_ = Person("spooler", "sw40913_station") + " options='-c statement_timeout=300'";
  }
  // The spool as a run that ended with the server away left it.
  void LeaveInSpool(const std::vector<std::string>& lines) {
    std::ofstream out(Spool());
    for (const std::string& line : lines) out << line << "\n";
  }
  fs::path Rejected() const { return Spool().string() + ".rejected"; }
  // Asked in the transaction that holds the table, while one does.
  std::string Kept() {
    constexpr char kCount[] = "SELECT count(*) FROM adapter_record";
    return holding_ ? holding_->Exec(kCount).Text(0, 0) : Query(kCount);
  }
  // Waits up to `bound` for `done`.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
    for (const auto end = Clock::now() + bound; Clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::string station_;
  std::optional<line::pg::Connection> holder_;
  std::optional<line::pg::Transaction> holding_;
};

class BadMomentTest;

// What keeps the server from taking the records for a while, and what
// ends it.
struct MomentCase {
  const char* name;
  void (*begin)(BadMomentTest&);
  void (*end)(BadMomentTest&);
};

class BadMomentTest : public LedgerSpoolTest, public ::testing::WithParamInterface<MomentCase> {
 public:
  void AsOwner(const std::string& sql) {
    ASSERT_EQ(Query(sql).rfind("ERROR", 0), std::string::npos) << sql;
  }
  // The records' table held by a transaction of the owner's: keep_record
  // waits for it until the statement timeout.
  void HoldRecords() {
    holder_.emplace(db_);
    holding_.emplace(*holder_);
    ASSERT_TRUE(holding_->Exec("LOCK TABLE adapter_record").Ok());
  }
  void LetRecordsGo() {
    holding_.reset();
    holder_.reset();
  }
};

TEST_P(BadMomentTest, EveryRecordStaysInTheSpoolUntilTheCauseIsGone) {
  LeaveInSpool({Record(kFirstRecord), Record(kSecondRecord)});
  GetParam().begin(*this);
  ASSERT_FALSE(HasFatalFailure());
  line::DbLedger ledger(station_, kPool, Spool(), "host-s");
  ASSERT_TRUE(ledger.Check());
  ledger.Start();
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(Rejected()) || ledger.Summary().find("records spooled") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(Rejected())) << FileText(Rejected());
  EXPECT_EQ(FileText(Spool()), Record(kFirstRecord) + "\n" + Record(kSecondRecord) + "\n");
  EXPECT_EQ(Kept(), "0");

  GetParam().end(*this);
  EXPECT_TRUE(Eventually([&] { return Kept() == "2"; })) << Kept();
  EXPECT_TRUE(Eventually([&] { return FileText(Spool()).empty(); }));
  EXPECT_FALSE(fs::exists(Rejected()));
}

INSTANTIATE_TEST_SUITE_P(
    Db, BadMomentTest,
    ::testing::Values(
        MomentCase{
            "RightRevoked",
            [](BadMomentTest& test) {
              test.AsOwner("REVOKE EXECUTE ON FUNCTION keep_record(jsonb) FROM sw40913_station");
            },
            [](BadMomentTest& test) {
              test.AsOwner("GRANT EXECUTE ON FUNCTION keep_record(jsonb) TO sw40913_station");
            }},
        MomentCase{"StatementTimeout", [](BadMomentTest& test) { test.HoldRecords(); },
                   [](BadMomentTest& test) { test.LetRecordsGo(); }}),
    testing_support::CaseName());

// A record the server cannot take is set aside with its error line, and
// the others go in around it.
struct BadRecordCase {
  const char* name;
  std::string line;
};

class BadRecordTest : public LedgerSpoolTest,
                      public ::testing::WithParamInterface<BadRecordCase> {};

TEST_P(BadRecordTest, IsSetAsideAndTheOthersGoIn) {
  LeaveInSpool({Record(kFirstRecord), GetParam().line, Record(kSecondRecord)});
  line::DbLedger ledger(station_, kPool, Spool(), "host-s");
  ASSERT_TRUE(ledger.Check());
  ledger.Start();
  EXPECT_TRUE(Eventually([&] { return Kept() == "2"; })) << Kept();
  EXPECT_TRUE(Eventually([&] { return FileText(Spool()).empty(); }));
  EXPECT_EQ(FileText(Rejected()), GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Db, BadRecordTest,
                         ::testing::Values(
                             // Torn by a power cut: no JSON (22P02).
                             BadRecordCase{"Torn", "{\"id\":\"3c1d"},
                             // An id that is no UUID (22P02).
                             BadRecordCase{"IdNotAUuid", Record("not-a-uuid")},
                             // No id: the key cannot be NULL (23502).
                             BadRecordCase{"NoId",
                                           "{\"station\":\"host-s\",\"status\":\"Update Done\"}"}),
                         testing_support::CaseName());

}  // namespace
