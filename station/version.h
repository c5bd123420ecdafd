// A project's version as a station takes it, and where the station hears
// of the next: what the station's loop needs of the line's projects,
// whichever database client the build has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "signing/trust.h"
#include "station/problem.h"

namespace station {

struct ProjectVersion {
  std::string project;
  int version = 0;
  std::string image;  // the image's bytes
  // Its release statement and manifest with their signatures, which the
  // station checks against the keys it trusts before it uses the version;
  // the protection word and the MAC pool it uses are the manifest's.
  signing::SignedRelease release;
  // Newer releases heard but short of signatures, newest first: shown as
  // waiting, used by none.
  std::vector<signing::WaitingRelease> waiting;
  // The project's newest renewal, when there is one.
  std::optional<signing::SignedRenewal> renewal;
};

// "project P version N", as every message and report names a version.
inline std::string VersionName(const std::string& project, int version) {
  return "project " + project + " version " + std::to_string(version);
}

// The current version, or why there is none to use and what that
// concerns (the database, or the project).
using CurrentVersion = base::Result<ProjectVersion, Problem>;

// Where a station hears of a project's releases, on its loop thread.
class Releases {
 public:
  virtual ~Releases() = default;
  // The current version; the station does not start without it, and
  // waits for the server here.
  virtual CurrentVersion Start() = 0;
  // Called on every pass of the loop: the current version when a release
  // was announced since, else nothing. Never waits for the server.
  virtual std::optional<CurrentVersion> Poll() = 0;
};

}  // namespace station
