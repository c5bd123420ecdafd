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
#include "line/worker.h"
#include "station/journal.h"

namespace line {
namespace {

// The database's own functions (the schema's step 4 says what each
// guarantees): the only writes a station's login may make.
constexpr char kTake[] = "SELECT mac, remaining FROM take_mac($1, $2, $3)";
constexpr char kKeep[] = "SELECT keep_record($1::jsonb)";

constexpr char kLeft[] = "SELECT last_mac - next_mac + 1 FROM mac_pool WHERE name = $1";

std::string UsedUp(const std::string& pool) { return "the MAC pool " + pool + " is used up"; }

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
                   std::string station)
    : conninfo_(std::move(conninfo)),
      spool_(std::move(spool)),
      station_(std::move(station)),
      connections_(conninfo_, {}, pg::Server::primary),
      pool_(std::move(pool)) {}

DbLedger::~DbLedger() { StopWorker(mutex_, wake_, stopping_, worker_); }

station::LedgerProblem DbLedger::Unusable() {
  const std::string conninfo = pg::ConninfoProblem(conninfo_);
  if (!conninfo.empty()) return {"--db", conninfo};
  // The first attempt is due at once, so there is a connection to ask.
  if (!Reachable()) return {pg::kDatabaseSubject, "cannot be reached: " + connection_->Problem()};
  // A list that --db lets land on a standby (target_session_attrs=any)
  // would hold every MAC until a failover.
  const pg::Result readOnly = connection_->Exec("SELECT current_setting('transaction_read_only')");
  if (!readOnly.Ok()) return {pg::kDatabaseSubject, readOnly.Problem()};
  if (readOnly.Text(0, 0) != "off") {
    return {pg::kDatabaseSubject,
            "the server reached (" + connection_->Where() +
                ") takes no writes (a standby?): name the primary in --db, or every server of the "
                "line with target_session_attrs=read-write"};
  }
  const std::string schema = SchemaProblem(*connection_);
  if (!schema.empty()) return {pg::kDatabaseSubject, schema};
  // What crosses the network in the clear, and what a failover would
  // cost, said once at the start; the line runs.
  for (const host::Finding& finding : StartFindings(*connection_, conninfo_)) {
    if (finding.problem) {
      base::PrintErrorLine(base::ErrorLine(pg::kDatabaseSubject,
                                           "warning: " + finding.text + "; fix: " + finding.fix));
    }
  }
  const base::Status spool = station::CheckJournal(spool_);
  if (!spool) return {spool_.string(), spool.error().text};
  if (!pool_.empty()) {
    const pg::Result left = connection_->Exec(kLeft, {pool_});
    if (!left.Ok()) return {pg::kDatabaseSubject, left.Problem()};
    if (left.Rows() == 0) return {PoolName(), "no such pool in the database (db pool list)"};
    const std::optional<long long> remaining = left.Integer(0, 0);
    if (!remaining) return {PoolName(), pg::UnexpectedValue("the MACs left")};
    remaining_ = *remaining;
    if (remaining_ == 0) return {PoolName(), UsedUp(pool_)};
  }
  // Records left in the spool (the server was away when the last run
  // ended, or it crashed) go in first.
  if (DeliverSpool() != Delivery::done) {
    spooled_ = 1;
    away_ = true;
  }
  worker_ = std::thread([this] { Run(); });
  return {};
}

void DbLedger::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto due = [this] { return stopping_ || toCount_ || (spooled_ != delivered_ && !away_); };
    if (away_ && spooled_ != delivered_) {
      wake_.wait_until(lock, knock_.NextDue(), due);
    } else {
      wake_.wait(lock, due);
    }
    const bool stopping = stopping_;
    const std::optional<std::string> count = std::exchange(toCount_, std::nullopt);
    const unsigned long long upTo = spooled_;
    const bool deliver = upTo != delivered_;
    lock.unlock();
    const long long left = count ? CountLeft(*count) : -1;
    const Delivery delivery = deliver ? DeliverSpool() : Delivery::done;
    lock.lock();
    if (count && *count == pool_) remaining_ = left;
    if (delivery == Delivery::done) delivered_ = upTo;
    away_ = delivery == Delivery::later;
    // A spool that failed with the server up is tried again no sooner.
    if (away_) knock_.Attempted();
    if (stopping) return;
  }
}

std::string DbLedger::PoolName() const {
  const std::lock_guard lock(mutex_);
  return "MAC pool " + pool_;
}

station::LedgerProblem DbLedger::MacProblem() {
  const std::lock_guard lock(mutex_);
  if (pool_.empty() || remaining_ != 0) return {};
  return {"MAC pool " + pool_, UsedUp(pool_)};
}

long long DbLedger::CountLeft(const std::string& pool) {
  if (!Reachable()) return -1;
  // None when the statement failed or found no pool, too.
  return connection_->Exec(kLeft, {pool}).Integer(0, 0).value_or(-1);
}

void DbLedger::UsePool(const std::string& pool) {
  {
    const std::lock_guard lock(mutex_);
    pool_ = pool;
    remaining_ = -1;
    toCount_ = pool;
  }
  wake_.notify_one();
}

station::MacTaken DbLedger::TakeMac(const std::string& pool, const std::string& port,
                                    const station::WaitReport& waiting) {
  const auto left = [&](long long count) {
    const std::lock_guard lock(mutex_);
    if (pool == pool_) remaining_ = count;
  };
  for (pg::RetryClock knock;;) {
    if (knock.Due()) {
      const pg::Pool::Lease db = connections_.Borrow();
      if (db.Ok()) {
        const pg::Result taken = db->Exec(kTake, {pool, station_, port});
        if (taken.Ok()) {
          if (taken.Rows() == 0) {
            left(0);
            return {std::nullopt, UsedUp(pool)};
          }
          const std::optional<std::uint64_t> mac = taken.Integer<std::uint64_t>(0, "mac");
          const std::optional<long long> remaining = taken.Integer(0, "remaining");
          if (!mac || !remaining) return {std::nullopt, pg::UnexpectedValue("the MAC taken")};
          left(*remaining);
          return {*mac, {}};
        }
        // A server that answers and refuses will refuse again.
        if (db.Ok()) return {std::nullopt, RefusalProblem(taken, kStationRole)};
      }
      waiting("Waiting for the database: " + db.Problem());
    }
    if (base::CancelRequested()) return {std::nullopt, "cancelled while waiting for the database"};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool DbLedger::Reachable() {
  if (connection_ && connection_->Ok()) return true;
  if (!knock_.Due()) return false;
  connection_ = std::make_unique<pg::Connection>(conninfo_, pg::Server::primary);
  return connection_->Ok();
}

station::LedgerProblem DbLedger::Insert(const std::string& record, bool& lost) {
  const pg::Result kept = connection_->Exec(kKeep, {record});
  lost = !kept.Ok() && !connection_->Ok();
  return kept.Ok()
             ? station::LedgerProblem{}
             : station::LedgerProblem{pg::kDatabaseSubject, RefusalProblem(kept, kStationRole)};
}

station::LedgerProblem DbLedger::Keep(const base::Json& record) {
  // On disk before the station reports it kept; the spool keeps the
  // records' order.
  const base::Status spooled = station::AppendJournalLine(spool_, base::JsonText(record));
  if (!spooled) return {spool_.string(), spooled.error().text};
  {
    const std::lock_guard lock(mutex_);
    ++spooled_;
  }
  wake_.notify_one();
  return {};
}

DbLedger::Delivery DbLedger::DeliverSpool() {
  if (!Reachable()) return Delivery::later;
  // Read and emptied under the spool's lock, delivered without it: the
  // loop's and other stations' appends never wait for the server.
  const std::optional<std::string> text = TextOf(LockedSpool(spool_));
  // A spool not read whole is never emptied: its records stay.
  if (!text) return Delivery::later;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    bool lost = false;
    const station::LedgerProblem problem = Insert(line, lost);
    // All stay; those already in are kept once when delivered again.
    if (lost) return Delivery::later;
    if (!problem.reason.empty()) {
      // A line torn by a power cut, say: set aside, never lost, never in
      // the way of the others.
      const std::filesystem::path aside = spool_.string() + ".rejected";
      base::PrintErrorLine(
          base::ErrorLine(aside.string(), problem.reason + "; the record is set aside there"));
      if (!station::AppendJournalLine(aside, line)) return Delivery::later;
    }
  }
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
