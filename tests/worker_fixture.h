// A worker whose line is a FakePort, for the link's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "link/arm_usb.h"
#include "sim/adapter_model.h"
#include "sim/delivery.h"
#include "tests/fake_port.h"
#include "tests/worker_probe.h"

namespace testing_support {

class WorkerOnFakePort : public ::testing::Test {
 protected:
  WorkerOnFakePort()
      : worker_(devlink::Tarm_SER::Setup{[this] {
                                           auto port = std::make_unique<FakePort>();
                                           port_ = port.get();
                                           return port;
                                         },
                                         std::chrono::milliseconds(0),
                                         [this] { lineLost_ = true; },
                                         {}}) {}

  // Opens the line on the test's thread, to call the exchanges directly.
  void OpenHere() { ASSERT_TRUE(probe_.OpenPort()); }

  // Runs the worker's own thread and waits until its line is open.
  void StartThread() {
    worker_.Resume();
    WaitUntil([&] { return worker_.PortOpen(); });
  }

  // The simulated adapter answers on the fake line, 1 ms after each request
  // (plus its flash time), in the pieces its delivery options make, never
  // before the answer ahead has gone out; whole jobs run in virtual time.
  void AnswerWith(sim::AdapterModel& model) {
    // Shared by the copies of the responder that the port calls.
    auto transmitFree = std::make_shared<sim::Clock::time_point>();
    port_->SetResponder([&model, transmitFree](FakePort& port, const std::string& line) {
      const sim::Answer answer = model.Handle(std::string_view(line).substr(0, line.size() - 1));
      if (answer.unplug) {
        port.Unplug();
      } else {
        const auto start = std::max(port.Now() + answer.delay + std::chrono::milliseconds(1),
                                    *transmitFree);
        *transmitFree = DeliverInPieces(port, answer.text, start, model.Options().delivery);
      }
    });
  }

  // `text` on the fake line as the simulator's server would cut it, begun
  // at `start` on the line's clock. Returns when its last piece is due.
  static sim::Clock::time_point DeliverInPieces(FakePort& port, const std::string& text,
                                                sim::Clock::time_point start,
                                                const sim::Delivery& delivery) {
    sim::Clock::time_point end = start;
    for (const sim::Slice& slice : sim::AnswerSlices(text, start, false, delivery)) {
      port.Deliver(text.substr(slice.offset, slice.size),
                   std::chrono::duration_cast<std::chrono::microseconds>(slice.due - port.Now()));
      end = slice.due;
    }
    return end;
  }

  // Runs the job in force to its end on this thread.
  void RunJob() {
    for (int pass = 0; worker_.Job() != devlink::jobIdle; ++pass) {
      ASSERT_LT(pass, 100000) << "the job never ended";
      probe_.RunPass();
    }
  }

  // The outcome of the job that has just ended.
  devlink::JobOutcome Ended() const {
    const auto outcome = worker_.Outcome();
    EXPECT_TRUE(outcome) << "the job published no outcome";
    return outcome.value_or(devlink::JobOutcome{devlink::Reply::interrupted});
  }

  template <typename Predicate>
  static void WaitUntil(Predicate done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition never came";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  FakePort* port_ = nullptr;
  std::atomic<bool> lineLost_{false};
  devlink::Tarm_SER worker_;
  devlink::WorkerProbe probe_{worker_};
};

}  // namespace testing_support
