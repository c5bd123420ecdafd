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

  base::Result<void, Problem> Check() override;
  base::Result<void, Problem> MacReady() override;
  base::Result<std::uint64_t, Problem> TakeMac(const std::string& pool, const std::string& port,
                                               const WaitReport& waiting) override;
  std::string PoolName() const override;
  base::Result<void, Problem> Keep(const base::Json& record) override;

 private:
  std::optional<MacPool> pool_;
  std::filesystem::path journal_;
};

}  // namespace station
