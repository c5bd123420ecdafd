// The production station on Windows: not there yet. It finds adapters in
// /sys and locks its journal and MAC pool with flock, which Windows has
// neither of.
#include "cli/station/station.h"

namespace cli {

CommandResult Station(const StationOptions&) {
  return Refused(kExitUsageError, "station", "the production station runs on Linux only");
}

}  // namespace cli
