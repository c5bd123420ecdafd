// The device worker: the one thread that talks to the adapter. It owns the
// serial line, holds the buffers and cursors of the current job, and runs
// one step of that job per pass of its loop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "link/frames.h"
#include "link/serial_port.h"

namespace devlink {

enum Job : std::int32_t {
  jobIdle = 0,
  jobReadImage = 5,
  jobWriteImage = 6,
  jobReadBlock = 10,
  jobWriteBlock = 11,
  jobSendBootQuery = 12,
};

// The adapter's memory map (24-bit addresses).
inline constexpr std::uint32_t kImageStart = 0x004000;
inline constexpr std::uint32_t kImageEnd = 0x023FFF;
inline constexpr std::uint32_t kImageSize = kImageEnd - kImageStart + 1;
inline constexpr std::uint32_t kSettingsAddress = 0x024000;
inline constexpr std::uint32_t kServiceAddress = 0x03F000;
inline constexpr std::uint32_t kMacAddress = 0x03F004;

// Results of the Start operations.
inline constexpr int kStarted = 1;
inline constexpr int kBusy = -1;
inline constexpr int kFileError = -2;

// How one exchange with the adapter ended. A line that the system refuses
// is no reply: it raises SerialError and ends the worker's thread.
enum class Reply : std::uint8_t {
  good,         // acknowledged, or a data reply whose checksum matched
  refused,      // a reply came, but it said no or did not check
  silent,       // no whole reply within the wait's limit
  interrupted,  // a stop or a cancel ended the wait
};

// "acknowledged" (or "answered" for a read), "refused", "no answer for
// 11 s" (0.5 s for a read), "interrupted".
const char* Describe(Reply reply, bool write);

// Code of the product kind that this tool serves, as the adapter stores it
// in its protection word.
inline constexpr std::uint32_t kDeviceKind = SW40913_DEVICE_KIND;

class Tarm_SER {
 public:
  struct Setup {
    PortFactory makePort = MakeSystemPort;
    // Pause before the port is opened, so a freshly plugged adapter settles.
    std::chrono::milliseconds openPause{200};
    // Called on the worker's thread when the system refused a read or a
    // write and the thread ended (the adapter was unplugged), so a window
    // can post itself a notice; not called for a stop.
    std::function<void()> lineLost;
    // Called on the worker's thread with the outcome of every exchange of a
    // job step (a trace, say); `write` tells a write from a read.
    std::function<void(Reply reply, bool write)> replyJudged;
  };

  // Created suspended: nothing runs until Resume.
  Tarm_SER();
  explicit Tarm_SER(Setup setup);
  ~Tarm_SER();
  Tarm_SER(const Tarm_SER&) = delete;
  Tarm_SER& operator=(const Tarm_SER&) = delete;

  // Starts the thread body. FPortName must be set before.
  void Resume();

  // Stops the worker, whatever it is doing: cancels the job and interrupts
  // its waits, lets the thread run no further, then releases the line and a
  // job file left open, exactly once. Safe after the thread has ended.
  // Takes about 300 ms (three 100 ms pauses).
  void Stop();

  // True once the thread body has returned: after Stop, or when the system
  // refused a read or a write (the adapter was unplugged).
  bool ThreadEnded() const { return threadEnded_.load(std::memory_order_acquire); }

  // Stores a job state for the worker (release) and wakes it.
  void SetJob(std::int32_t job);
  // Ends the running job from outside: the step under way stops at its next
  // poll, the job's file is closed, and FJob is back at jobIdle on return.
  void CancelJob();
  // How the last open went, for a precise error text.
  OpenStatus LastOpenStatus() const { return openStatus_.load(std::memory_order_acquire); }
  std::int32_t Job() const { return FJob.load(std::memory_order_acquire); }
  // The last exchange's outcome.
  Reply LastReply() const { return lastReply_.load(std::memory_order_acquire); }
  // Failed exchanges of the image job's current block in a row, and of the
  // job in all (since its Start operation).
  std::uint32_t BlockFailures() const { return blockFailures_.load(std::memory_order_acquire); }
  std::uint32_t JobFailures() const { return jobFailures_.load(std::memory_order_acquire); }
  // The last acknowledgement was judged positive before its line end came,
  // so that line end may still arrive. Read once the worker is idle.
  bool LineEndOwed() const { return lineEndOwed_.load(std::memory_order_relaxed); }
  // Image jobs started after this end, short of their range, once one block
  // has failed `limit` times in a row; 0 (the default) repeats it without end.
  void LimitBlockFailures(std::uint32_t limit) { blockLimit_.store(limit, std::memory_order_relaxed); }

  // Thread body: opens the port, then runs the job loop until stopped.
  void Execute();
  // Creates, configures and opens the line; the result is FPortOpen.
  int OpenPort();
  // One pass of the job loop: at most one step of the job in force.
  void RunPass();

  // Start operations (user-interface thread): 1 started, -1 busy,
  // -2 the image job's file cannot be opened or created.
  int StartReadProtection();
  int StartReadMac();
  int StartReadSettings();
  int StartWriteParams(std::int32_t length, std::int32_t offset, std::int32_t target);
  int StartWriteImage(std::int32_t& size);
  int StartReadImage(std::int32_t size);

  // Frame exchanges (worker thread, one pair per step). A reply is judged
  // once it is whole, whatever pieces the line delivers it in.
  void SendReadRequest(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                       std::uint32_t length);
  Reply ReceiveDataReply();
  void SendWriteRequest(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                        std::uint32_t length);
  Reply WaitAcknowledge();

  // Fields. Those that one thread reads while the other may write them are
  // atomic; the rest are handed over by FJob (and FDone for read results).
  std::atomic<std::int32_t> FPortOpen{0};
  std::array<char, 424> FTxFrame{};
  std::int32_t FWriteLength = 0;
  std::atomic<std::int32_t> FJob{jobIdle};
  std::int32_t FBlockCount = 0;
  std::uint32_t FProtectionWord = 0;
  std::array<std::uint8_t, 6> FMacAddress{};
  std::unique_ptr<SerialPort> FComm;
  std::array<std::uint8_t, 4096> FDataBuffer{};
  std::array<std::uint8_t, 4096> FSettings{};
  std::array<std::uint8_t, 132> FBlock{};
  std::FILE* FFileHandle = nullptr;
  std::string FPortName;
  std::int32_t FWriteTarget = 0;
  std::atomic<std::uint32_t> FAddress{0};
  std::atomic<std::uint32_t> FStartAddress{0};
  std::atomic<std::uint32_t> FEndAddress{0};
  std::uint32_t FUnitByte = 0;
  std::string FFileName;
  std::atomic<std::uint8_t> FFailed{0};
  std::atomic<std::uint8_t> FDone{0};

 private:
  // Releases the line and a job file left open; only once no step runs.
  void ClosePort();
  bool StopRequested() const { return terminate_.load(std::memory_order_acquire); }
  // A stop or a cancel ends the step's waits at their next poll.
  bool Interrupted() const {
    return StopRequested() || cancel_.load(std::memory_order_acquire);
  }
  void PauseUnlessStopped(std::chrono::milliseconds duration);
  void DiscardInput();
  // Adds what waits to `received`, never past `capacity`. False when the
  // port is not open.
  bool Gather(std::string& received, std::size_t capacity);
  Reply JudgeDataReply(std::string_view received);
  // Records an exchange's outcome; a failure counts toward the block's.
  void NoteReply(Reply reply, bool write);
  void StartCounting();
  // True when the current block has failed as often as the job allows.
  bool BlockGivenUp() const;
  void Wake();
  // Sleeps until FJob changes or a stop is requested.
  void WaitForJob();
  void SendBootQueryStep();
  void ReadBlockStep();
  void WriteBlockStep();
  void ReadImageStep();
  void WriteImageStep();
  int StartReadBlock(std::uint32_t address);
  void EndImageJob();
  void CloseJobFile();
  bool OpenJobFile(bool create);

  Setup setup_;
  std::thread thread_;
  std::atomic<bool> terminate_{false};
  std::atomic<bool> threadEnded_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<OpenStatus> openStatus_{OpenStatus::pending};
  // Bumped on every job change and stop request; the idle worker waits on it.
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<Reply> lastReply_{Reply::good};
  std::atomic<std::uint32_t> blockFailures_{0};
  std::atomic<std::uint32_t> jobFailures_{0};
  std::atomic<std::uint32_t> blockLimit_{0};
  // The last acknowledgement was judged before its line end came.
  std::atomic<bool> lineEndOwed_{false};
  // Taken from blockLimit_ by the image jobs' Start operations.
  std::uint32_t jobBlockLimit_ = 0;
};

// The boot version exchange, run on the user-interface thread: hands the
// query to the idle worker, waits 250 ms and judges what the adapter sent.
bool QueryBootVersion(Tarm_SER& worker);

}  // namespace devlink
