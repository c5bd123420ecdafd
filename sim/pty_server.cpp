#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>

namespace sim {
namespace {

[[noreturn]] void ThrowSystemError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Something to put on the line once its time has come: answer text, or
// the unplug.
struct Outgoing {
  Clock::time_point due;
  std::string text;
  bool unplug = false;
};

}  // namespace

Clock::time_point ReceiveClock::Receive(Clock::time_point arrival, std::size_t count) {
  end_ = std::max(arrival, end_) + LineTime(count);
  return end_;
}

PtyServer::PtyServer() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) ThrowSystemError("posix_openpt");
  try {
    if (::grantpt(master_) != 0) ThrowSystemError("grantpt");
    if (::unlockpt(master_) != 0) ThrowSystemError("unlockpt");
    const char* name = ::ptsname(master_);
    if (name == nullptr) ThrowSystemError("ptsname");
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) ThrowSystemError("open slave");
    termios mode{};
    if (::tcgetattr(slave_, &mode) != 0) ThrowSystemError("tcgetattr");
    ::cfmakeraw(&mode);
    ::cfsetispeed(&mode, B115200);
    ::cfsetospeed(&mode, B115200);
    if (::tcsetattr(slave_, TCSANOW, &mode) != 0) ThrowSystemError("tcsetattr");
    // A client that stops reading must not block the server: answers wait
    // for room instead.
    if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) {
      ThrowSystemError("fcntl");
    }
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) ThrowSystemError("eventfd");
  } catch (...) {
    CloseLine();
    CloseFd(wake_);
    throw;
  }
}

PtyServer::~PtyServer() {
  CloseLine();
  CloseFd(wake_);
}

void PtyServer::RequestStop() {
  stop_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Only fails when the counter is full, and then a wake-up is pending.
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void PtyServer::CloseLine() {
  CloseFd(master_);
  CloseFd(slave_);
}

PtyServer::End PtyServer::Serve(AdapterModel& model) {
  const bool pace = model.Options().pace;
  const Delivery& delivery = model.Options().delivery;
  std::deque<Outgoing> outgoing;
  ReceiveClock receiveClock;
  Clock::time_point transmitFree{};  // when the last piece of the answer ahead goes out
  std::string line;

  const auto takeAnswer = [&](Answer answer, Clock::time_point received) {
    if (answer.unplug) {
      outgoing.push_back({received, {}, true});
      return;
    }
    if (answer.text.empty()) return;
    // Answers never overlap: pieces of one would split the other.
    const Clock::time_point start = std::max(received + answer.delay, transmitFree);
    for (const Slice& slice : AnswerSlices(answer.text, start, pace, delivery)) {
      outgoing.push_back({slice.due, answer.text.substr(slice.offset, slice.size)});
      transmitFree = slice.due;
    }
  };

  const auto takeInput = [&](const char* data, std::size_t count, Clock::time_point arrival) {
    std::size_t lineStart = 0;  // first character not yet put on the receive clock
    for (std::size_t i = 0; i < count; ++i) {
      const char c = data[i];
      if (c == '\r') {
        const Clock::time_point received =
            pace ? receiveClock.Receive(arrival, i + 1 - lineStart) : arrival;
        lineStart = i + 1;
        takeAnswer(model.Handle(line), received);
        line.clear();
      } else if (c != '\n' && line.size() <= kMaxLineLength) {
        // One character past the limit is kept, so the model sees the line
        // is too long; the rest is dropped.
        line += c;
      }
    }
    if (pace) receiveClock.Receive(arrival, count - lineStart);
  };

  if (master_ < 0) return End::unplugged;
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool blocked = false;  // the line takes no more for now
    while (!outgoing.empty() && outgoing.front().due <= now && !blocked) {
      Outgoing& next = outgoing.front();
      if (next.unplug) {
        CloseLine();
        return End::unplugged;
      }
      const ssize_t written = ::write(master_, next.text.data(), next.text.size());
      if (written < 0) {
        if (errno == EAGAIN) {
          blocked = true;
        } else if (errno != EINTR) {
          ThrowSystemError("write to the line");
        }
        continue;
      }
      next.text.erase(0, static_cast<std::size_t>(written));
      if (next.text.empty()) outgoing.pop_front();
    }
    // Checked after the writes, so an answer that was due goes out first.
    if (stop_.load(std::memory_order_acquire)) return End::stopped;

    std::array<pollfd, 2> fds{{{master_, POLLIN, 0}, {wake_, POLLIN, 0}}};
    timespec timeout{};
    const timespec* bound = nullptr;  // none: wait for input or a stop
    if (blocked) {
      fds[0].events |= POLLOUT;
    } else if (!outgoing.empty()) {
      const auto wait = std::max(outgoing.front().due - now, Clock::duration::zero());
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
      bound = &timeout;
    }
    if (::ppoll(fds.data(), fds.size(), bound, nullptr) < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError("ppoll");
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      std::array<char, 4096> buffer;
      const ssize_t count = ::read(master_, buffer.data(), buffer.size());
      if (count < 0 && errno != EAGAIN && errno != EINTR) ThrowSystemError("read from the line");
      if (count > 0) takeInput(buffer.data(), static_cast<std::size_t>(count), Clock::now());
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Cannot happen while we hold the slave; spinning on it must not either.
      errno = EIO;
      ThrowSystemError("line hung up");
    }
  }
}

}  // namespace sim
