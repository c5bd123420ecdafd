/*
 * A serial port in memory with a clock of its own, so waits cost no real time unless real time is
 * switched on. Text given to Deliver stays in pending_, sorted by arrival time, until the clock
 * reaches it and ArriveUntil moves it to input_, where Read takes it. Write cuts what it gets into
 * lines for the responder, which answers through Deliver. WaitInput and Pause move the clock on.
 * One mutex guards the state, and the private helpers expect it to be held.
 */
#include "tests/fake_port.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace testing_support {

using std::chrono::microseconds;
using std::chrono::milliseconds;

void FakePort::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakePort::Unplug() {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
}

void FakePort::RefuseWrites() {
  std::lock_guard lock(mutex_);
  writesRefused_ = true;
}

void FakePort::SetRealTime(bool on) {
  std::lock_guard lock(mutex_);
  realTime_ = on;
}

void FakePort::Deliver(const std::string& text, microseconds after) {
  std::lock_guard lock(mutex_);
  const microseconds at = now_ + after;
  // upper_bound puts a text behind those due at the same moment, so equal times keep the order of
  // the calls.
  auto it = std::upper_bound(pending_.begin(), pending_.end(), at,
                             [](microseconds t, const Arrival& a) { return t < a.at; });
  pending_.insert(it, Arrival{at, text});
  ArriveUntil(now_);
}

std::vector<FakePort::Event> FakePort::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string FakePort::Written() const {
  std::lock_guard lock(mutex_);
  std::string all;
  // Purge events carry no data, so this joins the written bytes alone.
  for (const Event& e : events_) all += e.data;
  return all;
}

milliseconds FakePort::Elapsed() const {
  std::lock_guard lock(mutex_);
  return std::chrono::duration_cast<milliseconds>(now_);
}

devlink::OpenStatus FakePort::Open(const std::string&) {
  std::lock_guard lock(mutex_);
  open_ = openStatus_ == devlink::OpenStatus::ok;
  return openStatus_;
}

devlink::DtrStatus FakePort::RaiseDtr() {
  std::lock_guard lock(mutex_);
  return dtrStatus_;
}

void FakePort::PurgeOutput() {
  std::lock_guard lock(mutex_);
  if (open_) events_.push_back({Op::purgeOutput, {}});
}

void FakePort::PurgeInput() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  events_.push_back({Op::purgeInput, {}});
  // Text already due is moved in first so that it is dropped too; text due later survives the
  // purge.
  ArriveUntil(now_);
  input_.clear();
}

int FakePort::InQueue() {
  std::lock_guard lock(mutex_);
  if (!open_) return -1;
  ArriveUntil(now_);
  return static_cast<int>(input_.size());
}

devlink::WriteResult FakePort::Write(const char* data, int count) {
  std::vector<std::string> lines;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || unplugged_ || writesRefused_) return devlink::WriteResult::lineLost;
    events_.push_back({Op::write, std::string(data, count)});
    for (int i = 0; i < count; ++i) {
      line_.push_back(data[i]);
      // An unfinished line stays in line_ for the next call: "ab\rcd" hands on "ab\r" and keeps
      // "cd".
      if (data[i] == '\r') lines.push_back(std::exchange(line_, {}));
    }
    responder = responder_;
  }
  // Outside the lock: the responder delivers through this port.
  if (responder) {
    for (const std::string& line : lines) responder(*this, line);
  }
  return devlink::WriteResult::written;
}

int FakePort::Read(char* buffer, int most) {
  std::lock_guard lock(mutex_);
  if (!open_) return -1;
  ThrowIfUnplugged();
  ArriveUntil(now_);
  const int n = std::min<int>(most, static_cast<int>(input_.size()));
  std::copy_n(input_.begin(), n, buffer);
  input_.erase(0, n);
  return n;
}

bool FakePort::WaitInput(milliseconds most) {
  std::unique_lock lock(mutex_);
  if (realTime_) {
    // Unlocked while it sleeps, so other threads can use the port; the state is checked after
    // that.
    lock.unlock();
    std::this_thread::sleep_for(most);
    lock.lock();
  }
  if (!open_) return false;
  ThrowIfUnplugged();
  const microseconds end = now_ + most;
  // Jumps to the first arrival, not to the end of the wait. At 10 ms with a wait of 50, text due
  // at 30 sets the clock to 30 and returns true; text due at 80 leaves it at 60 and returns false.
  // Text already in input_ doesn't count.
  if (!pending_.empty() && pending_.front().at <= end) {
    now_ = std::max(now_, pending_.front().at);
    ArriveUntil(now_);
    return true;
  }
  now_ = end;
  return false;
}

std::chrono::steady_clock::time_point FakePort::Now() {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(now_);
}

void FakePort::Pause(milliseconds duration) {
  std::unique_lock lock(mutex_);
  if (realTime_) {
    lock.unlock();
    std::this_thread::sleep_for(duration);
    lock.lock();
  }
  now_ += duration;
  ArriveUntil(now_);
}

void FakePort::ArriveUntil(microseconds time) {
  while (!pending_.empty() && pending_.front().at <= time) {
    input_ += pending_.front().text;
    pending_.pop_front();
  }
}

void FakePort::ThrowIfUnplugged() const {
  if (unplugged_) throw devlink::SerialError("the line hung up");
}

}  // namespace testing_support
