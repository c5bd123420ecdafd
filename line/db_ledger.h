// The ledger of a line of stations: MAC pools and records in one
// PostgreSQL database. Each MAC is taken in its own short transaction and
// recorded as taken (station, port, time) before it is sent; each record
// carries an id of its own and is kept once however often it is
// delivered. Every record goes into a local spool (a journal file, as
// crash-safe) first and from there into the database, so it waits there
// while the server is away and goes in when it is back.
//
// Only TakeMac waits for the server. The rest of the loop's calls hand
// their work to the station's line client and return at once, so a server
// that is away, or silent, never holds the station's loop.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "line/line_client.h"
#include "line/pg.h"
#include "station/ledger.h"

namespace line {

class DbLedger : public station::Ledger, private LineClient::Part {
 public:
  // `pool` empty: no MAC addresses given. `station` names this PC in the
  // records. `client`: the station's line client; none, a client of its
  // own.
  DbLedger(std::string conninfo, std::string pool, std::filesystem::path spool, std::string station,
           std::shared_ptr<LineClient> client = nullptr);
  // One last attempt to deliver what waits, when one is due.
  ~DbLedger() override;
  DbLedger(const DbLedger&) = delete;
  DbLedger& operator=(const DbLedger&) = delete;

  // Waits for the server: a station does not start without it.
  base::Result<void, station::Problem> Check() override;
  // Starts its client's deliveries, the spool's records first.
  void Start() override;
  base::Result<void, station::Problem> MacReady() override;
  base::Result<std::uint64_t, station::Problem> TakeMac(
      const std::string& pool, const std::string& port,
      const station::WaitReport& waiting) override;
  std::string PoolName() const override;
  // The count of MACs left in it is asked for by the client.
  void UsePool(const std::string& pool) override;
  // Spools the record and leaves its delivery to the client.
  base::Result<void, station::Problem> Keep(const base::Json& record) override;
  std::string Summary() override;

 private:
  // How a turn at the spool ended.
  enum class Delivery {
    done,   // every record in, the spool emptied
    again,  // records were spooled meanwhile: another turn at once
    later,  // the server or the spool failed: another turn when due
  };
  // The pool it starts with: there, and not used up.
  base::Result<void, station::Problem> CheckPool(pg::Connection& connection);
  // The client's turns: counts MACs and delivers the spool as asked.
  std::optional<LineClient::Clock::time_point> Due() override;
  bool Serve(pg::Connection& connection) override;
  Delivery DeliverSpool(pg::Connection& connection);
  // What one attempt at a MAC came to: the MAC or the ledger's refusal;
  // or none, with `again` saying why it is to be tried again (the server
  // away, or too busy to answer).
  using Attempt = std::optional<base::Result<std::uint64_t, station::Problem>>;
  Attempt TryTake(const std::string& pool, const std::string& port, std::string& again);
  // Why records wait in the spool while the server is up, said once for
  // each new reason: a right the login lacks, a statement cut short.
  void ReportWaiting(const std::string& why);

  // The MACs left in the current pool; -1 while not known.
  static long long CountLeft(pg::Connection& connection, const std::string& pool);

  const std::string conninfo_;
  const std::filesystem::path spool_;
  const std::string station_;
  // The adapters' threads' connections.
  pg::Pool connections_;

  const std::shared_ptr<LineClient> client_;
  bool started_ = false;

  // What the loop, the adapters' threads and the client's thread share.
  mutable std::mutex mutex_;
  // The current pool and what is left in it.
  std::string pool_;
  long long remaining_ = -1;
  // A pool whose MACs are to be counted.
  std::optional<std::string> toCount_;
  // Turns at spooling and the last one delivered: records wait while
  // they differ.
  unsigned long long spooled_ = 0, delivered_ = 0;
  bool away_ = false;            // the last delivery failed
  std::string waitingReported_;  // the client thread's last ReportWaiting
};

}  // namespace line
