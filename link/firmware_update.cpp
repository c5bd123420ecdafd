#include "link/firmware_update.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/utf8_path.h"
#include "link/parameters.h"
namespace devlink {
namespace {

constexpr std::chrono::milliseconds kProtectionReadPause{100};
constexpr std::size_t kCompareChunk = 200;

bool CompareOpenFiles(const std::filesystem::path& image, const std::filesystem::path& readBack) {
  // Other updates may read the same image at the same time.
  const base::FileDescriptor imageFile = base::OpenForReading(image, base::FileShare::readers).file;
  const base::FileDescriptor readBackFile =
      base::OpenForReading(readBack, base::FileShare::none).file;
  std::error_code error;
  const auto imageLength = std::filesystem::file_size(image, error);
  if (!imageFile.IsOpen() || !readBackFile.IsOpen() || error) return false;
  std::array<std::uint8_t, kCompareChunk> a{}, b{};
  for (std::uintmax_t remaining = imageLength; remaining > 0;) {
    const long n = base::ReadUpTo(imageFile.Get(), a.data(), a.size());
    const long m = base::ReadUpTo(readBackFile.Get(), b.data(), b.size());
    // A read-back that ends before the image cannot hold it.
    if (n <= 0 || m < n) return false;
    if (!std::equal(a.begin(), a.begin() + n, b.begin())) return false;
    remaining -= std::min<std::uintmax_t>(remaining, static_cast<std::uintmax_t>(n));
  }
  return true;
}

// The read-back name carries the time to the millisecond; updates that run
// side by side can meet in one millisecond. Claiming the name with an
// exclusive create keeps each update's read-back its own. Nothing when no
// name could be claimed (the folder takes no new file).
std::optional<std::filesystem::path> ClaimReadBackPath(const std::filesystem::path& image) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = ReadBackPath(image, NowLocal());
    const base::CreateOutcome outcome =
        base::CreateNewFile(path, base::NewFileReaders::anyone).outcome;
    if (outcome == base::CreateOutcome::created) return path;
    if (outcome == base::CreateOutcome::failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace

LocalTime NowLocal() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const std::tm tm = base::CalendarTime(seconds);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(ms.count())};
}

std::filesystem::path ReadBackPath(const std::filesystem::path& imagePath, const LocalTime& t) {
  std::string name = base::Utf8Text(imagePath.stem());
  for (int part : {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}) {
    name += std::to_string(part);
  }
  return imagePath.parent_path() / base::Utf8Path(name + ".b79");
}

int ProgressPercent(std::uint32_t address, std::uint32_t start, std::uint32_t end) {
  const std::uint32_t done = address - start;
  const std::uint32_t range = end - start;
  if (done == 0 || range == 0) return 0;
  return static_cast<int>(static_cast<double>(done) / range * 100);
}

int ProgressBarPosition(std::uint32_t address, std::uint32_t start, std::uint32_t end) {
  return std::min(ProgressPercent(address, start, end), 100);
}

bool FilesEqual(const std::filesystem::path& image, const std::filesystem::path& readBack) {
  const bool equal = CompareOpenFiles(image, readBack);
  std::error_code ignored;
  std::filesystem::remove(readBack, ignored);
  return equal;
}

namespace {

enum class JobEnd { finished, cutShort, lineLost };

// Follows the job just started until it has ended and the front end has
// seen that. A job that ended before its range was done gave up on a block
// that kept failing, or was cancelled.
JobEnd FollowJob(Tarm_SER& worker, const UpdateHooks& hooks, UpdateReport& report) {
  if (hooks.jobStarted) hooks.jobStarted();
  const auto lookUp = [&] {
    if (hooks.progress) {
      const JobProgress now = worker.Progress();
      hooks.progress(now.address, now.start, now.end);
    }
    if (hooks.keepResponsive) hooks.keepResponsive();
  };
  // The look-up after the end samples the job's last position.
  const std::optional<JobOutcome> outcome = worker.AwaitOutcome(std::nullopt, lookUp);
  while (hooks.jobEndSeen && !hooks.jobEndSeen()) {
    std::this_thread::sleep_for(kLookUpPeriod);
    lookUp();
  }
  if (!outcome) return JobEnd::lineLost;
  report.retries += outcome->failures;
  if (outcome->reply == Reply::lineLost || worker.ThreadEnded()) {
    report.lineLost = true;
    return JobEnd::lineLost;
  }
  if (outcome->reply == Reply::good) return JobEnd::finished;
  report.lastFailure = outcome->reply;
  return JobEnd::cutShort;
}

// One read of the protection word; true when it delivered the word.
bool ReadIdentity(Tarm_SER& worker, const UpdateHooks& hooks) {
  if (worker.StartReadProtection() != StartResult::started) return false;
  std::this_thread::sleep_for(kProtectionReadPause);
  const std::optional<JobOutcome> outcome = worker.AwaitOutcome(kReadJobLimit, hooks.keepResponsive);
  return outcome && outcome->reply == Reply::good;
}

}  // namespace

UpdateReport RunFirmwareUpdate(Tarm_SER& worker, const std::filesystem::path& image,
                               const UpdateOptions& options, const UpdateHooks& hooks) {
  UpdateReport report;
  const auto finish = [&](UpdateResult result, const char* text) {
    hooks.status(text);
    report.result = result;
    report.lineLost = report.lineLost || worker.ThreadEnded();
    return report;
  };

  if (!QueryBootVersion(worker)) return finish(UpdateResult::notInBootMode, kNotInBootMode);

  // The device check rests on a read of this update alone, and never
  // writes to a device whose identity could not be read: a failed read is
  // tried again, and one that keeps failing says so rather than blaming the
  // adapter's kind.
  bool identified = false;
  for (int attempt = 0; attempt < kIdentityReads && !identified && !worker.ThreadEnded();
       ++attempt) {
    identified = ReadIdentity(worker, hooks);
  }
  if (!identified) return finish(UpdateResult::identityUnread, kReadProtectionError);
  if (worker.FProtectionWord != 0 && worker.FProtectionWord != kDeviceKind) {
    return finish(UpdateResult::otherDevice, kOtherDevice);
  }

  // A path that cannot be examined (a folder we may not enter, a link loop)
  // holds no image we could use.
  std::error_code examined;
  if (!std::filesystem::is_regular_file(image, examined)) {
    return finish(UpdateResult::imageMissing, kImageMissing);
  }
  worker.FFileName = base::Utf8Text(image);
  worker.LimitBlockFailures(static_cast<std::uint32_t>(std::max(options.retryBound, 0)));
  std::int32_t imageLength = 0;
  // A write that did not start (an image that cannot be read, is empty or
  // too long; a busy worker) wrote nothing; one cut short by a block that
  // kept failing, a disconnect or a lost line only part of the image.
  // Either way a read-back could at best find an older image in place.
  if (worker.StartWriteImage(imageLength) != StartResult::started) {
    return finish(UpdateResult::writeError, kWriteError);
  }
  hooks.status(kWriting);
  if (FollowJob(worker, hooks, report) != JobEnd::finished) {
    return finish(UpdateResult::writeError, kWriteError);
  }

  if (!options.readBack) return finish(UpdateResult::done, kUpdateDone);

  // Nothing read back is nothing to compare: a read-back that did not start
  // (its file cannot be created) is a failed read, not a difference.
  const std::optional<std::filesystem::path> claimed = ClaimReadBackPath(image);
  if (!claimed) return finish(UpdateResult::readError, kReadError);
  const std::filesystem::path& readBackPath = *claimed;
  const auto readFailed = [&] {
    std::error_code ignored;
    std::filesystem::remove(readBackPath, ignored);
    return finish(UpdateResult::readError, kReadError);
  };
  worker.FFileName = base::Utf8Text(readBackPath);
  if (worker.StartReadImage(imageLength) != StartResult::started) return readFailed();
  hooks.status(kReading);
  if (FollowJob(worker, hooks, report) != JobEnd::finished) {
    return readFailed();
  }
  return FilesEqual(image, readBackPath) ? finish(UpdateResult::done, kUpdateDone)
                                         : finish(UpdateResult::errorAfterRead, kErrorAfterRead);
}

}  // namespace devlink
