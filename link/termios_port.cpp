// The serial line over POSIX termios (Linux).
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "link/input_queue.h"
#include "link/serial_port.h"

namespace devlink {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kWriteTimeout{1000};

[[noreturn]] void Refused(const char* operation, int error) {
  throw SerialError(std::string("serial ") + operation + " failed: " +
                    std::generic_category().message(error));
}

// Polls `fd` for `events` (none: only a hang-up or error is reported) and
// throws when the line hung up or failed, which a read would hide: a hung-up
// tty reads as empty.
short PollLine(int fd, short events, milliseconds timeout) {
  pollfd entry{fd, events, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) < 0) {
    if (errno == EINTR) return 0;
    Refused("poll", errno);
  }
  if (entry.revents & POLLHUP) throw SerialError("serial line hung up");
  if (entry.revents & (POLLERR | POLLNVAL)) throw SerialError("serial line reported an error");
  return entry.revents;
}

milliseconds Until(steady_clock::time_point deadline) {
  return std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(deadline - steady_clock::now()));
}

OpenStatus StatusOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
      return OpenStatus::noSuchPort;
    case EACCES:
    case EPERM:
      return OpenStatus::accessDenied;
    case EBUSY:
    case EWOULDBLOCK:
      return OpenStatus::busy;
    default:
      return OpenStatus::failed;
  }
}

// True when the modem-control request failed only because the line has no
// modem control (a pseudo-terminal).
bool NoModemControl(int error) { return error == ENOTTY || error == EINVAL; }

// 115200 baud 8N1, raw, no flow control; reads return at once.
bool Configure(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return ::cfsetispeed(&tio, B115200) == 0 && ::cfsetospeed(&tio, B115200) == 0 &&
         ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Makes the open tty ours alone and sets it up; on a failure after the
// exclusive flag was set, clears it again (it outlives our descriptor while
// anyone else holds the tty).
OpenStatus TakeLine(int fd) {
  if (!::isatty(fd)) return OpenStatus::notSerial;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) return StatusOf(errno);
  const int rts = TIOCM_RTS;
  if (Configure(fd) && (::ioctl(fd, TIOCMBIC, &rts) == 0 || NoModemControl(errno))) {
    return OpenStatus::ok;
  }
  const OpenStatus status = StatusOf(errno);
  ::ioctl(fd, TIOCNXCL);
  return status;
}

// USB bridges otherwise hold received characters for up to 16 ms. Drivers
// without the setting, or that refuse it, keep their default.
void AskLowLatency(int fd) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &serial);
}

class TermiosPort final : public SerialPort {
 public:
  ~TermiosPort() override { Close(); }

  OpenStatus Open(const std::string& name) override {
    std::lock_guard lock(mutex_);
    Close();
    const std::string path = PortPath(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return StatusOf(errno);
    if (!S_ISCHR(info.st_mode)) return OpenStatus::notSerial;

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return StatusOf(errno);
    const OpenStatus status = TakeLine(fd);
    if (status != OpenStatus::ok) {
      ::close(fd);
      return status;
    }
    AskLowLatency(fd);
    fd_ = fd;
    return OpenStatus::ok;
  }

  DtrStatus RaiseDtr() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return DtrStatus::failed;
    const int dtr = TIOCM_DTR;
    if (::ioctl(fd_, TIOCMBIS, &dtr) == 0) return DtrStatus::raised;
    return NoModemControl(errno) ? DtrStatus::unsupported : DtrStatus::failed;
  }

  // A refused flush is left to the next read or write to report.
  void PurgeOutput() override {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
  }

  void PurgeInput() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    ::tcflush(fd_, TCIFLUSH);
    queue_.clear();
  }

  int InQueue() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return -1;
    Drain();
    return static_cast<int>(queue_.size());
  }

  WriteResult Write(const char* data, int count) override {
    const int fd = Descriptor();
    if (fd < 0) return WriteResult::lineLost;
    const auto deadline = steady_clock::now() + kWriteTimeout;
    int done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd, data + done, static_cast<std::size_t>(count - done));
      if (n > 0) {
        done += static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return WriteResult::lineLost;
      const milliseconds left = Until(deadline);
      if (left.count() == 0) return WriteResult::timedOut;
      try {
        PollLine(fd, POLLOUT, left);
      } catch (const SerialError&) {
        return WriteResult::lineLost;
      }
    }
    return WriteResult::written;
  }

  int Read(char* buffer, int most) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return -1;
    Drain();
    return TakeInput(queue_, buffer, most);
  }

  bool WaitInput(milliseconds most) override {
    const auto deadline = steady_clock::now() + most;
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return false;
    Drain();
    const std::uint64_t before = arrived_;
    const int fd = fd_;
    for (;;) {
      // A full queue takes no more; then only a hang-up ends the wait early.
      const short events = queue_.size() < kInputCap ? POLLIN : 0;
      lock.unlock();
      const milliseconds left = Until(deadline);
      if (left.count() == 0) return false;
      PollLine(fd, events, left);
      lock.lock();
      Drain();
      if (arrived_ > before) return true;
    }
  }

  steady_clock::time_point Now() override { return steady_clock::now(); }

  void Pause(milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  int Descriptor() {
    std::lock_guard lock(mutex_);
    return fd_;
  }

  // Moves what the driver holds into the queue. The mutex is held.
  void Drain() {
    char chunk[4096];
    while (queue_.size() < kInputCap) {
      const std::size_t want = std::min(sizeof chunk, kInputCap - queue_.size());
      const ssize_t n = ::read(fd_, chunk, want);
      if (n > 0) {
        queue_.insert(queue_.end(), chunk, chunk + n);
        arrived_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) Refused("read", errno);
      PollLine(fd_, 0, milliseconds{0});
      return;
    }
  }

  // Clears the exclusive flag first: it stays on the tty while any other
  // process still holds it, and would refuse our next open.
  void Close() {
    if (fd_ < 0) return;
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    queue_.clear();
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::vector<char> queue_;
  // Characters ever taken from the driver: WaitInput's measure of arrival,
  // which a read by the other thread does not undo.
  std::uint64_t arrived_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> MakeTermiosPort() { return std::make_unique<TermiosPort>(); }

std::unique_ptr<SerialPort> MakeSystemPort() { return MakeTermiosPort(); }

std::string PortPath(const std::string& name) {
  return name.find('/') != std::string::npos ? name : "/dev/" + name;
}

}  // namespace devlink
