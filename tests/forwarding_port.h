// A line that hands every call on to another line, for wrappers that watch
// the traffic (what a receiver read, how many characters crossed) and
// override only what they watch.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "link/serial_port.h"

namespace testing_support {

class ForwardingPort : public devlink::SerialPort {
 public:
  explicit ForwardingPort(std::unique_ptr<devlink::SerialPort> inner) : inner_(std::move(inner)) {}

  devlink::OpenStatus Open(const std::string& name) override { return inner_->Open(name); }
  devlink::DtrStatus RaiseDtr() override { return inner_->RaiseDtr(); }
  void PurgeOutput() override { inner_->PurgeOutput(); }
  void PurgeInput() override { inner_->PurgeInput(); }
  int InQueue() override { return inner_->InQueue(); }
  devlink::WriteResult Write(const char* data, int count) override {
    return inner_->Write(data, count);
  }
  int Read(char* buffer, int most) override { return inner_->Read(buffer, most); }
  bool WaitInput(std::chrono::milliseconds most) override { return inner_->WaitInput(most); }
  std::chrono::steady_clock::time_point Now() override { return inner_->Now(); }
  void Pause(std::chrono::milliseconds duration) override { inner_->Pause(duration); }

 protected:
  devlink::SerialPort& Inner() { return *inner_; }

 private:
  std::unique_ptr<devlink::SerialPort> inner_;
};

}  // namespace testing_support
