#include "commands/connection.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/console.h"
#include "commands/host.h"
#include "link/tracing_port.h"

namespace commands {
namespace {

using std::chrono::milliseconds;

// The worker pauses 200 ms before it opens; a port still not open well
// after that will not open.
constexpr milliseconds kOpenBound{1200};

devlink::Tarm_SER::Setup MakeSetup(const std::string& port, bool trace) {
  devlink::Tarm_SER::Setup setup;
  // A command or a station's adapter ends once its worker has stopped; the
  // window's pauses around that would only delay each end by 0.3 s.
  setup.stopPause = milliseconds{0};
  if (trace) {
    setup.makePort = [port] {
      return std::make_unique<devlink::TracingPort>(
          devlink::MakeSystemPort(), port,
          [](const std::string& line) { base::PrintErrorLine(line); });
    };
    // The verdict on each reply, so a trace tells a refusal from silence.
    setup.replyJudged = [port](devlink::Reply reply, bool write) {
      base::PrintErrorLine(devlink::TraceLine(std::chrono::steady_clock::now(), port, "judged",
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

// `port_` is declared before `worker_` and so is ready when MakeSetup reads it; the parameter has
// been moved from by then.
Connection::Connection(std::string port, bool trace)
    : port_(std::move(port)), worker_(MakeSetup(port_, trace)) {
  worker_.FPortName = port_;
}

Connection::~Connection() { Close(); }

std::string Connection::Subject() const { return devlink::PortPath(port_); }

// Later calls return at once, so a cancel and the destructor can both call it.
void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  worker_.Stop();
}

Outcome Connection::Open() {
  worker_.Resume();
  const auto deadline = std::chrono::steady_clock::now() + kOpenBound;
  while (worker_.LastOpenStatus() == devlink::OpenStatus::pending &&
         std::chrono::steady_clock::now() < deadline) {
    if (base::CancelRequested()) {
      Close();
      return CancelledOutcome();
    }
    std::this_thread::sleep_for(devlink::kLookUpPeriod);
  }
  if (worker_.PortOpen()) return {};
  return {kExitPortError, OpenFailureReason(port_, worker_.LastOpenStatus())};
}

Outcome Connection::AwaitJob(milliseconds limit, const char* failureText, bool write) {
  bool cancelled = false;
  const auto outcome = worker_.AwaitOutcome(limit, [&] {
    if (!cancelled && base::CancelRequested()) {
      cancelled = true;
      Close();
    }
  });
  if (cancelled) return CancelledOutcome();
  const bool lost = outcome ? outcome->reply == devlink::Reply::lineLost : worker_.ThreadEnded();
  if (lost) return {kExitNoAnswer, "the line was lost (adapter unplugged?)"};
  if (!outcome) return {kExitNoAnswer, failureText};
  if (outcome->reply != devlink::Reply::good) {
    return {kExitNoAnswer, std::string(failureText) + ": " + devlink::Describe(outcome->reply, write)};
  }
  return {};
}

Outcome Connection::Read(devlink::StartResult (devlink::Tarm_SER::*start)(),
                         const char* failureText) {
  if ((worker_.*start)() != devlink::StartResult::started) {
    return {kExitNoAnswer, "the worker refused the read"};
  }
  return AwaitJob(devlink::kReadJobLimit, failureText, false);
}

Outcome Connection::Write(std::span<const std::uint8_t> bytes, std::int32_t offset,
                          devlink::WriteTarget target) {
  // Clears what an earlier job left behind `bytes`, which must fit the buffer.
  worker_.FDataBuffer.fill(0xFF);
  std::copy(bytes.begin(), bytes.end(), worker_.FDataBuffer.begin());
  if (worker_.StartWriteParams(static_cast<std::int32_t>(bytes.size()), offset, target) !=
      devlink::StartResult::started) {
    return {kExitNoAnswer, "the worker refused the write"};
  }
  return AwaitJob(devlink::kWriteJobLimit, "the adapter did not acknowledge the write", true);
}

}  // namespace commands
