#include "line/live_state.h"

#include <optional>

#include "line/worker.h"

namespace line {

LiveState::LiveState(std::string conninfo, std::string station)
    : conninfo_(std::move(conninfo)), station_(std::move(station)), thread_([this] { Run(); }) {}

LiveState::~LiveState() { StopWorker(mutex_, wake_, stopping_, thread_); }

void LiveState::Changed() {
  changed_ = true;
  wake_.notify_one();
}

void LiveState::Firmware(const std::string& project, int version) {
  const std::lock_guard lock(mutex_);
  shown_.project = project;
  shown_.version = version;
  Changed();
}

void LiveState::Plugged(const std::string& port, const std::string& usbSerial) {
  const std::lock_guard lock(mutex_);
  shown_.adapters[port] = {usbSerial, "Connecting", -1};
  Changed();
}

void LiveState::Stage(const std::string& port, const std::string& text, int percent) {
  const std::lock_guard lock(mutex_);
  const auto it = shown_.adapters.find(port);
  if (it == shown_.adapters.end()) return;
  InWork changed = it->second;
  changed.stage = text;
  changed.percent = percent;
  if (changed == it->second) return;
  it->second = std::move(changed);
  Changed();
}

void LiveState::Gone(const std::string& port, int passed, int failed) {
  const std::lock_guard lock(mutex_);
  shown_.adapters.erase(port);
  shown_.passed = passed;
  shown_.failed = failed;
  Changed();
}

void LiveState::Refused(const std::string& why) {
  const std::lock_guard lock(mutex_);
  if (shown_.refused == why) return;
  shown_.refused = why;
  Changed();
}

void LiveState::Run() {
  // What the database holds as far as this thread knows; none after a
  // failed write, when all is written again.
  std::optional<Shown> written;
  bool first = true, retrying = false;
  pg::RetryClock retry;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_until(lock, next, [&] { return stopping_ || (changed_ && !retrying); });
    const bool stopping = stopping_;
    Shown now = shown_;
    changed_ = false;
    lock.unlock();
    if (stopping) now.adapters.clear();
    retry.Attempted();
    const bool ok = Write(now, written ? &*written : nullptr, first, stopping);
    if (stopping) return;
    first = first && !ok;
    retrying = !ok;
    if (ok) {
      written = std::move(now);
    } else {
      written.reset();
    }
    next = ok ? std::chrono::steady_clock::now() + kHeartbeat : retry.NextDue();
    lock.lock();
  }
}

bool LiveState::Write(const Shown& now, const Shown* written, bool first, bool stopping) {
  if (!connection_ || !connection_->Ok()) {
    connection_ = std::make_unique<pg::Connection>(conninfo_, pg::Server::primary);
    if (!connection_->Ok()) return false;
  }
  pg::Transaction update(*connection_);
  const auto run = [&update](const std::string& sql, const std::vector<pg::Param>& params = {}) {
    return update.Exec(sql, params).Ok();
  };
  const pg::Param project = now.project.empty() ? pg::Param() : now.project;
  const pg::Param version = now.project.empty() ? pg::Param() : std::to_string(now.version);
  const auto flag = [](bool value) { return value ? "t" : "f"; };
  // A statement after a failed BEGIN runs nothing and fails.
  bool ok = run(
      "SELECT report_station($1, $2, $3::integer, $4::integer, $5::integer, $6::boolean, "
      "$7::boolean, $8::boolean)",
      {station_, project, version, std::to_string(now.passed), std::to_string(now.failed),
       flag(stopping), flag(written != nullptr), flag(first)});
  if (ok && (!written || written->refused != now.refused)) {
    ok = run("SELECT report_refused($1, $2)",
             {station_, now.refused.empty() ? pg::Param() : now.refused});
  }
  const std::map<std::string, InWork> none;
  const auto& before = written ? written->adapters : none;
  for (const auto& [port, adapter] : before) {
    if (ok && !now.adapters.contains(port)) {
      ok = run("SELECT report_adapter_gone($1, $2)", {station_, port});
    }
  }
  for (const auto& [port, adapter] : now.adapters) {
    const auto was = before.find(port);
    if (!ok || (was != before.end() && was->second == adapter)) continue;
    ok = run("SELECT report_adapter($1, $2, $3, $4, $5::integer)",
             {station_, port, adapter.usbSerial.empty() ? pg::Param() : adapter.usbSerial,
              adapter.stage, adapter.percent < 0 ? pg::Param() : std::to_string(adapter.percent)});
  }
  return ok && update.Commit().Ok();
}

}  // namespace line
