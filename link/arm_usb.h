// The device worker: the one thread that talks to the adapter. It owns the
// serial line, holds the buffers and cursors of the current job, and runs
// one step of that job per pass of its loop.
//
// Threads. One controlling thread (the window's, or a command's) drives a
// worker: it alone calls Resume, Stop, the Start operations (and
// QueryBootVersion, which is one), CancelJob, LimitBlockFailures, Outcome
// and AwaitOutcome, and writes the inputs (FPortName before Resume,
// FFileName and FDataBuffer before a Start operation). The worker's own
// thread runs the job steps, the boot query's included; the line, the
// job's file and the block buffers are its alone and private: no other
// thread touches the line while that thread runs (Stop releases it once the
// thread has ended). The two meet only at atomics, the wake-up signal and
// the progress lock: the job state (a Start operation stores it after every
// field of the job, a step stores jobIdle after the job's results), the open
// status, the stop and cancel requests, and the progress cursors FAddress,
// FStartAddress and FEndAddress, which any thread may read at any time as
// one snapshot (Progress), as they may Job, ThreadEnded, LastOpenStatus and
// PortOpen. A job's results (FSettings, FProtectionWord, FMacAddress
// and its JobOutcome) are the worker's until Outcome returns them, and the
// controlling thread's from then until its next Start operation. The
// callbacks of Setup run on the worker's thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "link/frames.h"
#include "link/parameters.h"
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
enum class StartResult : std::int8_t {
  started = 1,     // the job runs
  busy = -1,       // another job runs; nothing changed
  fileError = -2,  // the image job's file cannot be opened or created
  outOfBlock = -3,  // a parameter write that does not lie within its block; nothing sent
};

// Where a parameter write goes.
enum class WriteTarget : std::int32_t {
  service = 0,   // the service block (protection word, MAC address), cmdWriteService
  settings = 1,  // the settings block, cmdWrite
};

// How one exchange with the adapter ended.
enum class Reply : std::uint8_t {
  good,         // acknowledged, or a data reply whose checksum matched
  refused,      // a reply came, but it said no or did not check
  silent,       // no whole reply within the wait's limit
  interrupted,  // a stop or a cancel ended the wait
  unsent,       // the line did not take the request in time; no reply waited for
  lineLost,     // the system refused the line (unplugged): the job and the
                // worker's thread end on it at once
};

// "acknowledged" (or "answered" for a read), "refused", "no answer for
// 11 s" (0.5 s for a read), "interrupted", "not sent", "the line was lost".
const char* Describe(Reply reply, bool write);

// How a job ended, published by the worker with its end.
struct JobOutcome {
  // The job's last exchange: a parameter job's one exchange; for an image
  // job good once it covered its range, else the failure it stopped on.
  // A cancel or a stop ends any job as interrupted.
  Reply reply = Reply::good;
  // Exchanges of the job that were refused or went unanswered.
  std::uint32_t failures = 0;
  // Image jobs: blocks moved, and the address of the next block.
  std::uint32_t blocks = 0;
  std::uint32_t address = 0;
};

// How long every front end waits for a parameter job's end. The job ends by
// itself well within: a read gives up on its reply after 0.5 s, a write
// after 11 s of silence; a wait that runs out finds a worker that is stuck.
inline constexpr std::chrono::milliseconds kReadJobLimit{2000};
inline constexpr std::chrono::milliseconds kWriteJobLimit{15000};
// How often a front end waiting for a job looks up from the wait: a window
// to process its events, a command to notice a cancel.
inline constexpr std::chrono::milliseconds kLookUpPeriod{10};

// Where a job stands: the device address of its next block, and its range.
struct JobProgress {
  std::uint32_t address = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// Test-only access to the worker's private steps and buffers.
struct WorkerProbe;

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
    // Each of Stop's three pauses (the window's disconnect); none is needed
    // by the line, so a program that only waits for the end sets 0.
    std::chrono::milliseconds stopPause{100};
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
  // Takes three of the setup's stop pauses (300 ms by default).
  void Stop();

  // True once the thread body has returned: after Stop, or when the system
  // refused a read or a write (the adapter was unplugged).
  bool ThreadEnded() const { return threadEnded_.load(std::memory_order_acquire); }

  // Ends the running job from outside: the step under way stops at its next
  // poll, the job's file is closed, and the job is idle on return.
  void CancelJob();
  // How the last open went, for a precise error text; `released` once
  // the line has been let go.
  OpenStatus LastOpenStatus() const { return openStatus_.load(std::memory_order_acquire); }
  // The line is open and the worker's.
  bool PortOpen() const { return LastOpenStatus() == OpenStatus::ok; }
  std::int32_t Job() const { return FJob.load(std::memory_order_acquire); }
  // FAddress, FStartAddress and FEndAddress as one snapshot, all three of
  // the same moment of the same job.
  JobProgress Progress() const;
  // The last job's outcome, once it has ended and the worker is idle again
  // (the boot query's: good for the banner, refused for another answer,
  // silent for none); none while it runs or before the first job. A job
  // during which the line was lost ends with lineLost, before ThreadEnded
  // turns true.
  std::optional<JobOutcome> Outcome() const;
  // Sleeps until the running job has ended and gives its outcome (as
  // Outcome does: none when the thread ended first), or until `limit` has
  // passed (none; no limit: as long as the job runs). With `lookUp`, wakes
  // every kLookUpPeriod to call it, and once more after the end, so a
  // cancel or an event of the last moment is taken at once; it may stop
  // the worker, which ends the wait.
  std::optional<JobOutcome> AwaitOutcome(std::optional<std::chrono::milliseconds> limit,
                                         const std::function<void()>& lookUp = {});
  // Image jobs started after this end, short of their range, once one block
  // has failed `limit` times in a row; 0 (the default) repeats it without end.
  void LimitBlockFailures(std::uint32_t limit) { blockLimit_ = limit; }

  // Start operations. Each begins from a clean outcome.
  StartResult StartReadProtection();
  StartResult StartReadMac();
  StartResult StartReadSettings();
  // Writes FDataBuffer's first `length` bytes at `offset` in the target's
  // block; they must lie within its 128 bytes.
  StartResult StartWriteParams(std::int32_t length, std::int32_t offset, WriteTarget target);
  StartResult StartWriteImage(std::int32_t& size);
  StartResult StartReadImage(std::int32_t size);
  // Sends the boot version query and judges what the adapter sent 250 ms
  // later.
  StartResult StartBootQuery();

  // Inputs, written by the controlling thread (see the top of this file).
  std::string FPortName;
  std::string FFileName;
  std::array<std::uint8_t, 4096> FDataBuffer{};
  // Results of the parameter reads, read once Outcome has one.
  std::uint32_t FProtectionWord = 0;
  std::array<std::uint8_t, 6> FMacAddress{};
  SettingsBlock FSettings{};

 private:
  friend struct WorkerProbe;

  // Stores a job state for the worker (release) and wakes it.
  void SetJob(std::int32_t job);
  // Thread body: opens the port, then runs the job loop until stopped.
  void Execute();
  // Creates, configures and opens the line; true when it is open.
  bool OpenPort();
  // One pass of the job loop: at most one step of the job in force.
  void RunPass();

  // Frame exchanges (one pair per step). A reply is judged once it is
  // whole, whatever pieces the line delivers it in.
  WriteResult SendReadRequest(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                              std::uint32_t length);
  Reply ReceiveDataReply();
  WriteResult SendWriteRequest(std::uint8_t unit, std::uint32_t address, std::uint8_t command,
                               std::uint32_t length);
  Reply WaitAcknowledge();
  // One pair: the request, then its reply unless the request did not go
  // out. A read leaves FBlock zero when no reply came.
  Reply ReadExchange(std::uint32_t address);
  Reply WriteExchange(std::uint32_t address, std::uint8_t command, std::uint32_t length);
  // The outcome of a request that did not go out whole; a refused write
  // is a lost line.
  Reply Unsent(WriteResult sent);
  void ClearBlock();

  // Moves the job's cursor on, under the progress lock.
  void Advance(std::uint32_t address);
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
  // The common start of every Start operation: a clean outcome and counts.
  void BeginJob(std::uint32_t startAddress);
  // True when the current block has failed as often as the job allows.
  bool BlockGivenUp() const;
  void Wake();
  // Sleeps until there is a job to run, a stop or a cancel.
  void WaitForJob();
  void SendBootQueryStep();
  void ReadBlockStep();
  void WriteBlockStep();
  void ReadImageStep();
  void WriteImageStep();
  StartResult StartReadBlock(std::uint32_t address);
  // Publishes the job's outcome (`reply` its last exchange), then idles.
  void EndJob(Reply reply);
  void EndImageJob(Reply reply);
  void CloseJobFile();
  bool OpenJobFile(bool create);

  Setup setup_;
  std::thread thread_;
  std::atomic<std::int32_t> FJob{jobIdle};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> threadEnded_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<OpenStatus> openStatus_{OpenStatus::pending};
  // The idle worker sleeps on wakeSignal_ until a job, a stop or a cancel
  // comes; a front end in AwaitOutcome until the job or the thread ends. A
  // mutex and a condition variable rather than std::atomic::wait, whose
  // MinGW build can miss a notify and leave the sleeper asleep.
  std::mutex wakeMutex_;
  std::condition_variable wakeSignal_;
  // The job's cursor and range: written under progressMutex_, by a Start
  // operation while the worker is idle or by the worker's step, so the
  // worker reads its own without it.
  mutable std::mutex progressMutex_;
  std::uint32_t FAddress = 0;
  std::uint32_t FStartAddress = 0;
  std::uint32_t FEndAddress = 0;

  // The worker's own, handed over by FJob.
  // The system refused the line: the loop ends after the job has.
  bool lineGone_ = false;
  // The last acknowledgement was judged before its line end came, so that
  // line end may still arrive ahead of the next answer.
  bool lineEndOwed_ = false;
  std::unique_ptr<SerialPort> FComm;
  std::FILE* FFileHandle = nullptr;
  std::array<char, 424> FTxFrame{};
  std::array<std::uint8_t, 132> FBlock{};
  std::int32_t FBlockCount = 0;
  std::int32_t FWriteLength = 0;
  WriteTarget FWriteTarget = WriteTarget::service;
  std::uint32_t FUnitByte = 0;
  // Failed exchanges of the image job's current block in a row, and of the
  // job in all.
  std::uint32_t blockFailures_ = 0;
  std::uint32_t jobFailures_ = 0;
  // Set by LimitBlockFailures; taken into jobBlockLimit_ by each Start.
  std::uint32_t blockLimit_ = 0;
  std::uint32_t jobBlockLimit_ = 0;
  // Written by the worker before it stores jobIdle, by the controlling
  // thread only while no job runs.
  std::optional<JobOutcome> outcome_;
};

// The boot version exchange: starts the boot query on the idle worker and
// waits for its verdict. True when the adapter answered with the banner;
// false for another answer, none, a busy worker or a lost line.
bool QueryBootVersion(Tarm_SER& worker);

}  // namespace devlink
