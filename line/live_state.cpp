#include "line/live_state.h"

#include <optional>

namespace line {

LiveState::LiveState(std::string station, std::shared_ptr<LineClient> client)
    : station_(std::move(station)), client_(std::move(client)) {
  client_->Start(*this);
}

LiveState::~LiveState() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  client_->Leave(*this, true);
}

void LiveState::Changed() {
  changed_ = true;
  client_->Wake();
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
  // Progress that arrives after Gone is dropped, so it cannot bring the adapter back.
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

std::optional<LineClient::Clock::time_point> LiveState::Due() {
  const std::lock_guard lock(mutex_);
  if (changed_ || !written_) return LineClient::Clock::time_point{};
  return writtenAt_ + kHeartbeat;
}

bool LiveState::Serve(pg::Connection& connection) {
  Shown now;
  bool stopping = false;
  {
    const std::lock_guard lock(mutex_);
    now = shown_;
    stopping = stopping_;
    changed_ = false;
  }
  if (stopping) now.adapters.clear();
  const bool ok = Write(connection, now, written_ ? &*written_ : nullptr, first_, stopping);
  first_ = first_ && !ok;
  writtenAt_ = LineClient::Clock::now();
  if (ok) {
    written_ = std::move(now);
  } else {
    written_.reset();
  }
  return ok;
}

bool LiveState::Write(pg::Connection& connection, const Shown& now, const Shown* written,
                      bool first, bool stopping) {
  pg::Transaction update(connection);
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
