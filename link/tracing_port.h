// A serial line that reports its traffic: every frame sent and every chunk
// received, with the line's monotonic time and the direction, to a sink.
// It wraps any other line, so a front end can trace without the worker
// knowing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/serial_port.h"

namespace devlink {

// Receives one finished trace line (no line end), on the thread that uses
// the line: the worker's.
using TraceSink = std::function<void(const std::string& line)>;

// Printable characters as they are, a backslash doubled, carriage return
// and line feed as \r and \n, every other byte as \xNN.
std::string TraceText(std::string_view bytes);

// "<seconds.micros> <label> <what> <text>": the form of every trace line.
std::string TraceLine(std::chrono::steady_clock::time_point at, std::string_view label,
                      std::string_view what, std::string_view text);

class TracingPort final : public SerialPort {
 public:
  // `label` names the line in each trace line (the port name).
  TracingPort(std::unique_ptr<SerialPort> inner, std::string label, TraceSink sink);
  ~TracingPort() override;

  OpenStatus Open(const std::string& name) override;
  DtrStatus RaiseDtr() override;
  void PurgeOutput() override;
  void PurgeInput() override;
  int InQueue() override;
  WriteResult Write(const char* data, int count) override;
  int Read(char* buffer, int most) override;
  bool WaitInput(std::chrono::milliseconds most) override;
  std::chrono::steady_clock::time_point Now() override;
  void Pause(std::chrono::milliseconds duration) override;

 private:
  // Sent characters are gathered into one line until the frame's carriage
  // return or the next other use of the line: the worker sends a read
  // request one character per write.
  void FlushSent();
  void Report(std::chrono::steady_clock::time_point at, const char* direction,
              std::string_view data);

  std::unique_ptr<SerialPort> inner_;
  std::string label_;
  TraceSink sink_;
  std::string pending_;
  std::chrono::steady_clock::time_point pendingAt_{};
};

}  // namespace devlink
