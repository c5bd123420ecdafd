// What every serial line shares, whatever the system.
#include "link/serial_port.h"

namespace devlink {

const char* Describe(OpenStatus status) {
  switch (status) {
    case OpenStatus::ok:
      return "The port is open.";
    case OpenStatus::noSuchPort:
      return "There is no such port.";
    case OpenStatus::notSerial:
      return "This is not a serial port.";
    case OpenStatus::busy:
      return "The port is in use by another program.";
    case OpenStatus::accessDenied:
      return "Access to the port was denied (is the user in the dialout group?).";
    case OpenStatus::pending:
      return "The port has not been opened yet.";
    case OpenStatus::released:
      return "The port has been released.";
    // Leaves the switch for the general text at the end, which also answers a value outside the
    // enumeration. Without a default label, compilers can warn when a new status has no case here.
    // The result is never null.
    case OpenStatus::failed:
      break;
  }
  return "The port could not be opened.";
}

}  // namespace devlink
