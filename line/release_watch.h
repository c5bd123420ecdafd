// A project's firmware as a station takes it from the line's database:
// the version last released, loaded whole, and the releases that follow
// while the station runs, heard through LISTEN/NOTIFY.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "line/pg.h"
#include "line/socket_wait.h"
#include "station/version.h"

namespace line {

// The project's last release. No project, no approved version or none
// released is a problem of the project.
station::CurrentVersion LoadCurrentVersion(pg::Connection& connection, const std::string& project);

// Hears of the project's releases on a connection of its own, on a
// thread of its own: the station's loop only takes what it heard.
class ReleaseWatch : public station::Releases {
 public:
  ReleaseWatch(std::string conninfo, std::string project);
  ~ReleaseWatch() override;
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Connects, listens and loads the current version, waiting for the
  // server; then starts the listening thread.
  station::CurrentVersion Start() override;
  // The version the thread last loaded and not yet taken: on a release,
  // and also once the server is back, as a release may have been missed
  // while it was away.
  std::optional<station::CurrentVersion> Poll() override;

 private:
  bool Listen();
  // The listening thread: reconnects, hears and loads.
  void Run();
  // Tells the thread to stop and waits until it has; nothing when it
  // never started.
  void Stop();

  const std::string conninfo_, project_;
  // The listening thread's (Start's, before it starts).
  std::unique_ptr<pg::Connection> connection_;
  pg::RetryClock retry_;

  SocketWait wait_;
  std::atomic<bool> stopping_ = false;

  std::mutex mutex_;
  std::optional<station::CurrentVersion> heard_;  // under mutex_

  std::thread thread_;
};

}  // namespace line
