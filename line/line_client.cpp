#include "line/line_client.h"

#include <algorithm>
#include <utility>

namespace line {
namespace {

constexpr std::chrono::milliseconds kUnwoken{100};

}  // namespace

LineClient::LineClient(std::string conninfo) : conninfo_(std::move(conninfo)) {}

LineClient::~LineClient() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
}

void LineClient::Start(Part& part) {
  {
    const std::lock_guard lock(mutex_);
    starting_.push_back(&part);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  Wake();
}

void LineClient::Leave(Part& part, bool last) {
  std::unique_lock lock(mutex_);
  const auto started = std::find(starting_.begin(), starting_.end(), &part);
  if (started != starting_.end()) {
    // Never seen by the thread: nothing to wait for.
    starting_.erase(started);
    return;
  }
  leaving_.emplace_back(&part, last);
  lock.unlock();
  Wake();
  lock.lock();
  gone_.wait(lock, [&] { return std::find(left_.begin(), left_.end(), &part) != left_.end(); });
  left_.erase(std::find(left_.begin(), left_.end(), &part));
}

bool LineClient::Connect(std::vector<Served>& parts) {
  if (connection_ && connection_->Ok()) return true;
  if (!retry_.Due()) return false;
  connection_ = std::make_unique<pg::Connection>(conninfo_, pg::Server::primary);
  for (Served& served : parts) {
    // A part that could not do its first work on it (LISTEN) has it made
    // again.
    if (connection_->Ok() && !served.part->Connected(*connection_)) connection_.reset();
    if (!connection_) return false;
  }
  return connection_->Ok();
}

void LineClient::LetGo(std::vector<Served>& parts) {
  std::vector<std::pair<Part*, bool>> leaving;
  {
    const std::lock_guard lock(mutex_);
    leaving.swap(leaving_);
  }
  if (leaving.empty()) return;
  for (const auto& [part, last] : leaving) {
    if (last && connection_ && connection_->Ok()) part->Serve(*connection_);
    std::erase_if(parts, [part = part](const Served& served) { return served.part == part; });
  }
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [part, last] : leaving) left_.push_back(part);
  }
  gone_.notify_all();
}

bool LineClient::Admit(std::vector<Served>& parts) {
  std::vector<Part*> starting;
  {
    const std::lock_guard lock(mutex_);
    starting.swap(starting_);
  }
  for (Part* part : starting) {
    parts.push_back({part, {}});
    // A part that comes to a connection already up is told of it.
    if (connection_ && connection_->Ok()) part->Connected(*connection_);
  }
  return !starting.empty();
}

bool LineClient::ServeDue(std::vector<Served>& parts, std::optional<Clock::time_point>& next) {
  const auto sooner = [&next](Clock::time_point due) { next = next ? std::min(*next, due) : due; };
  bool worked = false;
  for (Served& served : parts) {
    std::optional<Clock::time_point> due = served.part->Due();
    if (!due) continue;
    due = std::max(*due, served.notBefore);
    if (connection_ && connection_->Ok() && *due <= Clock::now()) {
      worked = true;
      if (!served.part->Serve(*connection_)) served.notBefore = Clock::now() + pg::kRetryPeriod;
      // Due again at once when more came meanwhile.
      due = served.part->Due();
      if (!due) continue;
      due = std::max(*due, served.notBefore);
    }
    sooner(*due);
  }
  // Every part needs the connection: a lost one is made again when due.
  if (!connection_ || !connection_->Ok()) sooner(retry_.NextDue());
  return worked;
}

void LineClient::Run() {
  std::vector<Served> parts;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Whether it did anything: notifications read with the answers wait
    // in libpq, not on the socket, so they are looked for before a wait.
    bool worked = Admit(parts);
    LetGo(parts);
    if (Connect(parts)) {
      for (const std::string& payload : connection_->TakeNotifications()) {
        worked = true;
        for (Served& served : parts) served.part->Notified(*connection_, payload);
      }
    }
    std::optional<Clock::time_point> next;
    if (ServeDue(parts, next) || worked) continue;
    std::optional<std::chrono::milliseconds> bound;
    if (next) bound = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    // Without its pair (no descriptor left) it looks for work now and then.
    if (!wait_.Ok()) bound = std::min(bound.value_or(kUnwoken), kUnwoken);
    wait_.Wait(connection_ && connection_->Ok() ? connection_->Socket() : -1, bound);
  }
}

}  // namespace line
