// A project's firmware as a station takes it from the line's database:
// the version last released, loaded whole, and the releases that follow
// while the station runs, heard through LISTEN/NOTIFY.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/station/pg.h"

namespace cli {

// The channel a release is announced on; its payload is the project.
inline constexpr char kReleaseChannel[] = "sw40913_release";

struct ProjectVersion {
  std::string project;
  int version = 0;
  std::string image;        // the image's bytes
  std::string imageSha256;  // as the database took it when the version was added
  std::uint32_t protection = 0;
  std::string macPool;
};

// "project P version N", as every message and report names a version.
std::string VersionName(const std::string& project, int version);

// The current version, or why there is none to use and what that
// concerns (the database, or the project).
struct CurrentVersion {
  std::optional<ProjectVersion> version;
  std::string subject, problem;
};

// The project's last release. No project, no approved version or none
// released is a problem of the project.
CurrentVersion LoadCurrentVersion(pg::Connection& connection, const std::string& project);

// Hears of the project's releases on a connection of its own, on the
// station's loop thread.
class ReleaseWatch {
 public:
  ReleaseWatch(std::string conninfo, std::string project);

  // Connects, listens and loads the current version; the station does
  // not start without it.
  CurrentVersion Start();
  // Called on every pass of the loop: the current version when a release
  // was announced since (or may have been missed while the server was
  // away), else nothing. Never waits for the server.
  std::optional<CurrentVersion> Poll();

 private:
  bool Listen();

  const std::string conninfo_, project_;
  std::unique_ptr<pg::Connection> connection_;
  std::chrono::steady_clock::time_point lastAttempt_{};
};

}  // namespace cli
