#include "line/db_ledger.h"

#include <sstream>
#include <utility>

#include "base/cancel.h"
#include "base/console.h"
#include "base/files.h"
#include "line/db_access.h"
#include "line/db_doctor.h"
#include "line/db_schema.h"
#include "line/schema.h"
#include "station/journal.h"

namespace line {
namespace {

// The database's own functions (the schema's step 4 says what each
// guarantees): the only writes a station's login may make.
constexpr char kTake[] = "SELECT mac, remaining FROM take_mac($1, $2, $3)";
constexpr char kKeep[] = "SELECT keep_record($1::jsonb)";

constexpr char kLeft[] = "SELECT last_mac - next_mac + 1 FROM mac_pool WHERE name = $1";

// A pool used up is the station's own limit, as with a pool file: not the
// database's failure.
base::Error UsedUp(const std::string& pool) {
  return {base::ErrorKind::resources, "the MAC pool " + pool + " is used up"};
}

// Whether a record the server refused is itself at fault, and so set
// aside: a value the server cannot take, or a constraint it breaks (class
// 23). Anything else is a bad moment (no connection, a right the login
// lacks, a statement cut short) or a fault of this program or of the
// schema (class 42: a function it does not know), and every record waits
// in the spool until the cause is gone.
bool RecordAtFault(const pg::Result& refused) {
  return refused.Failure().kind == base::ErrorKind::bad_value || refused.Violation();
}

// The spool's file, opened and locked: no station appends to it while it
// is held. Not open when it cannot be locked.
base::FileDescriptor LockedSpool(const std::filesystem::path& spool) {
  base::FileDescriptor file = base::OpenForAppending(spool);
  if (file.IsOpen() && !base::LockExclusively(file.Get())) return {};
  return file;
}

// The text of a spool just opened; none when it cannot be read whole.
std::optional<std::string> TextOf(const base::FileDescriptor& file) {
  if (!file.IsOpen()) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const long got = base::ReadUpTo(file.Get(), buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < sizeof buffer) return text;
  }
}

}  // namespace

DbLedger::DbLedger(std::string conninfo, std::string pool, std::filesystem::path spool,
                   std::string station, std::shared_ptr<LineClient> client)
    : conninfo_(std::move(conninfo)),
      spool_(std::move(spool)),
      station_(std::move(station)),
      connections_(conninfo_, {}, pg::Server::primary),
      client_(client ? std::move(client) : std::make_shared<LineClient>(conninfo_)),
      pool_(std::move(pool)) {}

DbLedger::~DbLedger() {
  if (!started_) return;
  bool waiting = false;
  {
    const std::lock_guard lock(mutex_);
    waiting = spooled_ != delivered_;
  }
  client_->Leave(*this, waiting);
}

base::Result<void, station::Problem> DbLedger::Check() {
  const auto refused = [](std::string subject, base::Error error) {
    return station::Problem{std::move(subject), std::move(error), true};
  };
  const auto database = [&](base::Error error) {
    return refused(pg::kDatabaseSubject, std::move(error));
  };
  if (const base::Status usable = pg::CheckConninfo(conninfo_); !usable) {
    return refused("--db", usable.error());
  }
  // Its own connection: the client's thread makes the station's once it
  // starts.
  const auto connection = std::make_unique<pg::Connection>(conninfo_, pg::Server::primary);
  if (!connection->Ok()) {
    return database({base::ErrorKind::unreachable, "cannot be reached: " + connection->Problem()});
  }
  // A list that --db lets land on a standby (target_session_attrs=any)
  // would hold every MAC until a failover: the primary was not reached.
  const pg::Result readOnly = connection->Exec("SELECT current_setting('transaction_read_only')");
  if (!readOnly.Ok()) return database(readOnly.Failure());
  if (readOnly.Text(0, 0) != "off") {
    return database({base::ErrorKind::unreachable,
                     "the server reached (" + connection->Where() +
                         ") takes no writes (a standby?): name the primary in --db, or every "
                         "server of the line with target_session_attrs=read-write"});
  }
  if (const base::Status schema = CheckSchema(*connection); !schema) {
    return database(schema.error());
  }
  // What crosses the network in the clear, and what a failover would
  // cost, said once at the start; the line runs.
  for (const host::Finding& finding : StartFindings(*connection, conninfo_)) {
    if (finding.problem) {
      base::PrintErrorLine(base::ErrorLine(pg::kDatabaseSubject,
                                           "warning: " + finding.text + "; fix: " + finding.fix));
    }
  }
  if (const base::Status spool = station::CheckJournal(spool_); !spool) {
    return station::Problem{spool_.string(), spool.error()};
  }
  return pool_.empty() ? base::Result<void, station::Problem>() : CheckPool(*connection);
}

base::Result<void, station::Problem> DbLedger::CheckPool(pg::Connection& connection) {
  const auto refused = [this](base::Error error) {
    return station::Problem{PoolName(), std::move(error), true};
  };
  const pg::Result left = connection.Exec(kLeft, {pool_});
  if (!left.Ok()) return station::Problem{pg::kDatabaseSubject, left.Failure(), true};
  if (left.Rows() == 0) {
    return refused({base::ErrorKind::bad_value, "no such pool in the database (db pool list)"});
  }
  const std::optional<long long> remaining = left.Integer(0, 0);
  if (!remaining)
    return refused({base::ErrorKind::bad_value, pg::UnexpectedValue("the MACs left")});
  remaining_ = *remaining;
  if (remaining_ == 0) return station::Problem{PoolName(), UsedUp(pool_)};
  return {};
}

void DbLedger::Start() {
  {
    // Records left in the spool (the server was away when the last run
    // ended, or it crashed) go in first.
    const std::lock_guard lock(mutex_);
    spooled_ = 1;
  }
  started_ = true;
  client_->Start(*this);
}

std::optional<LineClient::Clock::time_point> DbLedger::Due() {
  const std::lock_guard lock(mutex_);
  if (toCount_ || spooled_ != delivered_) return LineClient::Clock::time_point{};
  return std::nullopt;
}

bool DbLedger::Serve(pg::Connection& connection) {
  std::optional<std::string> count;
  unsigned long long upTo = 0;
  bool deliver = false;
  {
    const std::lock_guard lock(mutex_);
    count = std::exchange(toCount_, std::nullopt);
    upTo = spooled_;
    deliver = upTo != delivered_;
  }
  const long long left = count ? CountLeft(connection, *count) : -1;
  const Delivery delivery = deliver ? DeliverSpool(connection) : Delivery::done;
  const std::lock_guard lock(mutex_);
  if (count && *count == pool_) remaining_ = left;
  if (delivery == Delivery::done) delivered_ = upTo;
  away_ = delivery == Delivery::later;
  // A spool that failed is tried again a retry period later.
  return !away_;
}

std::string DbLedger::PoolName() const {
  const std::lock_guard lock(mutex_);
  return "MAC pool " + pool_;
}

base::Result<void, station::Problem> DbLedger::MacReady() {
  const std::lock_guard lock(mutex_);
  if (pool_.empty() || remaining_ != 0) return {};
  return station::Problem{"MAC pool " + pool_, UsedUp(pool_)};
}

long long DbLedger::CountLeft(pg::Connection& connection, const std::string& pool) {
  // None when the statement failed or found no pool, too.
  return connection.Exec(kLeft, {pool}).Integer(0, 0).value_or(-1);
}

void DbLedger::UsePool(const std::string& pool) {
  {
    const std::lock_guard lock(mutex_);
    pool_ = pool;
    remaining_ = -1;
    toCount_ = pool;
  }
  client_->Wake();
}

DbLedger::Attempt DbLedger::TryTake(const std::string& pool, const std::string& port,
                                    std::string& again) {
  const auto refused = [&](base::Error error) {
    return station::Problem{PoolName(), std::move(error), true};
  };
  const pg::Pool::Lease db = connections_.Borrow();
  if (!db.Ok()) {
    again = db.Problem();
    return std::nullopt;
  }
  const pg::Result taken = db->Exec(kTake, {pool, station_, port});
  if (!taken.Ok()) {
    base::Error failure = taken.Failure();
    // A server that refuses will refuse again; one away or busy may not.
    if (failure.kind != base::ErrorKind::unreachable &&
        failure.kind != base::ErrorKind::resources) {
      return refused({failure.kind, RefusalProblem(taken, kStationRole)});
    }
    // The server's own words, without its context lines: the operator
    // reads them beside each adapter that waits.
    again = taken.Message();
    return std::nullopt;
  }
  const std::optional<std::uint64_t> mac = taken.Integer<std::uint64_t>(0, "mac");
  const std::optional<long long> remaining = taken.Integer(0, "remaining");
  if (taken.Rows() != 0 && (!mac || !remaining)) {
    return refused({base::ErrorKind::bad_value, pg::UnexpectedValue("the MAC taken")});
  }
  {
    const std::lock_guard lock(mutex_);
    if (pool == pool_) remaining_ = taken.Rows() == 0 ? 0 : *remaining;
  }
  if (taken.Rows() == 0) return station::Problem{PoolName(), UsedUp(pool)};
  return *mac;
}

base::Result<std::uint64_t, station::Problem> DbLedger::TakeMac(
    const std::string& pool, const std::string& port, const station::WaitReport& waiting) {
  for (pg::RetryClock knock;;) {
    if (knock.Due()) {
      std::string again;
      if (Attempt taken = TryTake(pool, port, again)) return std::move(*taken);
      waiting("Waiting for the database: " + again);
    }
    if (base::CancelRequested()) {
      return station::Problem{
          PoolName(),
          {base::ErrorKind::resources, "cancelled while waiting for the database"},
          true};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Result<void, station::Problem> DbLedger::Keep(const base::Json& record) {
  // On disk before the station reports it kept; the spool keeps the
  // records' order.
  const base::Status spooled = station::AppendJournalLine(spool_, base::JsonText(record));
  if (!spooled) return station::Problem{spool_.string(), spooled.error()};
  {
    const std::lock_guard lock(mutex_);
    ++spooled_;
  }
  client_->Wake();
  return {};
}

void DbLedger::ReportWaiting(const std::string& why) {
  if (why == waitingReported_) return;
  waitingReported_ = why;
  base::PrintErrorLine(
      base::ErrorLine(pg::kDatabaseSubject,
                      why + "; the records wait in " + spool_.string() + " until it takes them"));
}

DbLedger::Delivery DbLedger::DeliverSpool(pg::Connection& connection) {
  // Read and emptied under the spool's lock, delivered without it: the
  // loop's and other stations' appends never wait for the server.
  const std::optional<std::string> text = TextOf(LockedSpool(spool_));
  // A spool not read whole is never emptied: its records stay.
  if (!text) return Delivery::later;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const pg::Result kept = connection.Exec(kKeep, {line});
    if (kept.Ok()) continue;
    if (!RecordAtFault(kept)) {
      // All stay; those already in are kept once when delivered again.
      if (connection.Ok()) ReportWaiting(RefusalProblem(kept, kStationRole));
      return Delivery::later;
    }
    // A line torn by a power cut, say: set aside, never lost, never in
    // the way of the others.
    const std::filesystem::path aside = spool_.string() + ".rejected";
    base::PrintErrorLine(
        base::ErrorLine(aside.string(), kept.Problem() + "; the record is set aside there"));
    if (!station::AppendJournalLine(aside, line)) return Delivery::later;
  }
  waitingReported_.clear();
  const base::FileDescriptor file = LockedSpool(spool_);
  if (!file.IsOpen()) return Delivery::later;
  // Appended meanwhile: delivered on the next turn, with those already in
  // kept once.
  if (TextOf(file) != text) return Delivery::again;
  return base::EmptyFile(file.Get()) && base::FlushToDisk(file.Get()) ? Delivery::done
                                                                      : Delivery::later;
}

std::string DbLedger::Summary() {
  std::string summary;
  const std::lock_guard lock(mutex_);
  if (!pool_.empty() && remaining_ >= 0) summary = std::to_string(remaining_) + " MACs left";
  if (away_ && spooled_ != delivered_) {
    summary += std::string(summary.empty() ? "" : ", ") + "database away: records spooled";
  }
  return summary;
}

}  // namespace line
