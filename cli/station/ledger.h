// Where the station's MAC addresses come from and where each adapter's
// record goes: files on this PC (file_ledger.h), or a database that a line
// of stations shares. The station's loop sees only this interface.
#pragma once

#include <string>

#include "cli/json.h"
#include "cli/station/mac_pool.h"

namespace cli {

// A problem with the ledger and the file or pool it concerns.
struct LedgerProblem {
  std::string subject, reason;
};

// Called from the adapters' threads at the same time.
class Ledger {
 public:
  virtual ~Ledger() = default;

  // Why the station cannot start with it; an empty reason when it can.
  virtual LedgerProblem Unusable() = 0;
  // Whether adapters get a MAC address.
  virtual bool GivesMacs() const = 0;
  // Why no MAC can be given now; an empty reason when one can.
  virtual LedgerProblem MacProblem() = 0;
  // Takes the next MAC for the adapter on `port`; it is never given again,
  // whatever happens after.
  virtual MacTaken TakeMac(const std::string& port) = 0;
  // What a problem of TakeMac concerns.
  virtual std::string PoolName() const = 0;
  // Keeps an adapter's finished record for good; an empty reason, or the
  // problem.
  virtual LedgerProblem Keep(const JsonObject& record) = 0;
  // What the totals line adds ("150 MACs left"); empty for nothing.
  virtual std::string Remaining() { return {}; }
};

}  // namespace cli
