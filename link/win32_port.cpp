// The serial line on Windows: what the port does with the answers of the
// Win32 calls. One thread at a time talks to the system, under the port's
// mutex: on a handle opened without overlapped I/O, Windows runs the calls
// of several threads one after the other anyway.
//
// The wait for input is a read of one character that ends when it arrives
// or when the wait's time has passed (a total timeout). Windows and Wine
// both return from it as soon as the character is there; Wine ignores the
// "return at once" timeouts and wakes from WaitCommEvent only every few
// milliseconds, so neither of those is used.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "link/input_queue.h"
#include "link/win32_comm.h"

namespace devlink {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

[[noreturn]] void Refused(const char* operation, std::uint32_t error) {
  throw SerialError(std::string("serial ") + operation + " failed: system error " +
                    std::to_string(error));
}

class Win32Port final : public SerialPort {
 public:
  explicit Win32Port(std::unique_ptr<Win32Comm> comm) : comm_(std::move(comm)) {}
  ~Win32Port() override { Close(); }

  OpenStatus Open(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Close();
    const std::uint32_t opened = comm_->Open(ComPortPath(name));
    if (opened != win32_error::kNone) return Win32OpenStatus(opened);
    const std::uint32_t configured = comm_->Configure();
    if (configured != win32_error::kNone) {
      comm_->Close();
      // A file or another device opens, but has no serial settings.
      return configured == win32_error::kInvalidFunction || configured == win32_error::kNotSupported
                 ? OpenStatus::notSerial
                 : OpenStatus::failed;
    }
    open_ = true;
    readLimit_ = 0;
    return OpenStatus::ok;
  }

  DtrStatus RaiseDtr() override {
    std::lock_guard lock(mutex_);
    if (!open_) return DtrStatus::failed;
    switch (comm_->SetDtr()) {
      case win32_error::kNone:
        return DtrStatus::raised;
      case win32_error::kNotSupported:
      case win32_error::kInvalidFunction:
        return DtrStatus::unsupported;
      default:
        return DtrStatus::failed;
    }
  }

  // A refused purge is left to the next read or write to report.
  void PurgeOutput() override {
    std::lock_guard lock(mutex_);
    if (open_) comm_->Purge(false);
  }

  void PurgeInput() override {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    comm_->Purge(true);
    queue_.clear();
  }

  int InQueue() override {
    std::lock_guard lock(mutex_);
    if (!open_) return -1;
    Drain();
    return static_cast<int>(queue_.size());
  }

  WriteResult Write(const char* data, int count) override {
    std::lock_guard lock(mutex_);
    if (!open_) return WriteResult::lineLost;
    if (count <= 0) return WriteResult::written;
    std::uint32_t put = 0;
    const std::uint32_t error = comm_->Write(data, static_cast<std::uint32_t>(count), put);
    if (error != win32_error::kNone) return WriteResult::lineLost;
    return put < static_cast<std::uint32_t>(count) ? WriteResult::timedOut : WriteResult::written;
  }

  int Read(char* buffer, int most) override {
    std::lock_guard lock(mutex_);
    if (!open_) return -1;
    Drain();
    return TakeInput(queue_, buffer, most);
  }

  bool WaitInput(milliseconds most) override {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    Drain();
    const std::uint64_t before = arrived_;
    // A limit of 0 would mean "no limit" to the system.
    if (most.count() <= 0) return false;
    if (queue_.size() >= kInputCap) {
      // A full queue takes no more; the caller reads first.
      std::this_thread::sleep_for(most);
      return false;
    }
    const auto limit = static_cast<std::uint32_t>(most.count());
    if (limit != readLimit_) {
      const std::uint32_t error = comm_->SetReadLimit(limit);
      if (error != win32_error::kNone) Refused("timeout setting", error);
      readLimit_ = limit;
    }
    char first = 0;
    std::uint32_t got = 0;
    const std::uint32_t error = comm_->Read(&first, 1, got);
    if (error != win32_error::kNone) Refused("read", error);
    if (got == 1) Take(&first, 1);
    // Takes the rest of a burst, and tells a line gone (whose reads look
    // like silence under Wine) from a quiet one.
    Drain();
    return arrived_ > before;
  }

  steady_clock::time_point Now() override { return steady_clock::now(); }

  void Pause(milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // Moves what the driver holds into the queue; the characters are there,
  // so the read returns at once. The mutex is held.
  void Drain() {
    std::uint32_t waiting = 0;
    std::uint32_t error = comm_->Waiting(waiting);
    if (error != win32_error::kNone) Refused("status", error);
    const std::size_t room = kInputCap - std::min(kInputCap, queue_.size());
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(waiting, room));
    if (want == 0) return;
    chunk_.resize(want);
    std::uint32_t got = 0;
    error = comm_->Read(chunk_.data(), want, got);
    if (error != win32_error::kNone) Refused("read", error);
    Take(chunk_.data(), std::min(got, want));
  }

  void Take(const char* data, std::uint32_t count) {
    queue_.insert(queue_.end(), data, data + count);
    arrived_ += count;
  }

  void Close() {
    if (!open_) return;
    comm_->Close();
    open_ = false;
    queue_.clear();
  }

  std::mutex mutex_;
  std::unique_ptr<Win32Comm> comm_;
  bool open_ = false;
  // The read limit last set; 0: not known.
  std::uint32_t readLimit_ = 0;
  std::vector<char> queue_;
  std::vector<char> chunk_;
  // Characters ever taken from the driver: WaitInput's measure of arrival,
  // which a read by another thread does not undo.
  std::uint64_t arrived_ = 0;
};

}  // namespace

OpenStatus Win32OpenStatus(std::uint32_t error) {
  switch (error) {
    case win32_error::kNone:
      return OpenStatus::ok;
    case win32_error::kFileNotFound:
    case win32_error::kPathNotFound:
    case win32_error::kInvalidName:
    case win32_error::kDeviceNotConnected:
      return OpenStatus::noSuchPort;
    case win32_error::kAccessDenied:
    case win32_error::kSharingViolation:
      return OpenStatus::busy;
    default:
      return OpenStatus::failed;
  }
}

std::string ComPortPath(const std::string& name) {
  return name.find('\\') != std::string::npos ? name : "\\\\.\\" + name;
}

std::unique_ptr<SerialPort> MakeWin32Port(std::unique_ptr<Win32Comm> comm) {
  return std::make_unique<Win32Port>(std::move(comm));
}

}  // namespace devlink
