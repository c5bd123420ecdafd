/*
 * Maps the ways an update or a command can end to the program's exit codes.
 */
#include "cli/exit_codes.h"

#include "link/serial_port.h"

namespace cli {

ExitCode ExitCodeOf(devlink::UpdateResult result) {
  switch (result) {
    case devlink::UpdateResult::done:
      return kSuccess;
    case devlink::UpdateResult::notInBootMode:
      return kNotInBootMode;
    case devlink::UpdateResult::otherDevice:
      return kOtherDevice;
    case devlink::UpdateResult::identityUnread:
      return kNoAnswer;
    case devlink::UpdateResult::imageMissing:
      return kImageMissing;
    case devlink::UpdateResult::writeError:
      return kWriteError;
    case devlink::UpdateResult::readError:
      return kReadError;
    case devlink::UpdateResult::errorAfterRead:
      return kErrorAfterRead;
  }
  // Reached only by a value that is none of the cases above; it then counts as a failed write,
  // never as success.
  return kWriteError;
}

Failure FailureOf(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for other exception types, where a reference would
  // throw.
  if (dynamic_cast<const devlink::SerialError*>(&error) != nullptr) return {kNoAnswer, error.what()};
  return {kInternalError, std::string("internal error: ") + error.what()};
}

}  // namespace cli
