#include "line/live_state.h"

#include <optional>

namespace cli {

LiveState::LiveState(std::string conninfo, std::string station)
    : conninfo_(std::move(conninfo)), station_(std::move(station)), thread_([this] { Run(); }) {}

LiveState::~LiveState() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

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
    connection_ = std::make_unique<pg::Connection>(conninfo_);
    if (!connection_->Ok()) return false;
  }
  pg::Transaction update(*connection_);
  const auto run = [&update](const std::string& sql, const std::vector<pg::Param>& params = {}) {
    return update.Exec(sql, params).Ok();
  };
  const pg::Param project = now.project.empty() ? pg::Param() : now.project;
  const pg::Param version = now.project.empty() ? pg::Param() : std::to_string(now.version);
  std::vector<pg::Param> station{station_,
                                 project,
                                 version,
                                 std::to_string(now.passed),
                                 std::to_string(now.failed),
                                 stopping ? "t" : "f"};
  // A plain update when the row is known to be there: an insert would
  // announce every heartbeat.
  const char* row =
      "UPDATE station_state SET heartbeat_at = now(), project = $2, project_version = "
      "$3::integer, passed = $4::integer, failed = $5::integer, stopped_at = CASE WHEN "
      "$6::boolean THEN now() END WHERE station = $1";
  if (!written) {
    station.push_back(first ? "t" : "f");
    row =
        "INSERT INTO station_state (station, started_at, heartbeat_at, project, "
        "project_version, passed, failed, stopped_at) VALUES ($1, now(), now(), $2, "
        "$3::integer, $4::integer, $5::integer, CASE WHEN $6::boolean THEN now() END) ON "
        "CONFLICT (station) DO UPDATE SET started_at = CASE WHEN $7::boolean THEN now() "
        "ELSE station_state.started_at END, heartbeat_at = now(), project = $2, "
        "project_version = $3::integer, passed = $4::integer, failed = $5::integer, "
        "stopped_at = EXCLUDED.stopped_at";
  }
  // A statement after a failed BEGIN runs nothing and fails.
  bool ok = run(row, station);
  if (ok && !written) ok = run("DELETE FROM adapter_in_work WHERE station = $1", {station_});
  const std::map<std::string, InWork> none;
  const auto& before = written ? written->adapters : none;
  for (const auto& [port, adapter] : before) {
    if (ok && !now.adapters.contains(port)) {
      ok = run("DELETE FROM adapter_in_work WHERE station = $1 AND port = $2", {station_, port});
    }
  }
  for (const auto& [port, adapter] : now.adapters) {
    const auto was = before.find(port);
    if (!ok || (was != before.end() && was->second == adapter)) continue;
    ok = run(
        "INSERT INTO adapter_in_work (station, port, usb_serial, stage, percent) VALUES ($1, $2, "
        "$3, $4, $5::integer) ON CONFLICT (station, port) DO UPDATE SET usb_serial = $3, stage = "
        "$4, percent = $5::integer",
        {station_, port, adapter.usbSerial.empty() ? pg::Param() : adapter.usbSerial, adapter.stage,
         adapter.percent < 0 ? pg::Param() : std::to_string(adapter.percent)});
  }
  return ok && update.Commit().Ok();
}

}  // namespace cli
