#include "station/file_ledger.h"

#include "station/journal.h"

namespace station {

FileLedger::FileLedger(const std::filesystem::path& pool, std::filesystem::path journal)
    : journal_(std::move(journal)) {
  if (!pool.empty()) pool_.emplace(pool);
}

base::Result<void, Problem> FileLedger::Check() {
  if (base::Result<void, Problem> ready = MacReady(); !ready) return ready;
  if (journal_.empty()) return {};
  if (const base::Status journal = CheckJournal(journal_); !journal) {
    return Problem{journal_.string(), journal.error()};
  }
  return {};
}

base::Result<void, Problem> FileLedger::MacReady() {
  if (!pool_) return {};
  if (const base::Status usable = pool_->Usable(); !usable) {
    return Problem{PoolName(), usable.error()};
  }
  return {};
}

std::string FileLedger::PoolName() const { return pool_ ? pool_->Path().string() : std::string(); }

// The pool file knows no ports: the journal's record says which adapter
// got the MAC. Its lock is held only for a moment: nothing to wait for.
base::Result<std::uint64_t, Problem> FileLedger::TakeMac(const std::string&, const std::string&,
                                                         const WaitReport&) {
  base::Result<std::uint64_t> taken = pool_->Take();
  if (!taken) return Problem{PoolName(), taken.error()};
  return *taken;
}

base::Result<void, Problem> FileLedger::Keep(const base::Json& record) {
  if (journal_.empty()) return {};
  const base::Status appended = AppendJournalLine(journal_, base::JsonText(record));
  if (!appended) return Problem{journal_.string(), appended.error()};
  return {};
}

}  // namespace station
