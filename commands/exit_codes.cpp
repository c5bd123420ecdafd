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
  return kExitWriteError;
}

Failure FailureOf(const std::exception& error) {
  if (dynamic_cast<const devlink::SerialError*>(&error) != nullptr) {
    return {kExitNoAnswer, error.what()};
  }
  return {kExitInternalError, std::string("internal error: ") + error.what()};
}

}  // namespace commands
