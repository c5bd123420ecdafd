#include "station/file_ledger.h"

#include "station/journal.h"

namespace station {

FileLedger::FileLedger(const std::filesystem::path& pool, std::filesystem::path journal)
    : journal_(std::move(journal)) {
  if (!pool.empty()) pool_.emplace(pool);
}

LedgerProblem FileLedger::Unusable() {
  LedgerProblem problem = MacProblem();
  if (problem.reason.empty() && !journal_.empty()) {
    const base::Status journal = CheckJournal(journal_);
    if (!journal) problem = {journal_.string(), journal.error().text};
  }
  return problem;
}

LedgerProblem FileLedger::MacProblem() {
  if (!pool_) return {};
  return {PoolName(), pool_->Problem()};
}

std::string FileLedger::PoolName() const { return pool_ ? pool_->Path().string() : std::string(); }

// The pool file knows no ports: the journal's record says which adapter
// got the MAC. Its lock is held only for a moment: nothing to wait for.
MacTaken FileLedger::TakeMac(const std::string&, const std::string&, const WaitReport&) {
  return pool_->Take();
}

LedgerProblem FileLedger::Keep(const base::Json& record) {
  if (journal_.empty()) return {};
  const base::Status appended = AppendJournalLine(journal_, base::JsonText(record));
  if (!appended) return {journal_.string(), appended.error().text};
  return {};
}

}  // namespace station
