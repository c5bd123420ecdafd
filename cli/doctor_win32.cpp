// The doctor on Windows: not there. Its checks read /proc, /sys and udev's
// rules, which Windows has none of.
#include "cli/doctor.h"

namespace cli {

CommandResult Doctor(const DoctorOptions&) {
  return Refused(kExitUsageError, "doctor", "the doctor runs on Linux only");
}

}  // namespace cli
