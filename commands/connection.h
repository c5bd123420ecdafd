// One adapter as a command sees it: a device worker on the named port, the
// wait for its port to open, and the waits for parameter jobs, each bounded
// and each ended early by a cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "commands/exit_codes.h"
#include "link/arm_usb.h"

namespace commands {

// How a step ended: kExitSuccess, or an exit code and the reason (one line,
// without the port, which ErrorLine puts in front).
struct Outcome {
  ExitCode code = kExitSuccess;
  std::string reason;
};

// Where StartWriteParams puts a write: the service block, and the MAC
// address's place in it.
inline constexpr devlink::WriteTarget kServiceArea = devlink::WriteTarget::service;
inline constexpr devlink::WriteTarget kSettingsArea = devlink::WriteTarget::settings;
inline constexpr std::int32_t kMacOffset = devlink::kMacAddress - devlink::kServiceAddress;

inline Outcome CancelledOutcome() { return {kExitCancelled, "cancelled"}; }

// The reason a port did not open, with the group to join when access was
// denied.
std::string OpenFailureReason(const std::string& port, devlink::OpenStatus status);

class Connection {
 public:
  // With `trace`, every frame sent and received goes to standard error.
  Connection(std::string port, bool trace);
  // Stops the worker unless Close has.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Port() const { return port_; }
  // The port's device path, the subject of error lines.
  std::string Subject() const;
  devlink::Tarm_SER& Worker() { return worker_; }

  // Starts the worker and waits for its port to open.
  Outcome Open();
  // Runs a parameter read begun by `start`; when it failed, `failureText`
  // and how.
  Outcome Read(devlink::StartResult (devlink::Tarm_SER::*start)(), const char* failureText);
  // Writes `bytes` with StartWriteParams(size, offset, target) and waits for
  // the acknowledgement.
  Outcome Write(std::span<const std::uint8_t> bytes, std::int32_t offset,
                devlink::WriteTarget target);

  // Stops the worker: cancels its job, closes its files and the line. Once.
  void Close();

 private:
  // Waits up to `limit` for the job just started, stopping the worker on a
  // cancel; when the job failed, `failureText` and how.
  Outcome AwaitJob(std::chrono::milliseconds limit, const char* failureText, bool write);

  std::string port_;
  devlink::Tarm_SER worker_;
  bool closed_ = false;
};

}  // namespace commands
