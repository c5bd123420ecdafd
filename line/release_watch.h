// A project's firmware as a station takes it from the line's database:
// the version last released, loaded whole, and the releases that follow
// while the station runs, heard through LISTEN/NOTIFY.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "line/line_client.h"
#include "line/pg.h"
#include "station/version.h"

namespace line {

// The project's newest release whose signatures meet `trust`'s thresholds
// (the newest of all when none does, for the station's checks to refuse),
// with the newer ones short of them and the newest renewal. No project,
// no approved version or none released is a problem of the project.
station::CurrentVersion LoadCurrentVersion(pg::Connection& connection, const std::string& project,
                                           const signing::Trust& trust);

// Hears of the project's releases through the station's line client: the
// station's loop only takes what it heard.
class ReleaseWatch : public station::Releases, private LineClient::Part {
 public:
  ReleaseWatch(std::string conninfo, std::string project, signing::Trust trust,
               std::shared_ptr<LineClient> client);
  ~ReleaseWatch() override;
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Loads the current version, waiting for the server; then has the
  // client listen for the next.
  station::CurrentVersion Start() override;
  // The version the client last loaded and not yet taken: on a release,
  // and also once the server is back, as a release may have been missed
  // while it was away.
  std::optional<station::CurrentVersion> Poll() override;

 private:
  // The client's turns: LISTEN on each connection, a load on each release.
  bool Connected(pg::Connection& connection) override;
  void Notified(pg::Connection& connection, const std::string& project) override;
  std::optional<LineClient::Clock::time_point> Due() override { return std::nullopt; }
  bool Serve(pg::Connection&) override { return true; }
  void Heard(station::CurrentVersion current);

  const std::string conninfo_, project_;
  const signing::Trust trust_;
  const std::shared_ptr<LineClient> client_;
  bool started_ = false;

  std::mutex mutex_;
  std::optional<station::CurrentVersion> heard_;  // under mutex_
};

}  // namespace line
