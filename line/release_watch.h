// A project's firmware as a station takes it from the line's database:
// the version last released, loaded whole, and the releases that follow
// while the station runs, heard through LISTEN/NOTIFY.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "line/pg.h"
#include "station/version.h"

namespace cli {

// The project's last release. No project, no approved version or none
// released is a problem of the project.
CurrentVersion LoadCurrentVersion(pg::Connection& connection, const std::string& project);

// Hears of the project's releases on a connection of its own, on the
// station's loop thread.
class ReleaseWatch : public Releases {
 public:
  ReleaseWatch(std::string conninfo, std::string project);

  // Connects, listens and loads the current version.
  CurrentVersion Start() override;
  // The current version also when a release may have been missed while
  // the server was away.
  std::optional<CurrentVersion> Poll() override;

 private:
  bool Listen();

  const std::string conninfo_, project_;
  std::unique_ptr<pg::Connection> connection_;
  pg::RetryClock retry_;
};

}  // namespace cli
