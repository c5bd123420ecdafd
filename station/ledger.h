// Where the station's MAC addresses come from and where each adapter's
// record goes: files on this PC (file_ledger.h), or a database that a line
// of stations shares. The station's loop sees only this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"
#include "station/mac_pool.h"
#include "station/problem.h"

namespace station {

// Shows why an adapter waits (for a MAC from a database that went away).
using WaitReport = std::function<void(const std::string& why)>;

// TakeMac is called from the adapters' threads at the same time, and may
// wait; the rest from the station's loop only, and they never wait for a
// server (Check, at start, may).
class Ledger {
 public:
  virtual ~Ledger() = default;

  // Whether the station can start with it; the problem when it cannot.
  virtual base::Result<void, Problem> Check() = 0;
  // Starts what it runs beside the loop, once Check passed.
  virtual void Start() {}
  // Whether a MAC can be given now; the problem when none can.
  virtual base::Result<void, Problem> MacReady() = 0;
  // Takes the next MAC from `pool` (the pool the adapter's version names;
  // the file ledger has the one file it was made with) for the adapter on
  // `port`; it is never given again, whatever happens after.
  // It may wait, saying why through `waiting`, until a MAC can be taken or
  // the station is cancelled.
  virtual base::Result<std::uint64_t, Problem> TakeMac(const std::string& pool,
                                                       const std::string& port,
                                                       const WaitReport& waiting) = 0;
  // What a problem of TakeMac concerns.
  virtual std::string PoolName() const = 0;
  // The pool new adapters take from from now on (a release named
  // another); the loop's thread only. The file ledger has its one file.
  virtual void UsePool(const std::string&) {}
  // Keeps an adapter's finished record for good, or says why it could not.
  virtual base::Result<void, Problem> Keep(const base::Json& record) = 0;
  // What the totals line adds ("150 MACs left"); empty for nothing.
  virtual std::string Summary() { return {}; }
};

}  // namespace station
