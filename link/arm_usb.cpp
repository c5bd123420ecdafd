#include "link/arm_usb.h"

#include <algorithm>

#include "base/files.h"
#include "base/utf8_path.h"

namespace devlink {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPoll{10};
// A data reply must be complete about 0.5 s (50 polls) after the request.
constexpr milliseconds kReplyWait{50 * kPoll};
// An acknowledgement is given up after 1100 polls that find the line empty.
constexpr int kAckIdlePolls = 1100;
// A reply that is not whole by its own shape is taken as whole once the line
// has stayed quiet this long: well beyond the 16 ms latency timer behind
// which a USB bridge holds a reply's last short packet, and beyond a line
// end that slow firmware sends 30 ms late. Only replies that say no, or
// never end, wait it out; a positive one is judged the moment it is whole.
constexpr milliseconds kReplyQuiet{50};
constexpr auto kWholeDataReply = static_cast<std::size_t>(kDataReplyLength);
constexpr std::size_t kBootAnswerBuffer = 200;
constexpr milliseconds kBootAnswerDelay{250};

bool IsStepJob(std::int32_t job) {
  return job == jobReadImage || job == jobWriteImage || job == jobReadBlock ||
         job == jobWriteBlock || job == jobSendBootQuery;
}

}  // namespace

Tarm_SER::Tarm_SER() : Tarm_SER(Setup{}) {}

Tarm_SER::Tarm_SER(Setup setup) : setup_(std::move(setup)) {}

Tarm_SER::~Tarm_SER() {
  if (thread_.joinable()) {
    terminate_.store(true, std::memory_order_release);
    Wake();
    thread_.join();
  }
  CloseJobFile();
}

void Tarm_SER::Resume() {
  thread_ = std::thread([this] { Execute(); });
}

void Tarm_SER::Wake() {
  // Taken once after the change, so a worker between its test and its
  // sleep cannot miss it.
  { const std::lock_guard lock(wakeMutex_); }
  wakeSignal_.notify_all();
}

void Tarm_SER::SetJob(std::int32_t job) {
  FJob.store(job, std::memory_order_release);
  Wake();
}

void Tarm_SER::CancelJob() {
  if (Job() == jobIdle) return;
  if (thread_.joinable() && !ThreadEnded()) {
    cancel_.store(true, std::memory_order_release);
    Wake();
    while (cancel_.load(std::memory_order_acquire) && !ThreadEnded()) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (!ThreadEnded()) return;
  }
  // No thread runs the job any more: its fields are ours. A job the lost
  // line ended keeps that outcome.
  cancel_.store(false, std::memory_order_relaxed);
  CloseJobFile();
  if (Job() != jobIdle) EndJob(Reply::interrupted);
}

void Tarm_SER::Stop() {
  terminate_.store(true, std::memory_order_release);
  Wake();
  std::this_thread::sleep_for(setup_.stopPause);
  if (thread_.joinable()) thread_.join();
  std::this_thread::sleep_for(setup_.stopPause);
  ClosePort();
  if (Job() != jobIdle) EndJob(Reply::interrupted);
  std::this_thread::sleep_for(setup_.stopPause);
}

void Tarm_SER::PauseUnlessStopped(milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::min(kPoll, std::chrono::duration_cast<milliseconds>(
                                                    end - std::chrono::steady_clock::now())));
  }
}

void Tarm_SER::Execute() {
  try {
    OpenPort();
    while (!StopRequested() && !lineGone_) {
      RunPass();
      if (IsStepJob(Job())) {
        std::this_thread::yield();
      } else if (!lineGone_) {
        WaitForJob();
      }
    }
  } catch (...) {
    // The system refused a read: the job ends on it, and the thread.
    lineGone_ = true;
    CloseJobFile();
    if (Job() != jobIdle) EndJob(Reply::lineLost);
  }
  const bool lineLost = lineGone_ && !StopRequested();
  threadEnded_.store(true, std::memory_order_release);
  Wake();
  if (lineLost && setup_.lineLost) setup_.lineLost();
}

void Tarm_SER::WaitForJob() {
  std::unique_lock lock(wakeMutex_);
  wakeSignal_.wait(lock, [this] { return IsStepJob(Job()) || Interrupted(); });
}

bool Tarm_SER::OpenPort() {
  PauseUnlessStopped(setup_.openPause);
  if (StopRequested()) return false;
  FComm = setup_.makePort();
  OpenStatus status = OpenStatus::failed;
  try {
    status = FComm->Open(FPortName);
    if (status == OpenStatus::ok && FComm->RaiseDtr() == DtrStatus::failed) {
      status = OpenStatus::failed;
    }
  } catch (...) {
    status = OpenStatus::failed;
  }
  openStatus_.store(status, std::memory_order_release);
  return status == OpenStatus::ok;
}

void Tarm_SER::ClosePort() {
  CloseJobFile();
  FComm.reset();
  // A failed open keeps its reason.
  OpenStatus open = OpenStatus::ok;
  openStatus_.compare_exchange_strong(open, OpenStatus::released, std::memory_order_acq_rel);
}

void Tarm_SER::RunPass() {
  if (cancel_.load(std::memory_order_acquire)) {
    CloseJobFile();
    // A job that ended by itself as the cancel came keeps its outcome.
    if (Job() != jobIdle) EndJob(Reply::interrupted);
    cancel_.store(false, std::memory_order_release);
    return;
  }
  if (Job() == jobReadImage) ReadImageStep();
  if (Job() == jobWriteImage) WriteImageStep();
  if (Job() == jobReadBlock) ReadBlockStep();
  if (Job() == jobWriteBlock) WriteBlockStep();
  if (Job() == jobSendBootQuery) SendBootQueryStep();
}

// ---- Frame exchanges ----

WriteResult Tarm_SER::SendReadRequest(std::uint8_t unit, std::uint32_t address,
                                      std::uint8_t command, std::uint32_t length) {
  FComm->PurgeOutput();
  FComm->PurgeInput();
  // Steps ask for blocks within the address map only.
  const std::string frame = *RequestFrame(unit, address, command, length);
  for (char c : frame) {
    FTxFrame[0] = c;
    const WriteResult sent = FComm->Write(FTxFrame.data(), 1);
    if (sent != WriteResult::written) return sent;
  }
  return WriteResult::written;
}

WriteResult Tarm_SER::SendWriteRequest(std::uint8_t unit, std::uint32_t address,
                                       std::uint8_t command, std::uint32_t length) {
  // The Start operations keep every write within one block and the address
  // map, so the frame is always built.
  const std::string frame =
      *WriteFrame(unit, address, command, std::span<const std::uint8_t>(FBlock.data(), length));
  std::copy(frame.begin(), frame.end(), FTxFrame.begin());
  FComm->PurgeOutput();
  FComm->PurgeInput();
  return FComm->Write(FTxFrame.data(), static_cast<int>(frame.size()));
}

Reply Tarm_SER::Unsent(WriteResult sent) {
  if (sent != WriteResult::lineLost) return Reply::unsent;
  lineGone_ = true;
  return Reply::lineLost;
}

void Tarm_SER::ClearBlock() {
  std::fill(FBlock.begin(), FBlock.begin() + kBlockSize, 0);
  FBlock[129] = 0;
}

Reply Tarm_SER::ReadExchange(std::uint32_t address) {
  const WriteResult sent =
      SendReadRequest(static_cast<std::uint8_t>(FUnitByte), address, cmdRead, kBlockSize);
  if (sent == WriteResult::written) return ReceiveDataReply();
  ClearBlock();
  return Unsent(sent);
}

Reply Tarm_SER::WriteExchange(std::uint32_t address, std::uint8_t command, std::uint32_t length) {
  const WriteResult sent =
      SendWriteRequest(static_cast<std::uint8_t>(FUnitByte), address, command, length);
  return sent == WriteResult::written ? WaitAcknowledge() : Unsent(sent);
}

Reply Tarm_SER::ReceiveDataReply() {
  ClearBlock();
  lineEndOwed_ = false;
  Reply result = Reply::silent;
  std::string received;
  const auto start = FComm->Now();
  auto quietSince = start;
  for (;;) {
    if (Interrupted()) {
      result = Reply::interrupted;
      break;
    }
    const bool open = Gather(received, kDataReplyBuffer);
    if (open && (DataReplyComplete(received) || received.size() == kDataReplyBuffer)) {
      result = JudgeDataReply(received);
      break;
    }
    const auto elapsed = FComm->Now() - start;
    if (elapsed >= kReplyWait) break;
    const auto most = std::min(kPoll, std::chrono::duration_cast<milliseconds>(kReplyWait - elapsed) +
                                          milliseconds(1));
    if (!open) {
      FComm->Pause(most);
    } else if (FComm->WaitInput(most)) {
      quietSince = FComm->Now();
    } else if (received.size() - StaleLineEnds(received) >= kWholeDataReply &&
               FComm->Now() - quietSince >= kReplyQuiet) {
      // Enough came and the line has stayed quiet: that is all.
      result = JudgeDataReply(received);
      break;
    }
  }
  DiscardInput();
  return result;
}

Reply Tarm_SER::JudgeDataReply(std::string_view received) {
  const DataReply reply = DecodeDataReply(received);
  std::copy(reply.bytes.begin(), reply.bytes.end(), FBlock.begin());
  FBlock[129] = static_cast<std::uint8_t>(reply.count);
  return reply.good ? Reply::good : Reply::refused;
}

bool Tarm_SER::Gather(std::string& received, std::size_t capacity) {
  const int waiting = FComm->InQueue();
  if (waiting < 0) return false;
  if (waiting == 0 || received.size() >= capacity) return true;
  std::array<char, kDataReplyBuffer> chunk;
  const int room = static_cast<int>(std::min(capacity - received.size(), chunk.size()));
  const int n = FComm->Read(chunk.data(), room);
  if (n < 0) return false;
  received.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

void Tarm_SER::DiscardInput() {
  std::array<char, kDataReplyBuffer> sink;
  while (FComm->InQueue() > 0 && FComm->Read(sink.data(), static_cast<int>(sink.size())) > 0) {
  }
}

Reply Tarm_SER::WaitAcknowledge() {
  int idle = 0;
  std::string received;
  auto quietSince = FComm->Now();
  lineEndOwed_ = false;
  while (!Interrupted()) {
    const bool open = Gather(received, kAcknowledgementBuffer);
    if (open && (AcknowledgementComplete(received) || received.size() == kAcknowledgementBuffer)) break;
    if (!open) {
      FComm->Pause(kPoll);
    } else if (FComm->WaitInput(kPoll)) {
      quietSince = FComm->Now();
      continue;
    }
    if (received.size() > StaleLineEnds(received)) {
      // Too short to be whole, or without its line end: whole once the
      // line has stayed quiet, whatever pieces it came in.
      if (FComm->Now() - quietSince >= kReplyQuiet) break;
      continue;
    }
    // Only polls that find the line empty (or holding line ends alone,
    // perhaps the late end of the reply before) count toward the limit.
    if (++idle >= kAckIdlePolls) return Reply::silent;
  }
  if (Interrupted()) return Reply::interrupted;
  const auto end = AcknowledgementEnd(received);
  if (!end) return Reply::refused;
  // Judged before its line end came: that line end may still arrive, and
  // belongs to this reply, not to the next.
  lineEndOwed_ = received.find_first_of("\r\n", *end) == std::string::npos;
  return Reply::good;
}

void Tarm_SER::NoteReply(Reply reply, bool write) {
  if (reply == Reply::good) {
    // The block went over: the next one starts with a clean count.
    blockFailures_ = 0;
  }
  if (reply == Reply::refused || reply == Reply::silent || reply == Reply::unsent) {
    ++blockFailures_;
    ++jobFailures_;
  }
  if (setup_.replyJudged) setup_.replyJudged(reply, write);
}

bool Tarm_SER::BlockGivenUp() const {
  return jobBlockLimit_ > 0 && blockFailures_ >= jobBlockLimit_;
}

void Tarm_SER::EndJob(Reply reply) {
  outcome_ = JobOutcome{reply, jobFailures_, static_cast<std::uint32_t>(FBlockCount),
                        FAddress};
  // Last: whoever sees the worker idle sees the outcome whole.
  SetJob(jobIdle);
}

JobProgress Tarm_SER::Progress() const {
  const std::lock_guard lock(progressMutex_);
  return {FAddress, FStartAddress, FEndAddress};
}

void Tarm_SER::Advance(std::uint32_t address) {
  const std::lock_guard lock(progressMutex_);
  FAddress = address;
}

std::optional<JobOutcome> Tarm_SER::Outcome() const {
  if (Job() != jobIdle) return std::nullopt;
  return outcome_;
}

std::optional<JobOutcome> Tarm_SER::AwaitOutcome(std::optional<milliseconds> limit,
                                                 const std::function<void()>& lookUp) {
  using Clock = std::chrono::steady_clock;
  const auto ended = [this] { return Job() == jobIdle || ThreadEnded(); };
  const std::optional<Clock::time_point> deadline =
      limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (;;) {
    bool done = false;
    {
      std::unique_lock lock(wakeMutex_);
      if (!lookUp && !deadline) {
        wakeSignal_.wait(lock, ended);
      } else {
        const auto wake = lookUp ? Clock::now() + kLookUpPeriod : *deadline;
        wakeSignal_.wait_until(lock, deadline ? std::min(wake, *deadline) : wake, ended);
      }
      done = ended();
    }
    // Taken before the look-up, which may start the next job.
    const std::optional<JobOutcome> outcome = done ? Outcome() : std::nullopt;
    if (lookUp) lookUp();
    if (done || (deadline && Clock::now() >= *deadline)) return outcome;
  }
}

// ---- Steps ----

void Tarm_SER::SendBootQueryStep() {
  FComm->PurgeOutput();
  FComm->PurgeInput();
  const WriteResult sent =
      FComm->Write(reinterpret_cast<const char*>(FDataBuffer.data()), kReadRequestLength);
  if (sent != WriteResult::written) return EndJob(Unsent(sent));
  // The banner is read a fixed time after the query, on the line's clock.
  const auto sentAt = FComm->Now();
  for (auto waited = milliseconds(0); waited < kBootAnswerDelay && !Interrupted();
       waited = std::chrono::duration_cast<milliseconds>(FComm->Now() - sentAt)) {
    FComm->Pause(std::min(kPoll, kBootAnswerDelay - waited));
  }
  if (Interrupted()) return EndJob(Reply::interrupted);
  std::string received;
  Gather(received, kBootAnswerBuffer);
  std::string_view answer(received);
  // The late line end of an acknowledgement judged before it came is no
  // part of the answer to this query.
  if (lineEndOwed_) answer.remove_prefix(StaleLineEnds(answer));
  EndJob(received.empty() ? Reply::silent : IsBootBanner(answer) ? Reply::good : Reply::refused);
}

void Tarm_SER::ReadBlockStep() {
  const Reply reply = ReadExchange(FAddress);
  NoteReply(reply, false);
  // Stored even after a failure: zeros without a reply, the decoded bytes
  // when only the checksum disagreed.
  switch (FAddress) {
    case kServiceAddress:
      FProtectionWord = (std::uint32_t{FBlock[0]} << 24) | (std::uint32_t{FBlock[1]} << 16) |
                        (std::uint32_t{FBlock[2]} << 8) | FBlock[3];
      break;
    case kMacAddress:
      std::copy_n(FBlock.begin(), FMacAddress.size(), FMacAddress.begin());
      break;
    case kSettingsAddress:
      FSettings = {FBlock[0], FBlock[1], FBlock[2], FBlock[3]};
      break;
  }
  EndJob(reply);
}

void Tarm_SER::WriteBlockStep() {
  std::copy_n(FDataBuffer.begin() + FBlockCount * kBlockSize, kBlockSize, FBlock.begin());
  const Reply reply =
      WriteExchange(FAddress, FWriteTarget == WriteTarget::settings ? cmdWrite : cmdWriteService,
                    static_cast<std::uint32_t>(FWriteLength));
  NoteReply(reply, true);
  EndJob(reply);
}

void Tarm_SER::WriteImageStep() {
  std::fill(FBlock.begin(), FBlock.begin() + kBlockSize, 0);
  const std::uint32_t address = FAddress;
  // The file position is set anew each pass, so a refused block is re-read
  // and sent again unchanged.
  if (std::fseek(FFileHandle, static_cast<long>(address - FStartAddress), SEEK_SET) == 0) {
    const std::size_t got = std::fread(FBlock.data(), 1, kBlockSize, FFileHandle);
    (void)got;  // bytes the file does not supply stay zero
  }
  const Reply reply = WriteExchange(address, cmdWrite, kBlockSize);
  NoteReply(reply, true);
  if (reply == Reply::good) {
    ++FBlockCount;
    Advance(address + kBlockSize);
  }
  if (FAddress > FEndAddress || BlockGivenUp() || lineGone_) {
    EndImageJob(reply);
  }
}

void Tarm_SER::ReadImageStep() {
  const std::uint32_t address = FAddress;
  const Reply reply = ReadExchange(address);
  NoteReply(reply, false);
  if (reply == Reply::good) {
    std::fwrite(FBlock.data(), 1, FBlock[129], FFileHandle);
    ++FBlockCount;
    Advance(address + kBlockSize);
    if (address + kBlockSize > FEndAddress) EndImageJob(reply);
  } else if (BlockGivenUp() || lineGone_) {
    EndImageJob(reply);
  } else {
    FComm->Pause(kPoll);
  }
}

void Tarm_SER::EndImageJob(Reply reply) {
  // The file is closed before the job counts as ended, so the caller may
  // open it at once.
  CloseJobFile();
  EndJob(reply);
}

// ---- Start operations ----

void Tarm_SER::BeginJob(std::uint32_t startAddress) {
  outcome_.reset();
  blockFailures_ = 0;
  jobFailures_ = 0;
  jobBlockLimit_ = blockLimit_;
  FUnitByte = 0;
  FBlockCount = 0;
  // An empty range until an image job sets its end: a snapshot never pairs
  // this job's start with the end of the job before.
  const std::lock_guard lock(progressMutex_);
  FStartAddress = startAddress;
  FAddress = startAddress;
  FEndAddress = startAddress;
}

StartResult Tarm_SER::StartReadBlock(std::uint32_t address) {
  if (Job() != jobIdle) return StartResult::busy;
  BeginJob(address);
  SetJob(jobReadBlock);
  return StartResult::started;
}

StartResult Tarm_SER::StartReadProtection() { return StartReadBlock(kServiceAddress); }
StartResult Tarm_SER::StartReadMac() { return StartReadBlock(kMacAddress); }
StartResult Tarm_SER::StartReadSettings() { return StartReadBlock(kSettingsAddress); }

StartResult Tarm_SER::StartWriteParams(std::int32_t length, std::int32_t offset,
                                       WriteTarget target) {
  if (Job() != jobIdle) return StartResult::busy;
  // A frame carries one block at most: a longer write could only go
  // unsent and wait out the acknowledgement's limit.
  if (offset < 0 || length < 0 || offset + length > kBlockSize) return StartResult::outOfBlock;
  FWriteTarget = target;
  BeginJob((target == WriteTarget::service ? kServiceAddress : kSettingsAddress) + offset);
  FWriteLength = length;
  SetJob(jobWriteBlock);
  return StartResult::started;
}

StartResult Tarm_SER::StartWriteImage(std::int32_t& size) {
  if (Job() != jobIdle) return StartResult::busy;
  BeginJob(kImageStart);
  if (!OpenJobFile(false)) return StartResult::fileError;
  long length = -1;
  if (std::fseek(FFileHandle, 0, SEEK_END) == 0) length = std::ftell(FFileHandle);
  // An empty image would "update" nothing, and a longer one would run into
  // the settings block behind the image area.
  if (length <= 0 || length > static_cast<long>(kImageSize) ||
      std::fseek(FFileHandle, 0, SEEK_SET) != 0) {
    CloseJobFile();
    return StartResult::fileError;
  }
  {
    const std::lock_guard lock(progressMutex_);
    FEndAddress = kImageStart + static_cast<std::uint32_t>(length) - 1;
  }
  size = static_cast<std::int32_t>(length);
  SetJob(jobWriteImage);
  return StartResult::started;
}

StartResult Tarm_SER::StartBootQuery() {
  if (Job() != jobIdle) return StartResult::busy;
  BeginJob(0);
  FDataBuffer.fill(0xFF);
  const std::string query = *RequestFrame(0, 0, cmdBootVersion, 0);
  std::copy(query.begin(), query.end(), FDataBuffer.begin());
  SetJob(jobSendBootQuery);
  return StartResult::started;
}

StartResult Tarm_SER::StartReadImage(std::int32_t size) {
  if (Job() != jobIdle) return StartResult::busy;
  BeginJob(kImageStart);
  {
    const std::lock_guard lock(progressMutex_);
    FEndAddress = size != 0 ? kImageStart + static_cast<std::uint32_t>(size) - 1 : kImageEnd;
  }
  if (!OpenJobFile(true)) return StartResult::fileError;
  SetJob(jobReadImage);
  return StartResult::started;
}

bool Tarm_SER::OpenJobFile(bool create) {
  // A file being written is ours alone; an image being read may be shared
  // with other readers (several adapters updated from one image), but not
  // with a program that holds it for writing.
  FFileHandle =
      create ? base::OpenJobFileForWriting(base::Utf8Path(FFileName))
             : base::OpenJobFileForReading(base::Utf8Path(FFileName), base::FileShare::readers);
  return FFileHandle != nullptr;
}

void Tarm_SER::CloseJobFile() {
  if (FFileHandle) {
    std::fclose(FFileHandle);
    FFileHandle = nullptr;
  }
}

const char* Describe(Reply reply, bool write) {
  switch (reply) {
    case Reply::good:
      return write ? "acknowledged" : "answered";
    case Reply::refused:
      return "refused";
    case Reply::silent:
      return write ? "no answer for 11 s" : "no answer for 0.5 s";
    case Reply::unsent:
      return "not sent";
    case Reply::lineLost:
      return "the line was lost";
    case Reply::interrupted:
      break;
  }
  return "interrupted";
}

bool QueryBootVersion(Tarm_SER& worker) {
  if (worker.StartBootQuery() != StartResult::started) return false;
  const std::optional<JobOutcome> outcome = worker.AwaitOutcome(kReadJobLimit);
  return outcome && outcome->reply == Reply::good;
}

}  // namespace devlink
