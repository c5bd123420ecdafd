// The firmware update as one sequence: boot mode, device check, write,
// read-back and comparison. Front ends (the window, the command line) drive
// it through small hooks, so both run the very same steps and texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "link/arm_usb.h"

namespace devlink {

// The status texts of an update, in the order they can appear.
inline constexpr char kNotInBootMode[] = "The device isn't on Boot Mode";
inline constexpr char kOtherDevice[] = "You cannot use this software for this device";
// kReadProtectionError (parameters.h): the device check could not read the
// adapter's identity, even after kIdentityReads tries.
inline constexpr char kImageMissing[] = "The Firmware file isn't in MASTER folder";
inline constexpr char kWriting[] = "Write Firmware";
inline constexpr char kWriteError[] = "Error in Write Firmware";
inline constexpr char kReading[] = "Read Firmware";
inline constexpr char kReadError[] = "Error in Read Firmware";
inline constexpr char kUpdateDone[] = "Update Done";
inline constexpr char kErrorAfterRead[] = "Error after read";

enum class UpdateResult {
  done,
  notInBootMode,
  otherDevice,
  identityUnread,
  imageMissing,
  writeError,
  readError,
  errorAfterRead,
};

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime NowLocal();

// The image's name without extension, the date and time as plain decimal
// numbers, ".b79"; in the image's folder.
std::filesystem::path ReadBackPath(const std::filesystem::path& imagePath, const LocalTime& time);

// Percentage of a job's range done, truncated; 0 for an empty range. It
// passes 100 on the last step of a job that ends past its end address.
int ProgressPercent(std::uint32_t address, std::uint32_t start, std::uint32_t end);
// What a bar of 0 to 100 shows of it: past 100 is a full bar.
int ProgressBarPosition(std::uint32_t address, std::uint32_t start, std::uint32_t end);

// True when the read-back file begins with the image's bytes. False when
// either cannot be opened or the read-back ends early. Deletes the
// read-back file in every case.
bool FilesEqual(const std::filesystem::path& image, const std::filesystem::path& readBack);

// Reads of the protection word the device check tries before it gives up:
// one failed read is a line hiccup, not a verdict on the adapter.
inline constexpr int kIdentityReads = 3;

// Failures of one block in a row after which an update gives up: a block
// that keeps failing would otherwise be erased and programmed without end.
inline constexpr int kDefaultRetryBound = 10;

struct UpdateOptions {
  bool readBack = true;
  // Failed exchanges of one block in a row that end the job; 0: no bound.
  int retryBound = kDefaultRetryBound;
};

struct UpdateHooks {
  // Shows a status text at once.
  std::function<void(const char* text)> status;
  // Optional: called as the sequence's waits look up, every kLookUpPeriod
  // while a job runs, so the front end stays responsive (processes its
  // events, notices a cancel). A front end may stop the worker from here
  // (a cancel): the update ends.
  std::function<void()> keepResponsive;
  // Optional: the job's cursor, at every look-up while a job runs and once
  // at its end.
  std::function<void(std::uint32_t address, std::uint32_t start, std::uint32_t end)> progress;
  // Optional, for a front end that follows a job with a timer of its own:
  // a job has started; its end has been seen (shown) by the front end.
  std::function<void()> jobStarted;
  std::function<bool()> jobEndSeen;
};

struct UpdateReport {
  UpdateResult result = UpdateResult::notInBootMode;
  // Failed block exchanges of the write and the read-back, each repeated.
  std::uint32_t retries = 0;
  // How the last exchange of a job that ended short of its range failed
  // (good when nothing failed: a cancel).
  Reply lastFailure = Reply::good;
  // The worker's thread ended on a line the system refused (unplugged).
  bool lineLost = false;
};

// Runs the update on a connected worker, which must outlive the call. The
// final status text tells the outcome; "Update Done" only when the
// comparison found the image on the adapter (or no read-back was asked).
UpdateReport RunFirmwareUpdate(Tarm_SER& worker, const std::filesystem::path& image,
                               const UpdateOptions& options, const UpdateHooks& hooks);

}  // namespace devlink
