// The station's live state in the line's database: its own row (started,
// heartbeat, firmware, totals) and the adapters it has in work, written
// by the station's line client so that a slow or absent server never
// holds an adapter's work. Only the newest state is kept: progress that a newer
// one superseded before it went out is never written.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "line/line_client.h"
#include "line/pg.h"
#include "line/schema.h"
#include "station/line.h"

namespace line {

class LiveState : public station::LiveReport, private LineClient::Part {
 public:
  LiveState(std::string station, std::shared_ptr<LineClient> client);
  // Marks the station stopped, one attempt while the server is up.
  ~LiveState() override;
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;

  void Firmware(const std::string& project, int version) override;
  void Plugged(const std::string& port, const std::string& usbSerial) override;
  void Stage(const std::string& port, const std::string& text, int percent) override;
  void Gone(const std::string& port, int passed, int failed) override;
  void Refused(const std::string& why) override;

 private:
  struct InWork {
    std::string usbSerial, stage;
    int percent = -1;
    bool operator==(const InWork&) const = default;
  };
  struct Shown {
    std::string project;
    int version = 0;
    int passed = 0, failed = 0;
    std::string refused;  // a release refused, while the version in use stays
    std::map<std::string, InWork> adapters;
    bool operator==(const Shown&) const = default;
  };
  void Changed();
  // The client's turns: a write on a change, and a heartbeat.
  std::optional<LineClient::Clock::time_point> Due() override;
  bool Serve(pg::Connection& connection) override;
  // Writes what differs from `written` in one transaction; false when the
  // server did not take it.
  // `first`: the first write of this run, which sets the start time.
  bool Write(pg::Connection& connection, const Shown& now, const Shown* written, bool first,
             bool stopping);

  const std::string station_;
  const std::shared_ptr<LineClient> client_;

  std::mutex mutex_;
  Shown shown_;
  bool changed_ = true, stopping_ = false;

  // The client thread's own: what the database holds as far as it knows
  // (none after a failed write, when all is written again), and when.
  std::optional<Shown> written_;
  LineClient::Clock::time_point writtenAt_{};
  bool first_ = true;
};

}  // namespace line
