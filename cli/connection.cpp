/*
 * Drives the worker of one serial port for a command and turns what comes back into an Outcome:
 * empty on success, an exit code with a reason otherwise. Open has to come first, since it resumes
 * the worker; Read and Write then start one job each and poll for its result. All three wait in
 * WaitUntil, which also watches for a cancel, a worker thread that has ended and a time bound. A
 * cancel closes the connection on the spot, so it cannot be used afterwards.
 */
#include "cli/connection.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "cli/cancel.h"
#include "cli/console.h"
#include "cli/host.h"
#include "link/tracing_port.h"

namespace cli {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPoll{10};
// The worker pauses 200 ms before it opens; a port still not open well
// after that will not open.
constexpr milliseconds kOpenBound{1200};
// The window's completion wait: 200 polls of 10 ms. A read ends by itself
// within about half a second.
constexpr milliseconds kReadBound{200 * kPoll};
// A write's acknowledgement is given up after about 11 s of silence.
constexpr milliseconds kWriteBound{15000};

// The callbacks copy port because the worker keeps them after this function has returned. Without
// trace the setup stays at its defaults.
devlink::Tarm_SER::Setup MakeSetup(const std::string& port, bool trace) {
  devlink::Tarm_SER::Setup setup;
  if (trace) {
    setup.makePort = [port] {
      return std::make_unique<devlink::TracingPort>(
          devlink::MakeSystemPort(), port, [](const std::string& line) { PrintErrorLine(line); });
    };
    // The verdict on each reply, so a trace tells a refusal from silence.
    setup.replyJudged = [port](devlink::Reply reply, bool write) {
      PrintErrorLine(devlink::TraceLine(std::chrono::steady_clock::now(), port, "judged",
                                        devlink::Describe(reply, write)));
    };
  }
  return setup;
}

}  // namespace

std::string OpenFailureReason(const std::string& port, devlink::OpenStatus status) {
  if (status != devlink::OpenStatus::accessDenied) return devlink::Describe(status);
  return AccessDeniedReason(port);
}

Connection::Connection(std::string port, bool trace)
    : port_(std::move(port)), worker_(MakeSetup(port_, trace)) {
  // Read from the member: the parameter port was moved from in the initializer list.
  worker_.FPortName = port_;
}

Connection::~Connection() { Close(); }

std::string Connection::Subject() const { return devlink::PortPath(port_); }

void Connection::Close() {
  if (closed_) return;
  // A cancelled wait closes early and the destructor calls Close again; the flag makes that second
  // call do nothing.
  closed_ = true;
  worker_.Stop();
}

template <typename Done>
Connection::Wait Connection::WaitUntil(Done done, milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Tested before the cancel, the lost line and the deadline, so a result that is already there
    // counts even when one of those happens in the same poll.
    if (done()) return Wait::done;
    if (CancelRequested()) {
      Close();
      return Wait::cancelled;
    }
    if (worker_.ThreadEnded()) return Wait::lineLost;
    if (std::chrono::steady_clock::now() >= deadline) return Wait::timedOut;
    std::this_thread::sleep_for(kPoll);
  }
}

Outcome Connection::Failed(Wait wait, const char* timeoutText) {
  switch (wait) {
    case Wait::cancelled:
      return CancelledOutcome();
    case Wait::lineLost:
      return {kExitNoAnswer, "the line was lost (adapter unplugged?)"};
    case Wait::timedOut:
    case Wait::done:
      break;
  }
  return {kExitNoAnswer, timeoutText};
}

Outcome Connection::Open() {
  worker_.Resume();
  const Wait wait = WaitUntil(
      [this] { return worker_.LastOpenStatus() != devlink::OpenStatus::pending; }, kOpenBound);
  // The port itself decides, not the wait: one that opened just as the bound ran out still counts
  // as open.
  if (worker_.PortOpen()) return {};
  if (wait == Wait::cancelled) return Failed(wait, "");
  return {kExitPortError, OpenFailureReason(port_, worker_.LastOpenStatus())};
}

Outcome Connection::Read(devlink::StartResult (devlink::Tarm_SER::*start)(),
                         const char* failureText) {
  if ((worker_.*start)() != devlink::StartResult::started) {
    return {kExitNoAnswer, "the worker refused the read"};
  }
  std::optional<devlink::JobOutcome> outcome;
  // The condition also stores what it finds, so outcome holds a value whenever the wait ends as
  // done, and the reply can be read below.
  const Wait wait = WaitUntil([&] { return (outcome = worker_.Outcome()).has_value(); }, kReadBound);
  if (wait != Wait::done) return Failed(wait, failureText);
  if (outcome->reply != devlink::Reply::good) {
    return {kExitNoAnswer,
            std::string(failureText) + ": " + devlink::Describe(outcome->reply, false)};
  }
  return {};
}

Outcome Connection::Write(std::span<const std::uint8_t> bytes, std::int32_t offset,
                          std::int32_t target) {
  // Bytes beyond the data are 0xFF instead of leftovers of an earlier job. The data is copied to
  // the start of the buffer whatever offset is, and must fit in it.
  worker_.FDataBuffer.fill(0xFF);
  std::copy(bytes.begin(), bytes.end(), worker_.FDataBuffer.begin());
  if (worker_.StartWriteParams(static_cast<std::int32_t>(bytes.size()), offset, target) !=
      devlink::StartResult::started) {
    return {kExitNoAnswer, "the worker refused the write"};
  }
  std::optional<devlink::JobOutcome> outcome;
  const Wait wait =
      WaitUntil([&] { return (outcome = worker_.Outcome()).has_value(); }, kWriteBound);
  if (wait != Wait::done) return Failed(wait, "the adapter did not acknowledge the write");
  if (outcome->reply != devlink::Reply::good) {
    return {kExitNoAnswer, std::string("the adapter did not acknowledge the write: ") +
                               devlink::Describe(outcome->reply, true)};
  }
  return {};
}

}  // namespace cli
