// A hostile line: the worker's image write and read-back jobs on the fake
// port's virtual clock, against replies made of the fuzzer's bytes and cut
// into the fuzzer's pieces, mixed with proper answers of the simulated
// adapter. Traps on a block counted as written without "O.K." behind three
// characters (late line ends of the reply before allowed in front), on a
// block read back that does not check, and on an exchange or job that runs
// past its limits. The sanitizers catch any read past a buffer.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/arm_usb.h"
#include "sim/adapter_model.h"
#include "tests/fake_port.h"
#include "tests/forwarding_port.h"
#include "tests/worker_probe.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakePort;

constexpr int kBlocks = 4;
constexpr std::uint32_t kFailuresPerBlock = 3;
// The longest an exchange may take: an acknowledgement gives up after 11 s
// of silence, and every character of its 259 may keep it waiting for one
// quiet interval (50 ms) more; a data reply is done after 0.5 s.
constexpr auto kLongestAcknowledgement = 11s + 259 * 60ms;
constexpr auto kLongestDataReply = 520ms;

// The fake line, keeping what the worker read since its last input purge:
// the text that the worker judged.
class RecordingPort : public testing_support::ForwardingPort {
 public:
  RecordingPort() : ForwardingPort(std::make_unique<FakePort>()) {}

  FakePort& Line() { return static_cast<FakePort&>(Inner()); }
  const std::string& Received() const { return received_; }
  std::chrono::steady_clock::time_point RequestSent() const { return requestSent_; }

  void PurgeInput() override {
    ForwardingPort::PurgeInput();
    received_.clear();
  }
  devlink::WriteResult Write(const char* data, int count) override {
    requestSent_ = Now();
    return ForwardingPort::Write(data, count);
  }
  int Read(char* buffer, int most) override {
    const int n = ForwardingPort::Read(buffer, most);
    if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::string received_;
  std::chrono::steady_clock::time_point requestSent_;
};

// Positive as the protocol defines it, "O.K." at positions 3 to 6, behind
// however many line ends the reply before left in front.
bool PositiveAcknowledgement(std::string_view text) {
  for (std::size_t k = 0; k <= text.size(); ++k) {
    const std::string_view rest = text.substr(k);
    if (rest.size() >= 7 && rest.substr(3, 4) == "O.K.") return true;
    if (k == text.size() || (text[k] != '\r' && text[k] != '\n')) break;
  }
  return false;
}

// The last two characters are the XOR of the upper-case digit pairs before.
bool DataReplyChecks(std::string_view text) {
  if (text.size() < 2) return false;
  std::uint8_t x = 0;
  int high = -1;
  int bytes = 0;
  for (char c : text.substr(0, text.size() - 2)) {
    const int v = devlink::HexDigitValue(c, false);
    if (v < 0 || bytes == devlink::kBlockSize) continue;
    if (high < 0) {
      high = v;
    } else {
      x ^= static_cast<std::uint8_t>(high * 16 + v);
      high = -1;
      ++bytes;
    }
  }
  const int a = devlink::HexDigitValue(text[text.size() - 2], true);
  const int b = devlink::HexDigitValue(text[text.size() - 1], true);
  return a >= 0 && b >= 0 && a * 16 + b == x;
}

struct Files {
  Files() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(::getpid());
    image = (dir / ("worker-jobs-fuzz-" + tag + ".sim")).string();
    readBack = (dir / ("worker-jobs-fuzz-" + tag + ".b79")).string();
    std::vector<char> bytes(kBlocks * devlink::kBlockSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~Files() {
    std::remove(image.c_str());
    std::remove(readBack.c_str());
  }
  std::string image;
  std::string readBack;
};

// One answer per request: the adapter's own, whole or in the fuzzer's
// pieces, or the fuzzer's text in the fuzzer's pieces. Pieces due after the
// next request's purge arrive in the next exchange, as on a real line.
void Answer(FuzzedDataProvider& input, sim::AdapterModel& adapter, FakePort& line,
            const std::string& request) {
  std::string text = adapter.Handle(std::string_view(request).substr(0, request.size() - 1)).text;
  const std::uint8_t kind = input.remaining_bytes() == 0 ? 0 : input.ConsumeIntegral<std::uint8_t>() % 3;
  if (kind == 0) {
    line.Deliver(text, 1ms);
    return;
  }
  if (kind == 2) text = input.ConsumeRandomLengthString(400);
  std::chrono::microseconds at = 1ms;
  const int pieces = input.ConsumeIntegralInRange(1, 8);
  for (int piece = 0; piece < pieces && !text.empty(); ++piece) {
    const std::size_t size =
        piece + 1 == pieces ? text.size() : input.ConsumeIntegralInRange<std::size_t>(0, text.size());
    at += std::chrono::microseconds(input.ConsumeIntegralInRange(0, 80'000));
    line.Deliver(text.substr(0, size), at);
    text.erase(0, size);
  }
}

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Files files;
  FuzzedDataProvider input(data, size);
  sim::AdapterModel adapter;
  RecordingPort* port = nullptr;
  std::uint32_t exchanges = 0;

  devlink::Tarm_SER::Setup setup;
  setup.makePort = [&] {
    auto made = std::make_unique<RecordingPort>();
    port = made.get();
    return made;
  };
  setup.openPause = 0ms;
  setup.replyJudged = [&](devlink::Reply reply, bool write) {
    ++exchanges;
    const auto took = port->Now() - port->RequestSent();
    Check(took <= (write ? std::chrono::nanoseconds(kLongestAcknowledgement)
                         : std::chrono::nanoseconds(kLongestDataReply)));
    if (reply != devlink::Reply::good) return;
    // What the worker judged: what it read, but for the surplus of a data
    // reply that it read away unjudged.
    Check(write ? PositiveAcknowledgement(port->Received())
                : DataReplyChecks(std::string_view(port->Received()).substr(0, devlink::kDataReplyBuffer)));
  };
  devlink::Tarm_SER worker(setup);
  worker.FPortName = "fuzz";
  devlink::WorkerProbe probe{worker};
  Check(probe.OpenPort());
  port->Line().SetResponder([&](FakePort& line, const std::string& request) {
    Answer(input, adapter, line, request);
  });
  worker.LimitBlockFailures(kFailuresPerBlock);

  // Each block goes over or fails at most as often as the bound allows.
  const auto runJob = [&] {
    exchanges = 0;
    for (std::uint32_t pass = 0; worker.Job() != devlink::jobIdle; ++pass) {
      Check(pass < kBlocks * kFailuresPerBlock);
      probe.RunPass();
    }
    Check(exchanges <= kBlocks * kFailuresPerBlock);
  };

  worker.FFileName = files.image;
  std::int32_t imageSize = 0;
  Check(worker.StartWriteImage(imageSize) == devlink::StartResult::started);
  runJob();
  const auto written = worker.Outcome();
  Check(written && written->blocks <= kBlocks);

  worker.FFileName = files.readBack;
  Check(worker.StartReadImage(imageSize) == devlink::StartResult::started);
  runJob();
  const auto read = worker.Outcome();
  Check(read && std::filesystem::file_size(files.readBack) <=
                    std::uintmax_t{read->blocks} * devlink::kBlockSize);
  return 0;
}
