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
#include <optional>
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

// The model's answers to the lines the client sends, in the pieces they go
// out in, each at its time.
class AnswerQueue {
 public:
  explicit AnswerQueue(AdapterModel& model)
      : model_(model), pace_(model.Options().pace), delivery_(model.Options().delivery) {}

  // `count` characters read at `arrival`: each line they end goes to the
  // model, and its answer into the queue.
  void TakeInput(const char* data, std::size_t count, Clock::time_point arrival) {
    std::size_t lineStart = 0;  // first character not yet put on the receive clock
    for (std::size_t i = 0; i < count; ++i) {
      const char c = data[i];
      if (c == '\r') {
        const Clock::time_point received =
            pace_ ? receiveClock_.Receive(arrival, i + 1 - lineStart) : arrival;
        lineStart = i + 1;
        TakeAnswer(model_.Handle(line_), received);
        line_.clear();
      } else if (c != '\n' && line_.size() <= kMaxLineLength) {
        // One character past the limit is kept, so the model sees the line
        // is too long; the rest is dropped.
        line_ += c;
      }
    }
    if (pace_) receiveClock_.Receive(arrival, count - lineStart);
  }

  // The first piece, when it is due by `now`.
  Outgoing* DueBy(Clock::time_point now) {
    return !pieces_.empty() && pieces_.front().due <= now ? &pieces_.front() : nullptr;
  }

  // `count` characters of the first piece have gone out.
  void Sent(std::size_t count) {
    pieces_.front().text.erase(0, count);
    if (pieces_.front().text.empty()) pieces_.pop_front();
  }

  // When the first piece is due; none while nothing waits to go out.
  std::optional<Clock::time_point> NextDue() const {
    if (pieces_.empty()) return std::nullopt;
    return pieces_.front().due;
  }

 private:
  void TakeAnswer(Answer answer, Clock::time_point received) {
    if (answer.unplug) {
      pieces_.push_back({received, {}, true});
      return;
    }
    if (answer.text.empty()) return;
    // Answers never overlap: pieces of one would split the other.
    const Clock::time_point start = std::max(received + answer.delay, transmitFree_);
    for (const Slice& slice : AnswerSlices(answer.text, start, pace_, delivery_)) {
      pieces_.push_back({slice.due, answer.text.substr(slice.offset, slice.size)});
      transmitFree_ = slice.due;
    }
  }

  AdapterModel& model_;
  const bool pace_;
  const Delivery& delivery_;
  std::deque<Outgoing> pieces_;
  ReceiveClock receiveClock_;
  Clock::time_point transmitFree_{};  // when the last piece of the answer ahead goes out
  std::string line_;
};

enum class Sending { caughtUp, lineFull, unplug };

// Writes the pieces that are due, until the line takes no more; stops at
// an unplug, which is the caller's to carry out.
Sending SendDue(int master, AnswerQueue& answers, Clock::time_point now) {
  while (Outgoing* next = answers.DueBy(now)) {
    if (next->unplug) return Sending::unplug;
    const ssize_t written = ::write(master, next->text.data(), next->text.size());
    if (written < 0) {
      if (errno == EAGAIN) return Sending::lineFull;
      if (errno != EINTR) ThrowSystemError("write to the line");
      continue;
    }
    answers.Sent(static_cast<std::size_t>(written));
  }
  return Sending::caughtUp;
}

// Waits for input, a stop, room on a full line or the next piece's time,
// and hands the input that came to the queue.
void AwaitLine(int master, int wake, AnswerQueue& answers, Clock::time_point now, bool lineFull) {
  std::array<pollfd, 2> fds{{{master, POLLIN, 0}, {wake, POLLIN, 0}}};
  timespec timeout{};
  const timespec* bound = nullptr;  // none: wait for input or a stop
  const std::optional<Clock::time_point> due = answers.NextDue();
  if (lineFull) {
    fds[0].events |= POLLOUT;
  } else if (due) {
    const auto wait = std::max(*due - now, Clock::duration::zero());
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    bound = &timeout;
  }
  if (::ppoll(fds.data(), fds.size(), bound, nullptr) < 0) {
    if (errno == EINTR) return;
    ThrowSystemError("ppoll");
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake, &count, sizeof count);
  }
  if (fds[0].revents & POLLIN) {
    std::array<char, 4096> buffer;
    const ssize_t count = ::read(master, buffer.data(), buffer.size());
    if (count < 0 && errno != EAGAIN && errno != EINTR) ThrowSystemError("read from the line");
    if (count > 0) answers.TakeInput(buffer.data(), static_cast<std::size_t>(count), Clock::now());
  } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
    // Cannot happen while we hold the slave; spinning on it must not either.
    errno = EIO;
    ThrowSystemError("line hung up");
  }
}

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

PtyServer::End PtyServer::Serve(AdapterModel& model, const std::function<void()>& beforeHangUp) {
  if (master_ < 0) return End::unplugged;
  AnswerQueue answers(model);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Sending sending = SendDue(master_, answers, now);
    if (sending == Sending::unplug) {
      if (beforeHangUp) beforeHangUp();
      CloseLine();
      return End::unplugged;
    }
    // Checked after the writes, so an answer that was due goes out first.
    if (stop_.load(std::memory_order_acquire)) return End::stopped;
    AwaitLine(master_, wake_, answers, now, sending == Sending::lineFull);
  }
}

}  // namespace sim
