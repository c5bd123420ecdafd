// The ledger of one PC: a MAC pool file and a JSONL journal, each optional.
#pragma once

#include <filesystem>
#include <optional>

#include "station/ledger.h"

namespace station {

class FileLedger : public Ledger {
 public:
  // Empty paths: no MAC addresses given, no journal written.
  FileLedger(const std::filesystem::path& pool, std::filesystem::path journal);

  LedgerProblem Unusable() override;
  LedgerProblem MacProblem() override;
  MacTaken TakeMac(const std::string& pool, const std::string& port,
                   const WaitReport& waiting) override;
  std::string PoolName() const override;
  LedgerProblem Keep(const base::Json& record) override;

 private:
  std::optional<MacPool> pool_;
  std::filesystem::path journal_;
};

}  // namespace station
