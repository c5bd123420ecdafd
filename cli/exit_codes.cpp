#include "cli/exit_codes.h"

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
  return kWriteError;
}

}  // namespace cli
