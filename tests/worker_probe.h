// Test-only access to a worker's private steps and buffers, for tests that
// drive the worker on their own thread or look at what only it holds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/arm_usb.h"

namespace devlink {

struct WorkerProbe {
  Tarm_SER& worker;

  bool OpenPort() { return worker.OpenPort(); }
  void RunPass() { worker.RunPass(); }
  // Hands the worker a job state without its Start operation.
  void SetJob(std::int32_t job) { worker.SetJob(job); }
  std::unique_ptr<SerialPort>& Comm() { return worker.FComm; }
  std::array<std::uint8_t, 132>& Block() { return worker.FBlock; }
  std::int32_t& BlockCount() { return worker.FBlockCount; }
  bool FileOpen() const { return worker.FFileHandle != nullptr; }
  // Places the job's cursor and range, as a job would.
  void SetProgress(const JobProgress& progress) {
    const std::lock_guard lock(worker.progressMutex_);
    worker.FAddress = progress.address;
    worker.FStartAddress = progress.start;
    worker.FEndAddress = progress.end;
  }
  bool LineEndOwed() const { return worker.lineEndOwed_; }

  void SendReadRequest(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                       std::uint32_t length) {
    worker.SendReadRequest(unit, address, command, length);
  }
  Reply ReceiveDataReply() { return worker.ReceiveDataReply(); }
  void SendWriteRequest(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                        std::uint32_t length) {
    worker.SendWriteRequest(unit, address, command, length);
  }
  Reply WaitAcknowledge() { return worker.WaitAcknowledge(); }
};

}  // namespace devlink
