// The ledger of a line of stations: MAC pools and records in one
// PostgreSQL database. Each MAC is taken in its own short transaction and
// recorded as taken (station, port, time) before it is sent; each record
// carries an id of its own and is kept once however often it is
// delivered. While the server is away, records wait in a local spool (a
// journal file, as crash-safe) and go in when it is back.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "line/pg.h"
#include "station/ledger.h"

namespace cli {

class DbLedger : public Ledger {
 public:
  // `pool` empty: no MAC addresses given. `station` names this PC in the
  // records.
  DbLedger(std::string conninfo, std::string pool, std::filesystem::path spool,
           std::string station);

  LedgerProblem Unusable() override;
  LedgerProblem MacProblem() override;
  MacTaken TakeMac(const std::string& pool, const std::string& port,
                   const WaitReport& waiting) override;
  std::string PoolName() const override;
  void UsePool(const std::string& pool) override;
  LedgerProblem Keep(const Json& record) override;
  void Idle() override;
  std::string Summary() override;

 private:
  // Whether the loop's connection is up, trying again at most once a
  // second while it is not.
  bool Reachable();
  // Delivers the spool's records; false while some wait.
  bool DeliverSpool();
  // Inserts one record (JSON text); the problem, if any, and whether the
  // connection was lost on the way.
  LedgerProblem Insert(const std::string& record, bool& lost);

  // The MACs left in the current pool; -1 while not known.
  long long CountLeft(const std::string& pool);

  const std::string conninfo_;
  const std::filesystem::path spool_;
  const std::string station_;
  // The adapters' threads' connections.
  pg::Pool connections_;

  // The loop thread's connection.
  std::unique_ptr<pg::Connection> connection_;
  pg::RetryClock knock_;
  bool spoolWaiting_ = false;
  // The current pool and what is left in it, also written by the
  // adapters' threads.
  mutable std::mutex poolMutex_;
  std::string pool_;
  long long remaining_ = -1;
};

}  // namespace cli
