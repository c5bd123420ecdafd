#include "commands/exit_codes.h"

#include "link/serial_port.h"

namespace commands {

ExitCode ExitCodeOf(devlink::UpdateResult result) {
  switch (result) {
    case devlink::UpdateResult::done:
      return kExitSuccess;
    case devlink::UpdateResult::notInBootMode:
      return kExitNotInBootMode;
    case devlink::UpdateResult::otherDevice:
      return kExitOtherDevice;
    case devlink::UpdateResult::identityUnread:
      return kExitNoAnswer;
    case devlink::UpdateResult::imageMissing:
      return kExitImageMissing;
    case devlink::UpdateResult::writeError:
      return kExitWriteError;
    case devlink::UpdateResult::readError:
      return kExitReadError;
    case devlink::UpdateResult::errorAfterRead:
      return kExitErrorAfterRead;
  }
  // Reached only by a value outside the enumerators handled above; it ends as a failure, never as
  // success.
  return kExitWriteError;
}

ExitCode LineExitCode(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::rights:
    case base::ErrorKind::rules:
    case base::ErrorKind::bad_value:
      return kExitLineRefused;
    case base::ErrorKind::unreachable:
    case base::ErrorKind::resources:
    case base::ErrorKind::io:
      break;
  }
  return kExitLineUnreachable;
}

Failure FailureOf(const std::exception& error) {
  // Matches by dynamic type, so classes derived from SerialError count as well.
  if (dynamic_cast<const devlink::SerialError*>(&error) != nullptr) {
    return {kExitNoAnswer, error.what()};
  }
  return {kExitInternalError, std::string("internal error: ") + error.what()};
}

}  // namespace commands
