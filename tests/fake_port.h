// An in-process serial line with a virtual clock: the tool's writes are
// recorded, a responder answers each request line, and answers arrive at
// virtual times, so protocol waits of seconds cost no real time.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "link/serial_port.h"

namespace testing_support {

class FakePort : public devlink::SerialPort {
 public:
  enum class Op { purgeOutput, purgeInput, write };
  struct Event {
    Op op;
    std::string data;  // the characters of a write
  };
  // Called with each request line the tool completes (carriage return
  // included); answers through Deliver.
  using Responder = std::function<void(FakePort& port, const std::string& line)>;

  void SetResponder(Responder responder);
  void SetOpenStatus(devlink::OpenStatus status) { openStatus_ = status; }
  void SetDtrStatus(devlink::DtrStatus status) { dtrStatus_ = status; }
  // From now on every read and write fails as if the adapter had been
  // unplugged.
  void Unplug();
  // From now on the system refuses every write, while reads find the line
  // quiet: a line gone as Windows under Wine shows it.
  void RefuseWrites();
  // Waits and pauses also take their time for real, so a step stays in its
  // wait long enough for another thread to act meanwhile.
  void SetRealTime(bool on);

  // `text` arrives `after` the current virtual time.
  void Deliver(const std::string& text, std::chrono::microseconds after = {});
  std::vector<Event> Events() const;
  std::string Written() const;
  std::chrono::milliseconds Elapsed() const;

  devlink::OpenStatus Open(const std::string& name) override;
  devlink::DtrStatus RaiseDtr() override;
  void PurgeOutput() override;
  void PurgeInput() override;
  int InQueue() override;
  devlink::WriteResult Write(const char* data, int count) override;
  int Read(char* buffer, int most) override;
  bool WaitInput(std::chrono::milliseconds most) override;
  std::chrono::steady_clock::time_point Now() override;
  void Pause(std::chrono::milliseconds duration) override;

 private:
  struct Arrival {
    std::chrono::microseconds at;
    std::string text;
  };
  void ArriveUntil(std::chrono::microseconds time);  // under mutex_
  void ThrowIfUnplugged() const;                      // under mutex_

  mutable std::mutex mutex_;
  Responder responder_;
  devlink::OpenStatus openStatus_ = devlink::OpenStatus::ok;
  devlink::DtrStatus dtrStatus_ = devlink::DtrStatus::unsupported;
  bool open_ = false;
  bool unplugged_ = false;
  bool writesRefused_ = false;
  bool realTime_ = false;
  std::chrono::microseconds now_{0};
  std::deque<Arrival> pending_;  // in order of arrival time
  std::string input_;
  std::string line_;
  std::vector<Event> events_;
};

}  // namespace testing_support
