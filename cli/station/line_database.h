// The line's database, through libpq: the ledger of its MAC pools and
// records, a project's releases, and the station's live state.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "cli/station/ledger.h"
#include "cli/station/version.h"

namespace cli {

// What the line's page shows of a station, told as it changes; telling
// never waits for the server.
class LiveReport {
 public:
  virtual ~LiveReport() = default;
  // What new adapters get: a project's version, or an image (empty project).
  virtual void Firmware(const std::string& project, int version) = 0;
  virtual void Plugged(const std::string& port, const std::string& usbSerial) = 0;
  // A status text (percent < 0) or the job's progress on it.
  virtual void Stage(const std::string& port, const std::string& text, int percent) = 0;
  virtual void Gone(const std::string& port, int passed, int failed) = 0;
};

std::unique_ptr<Ledger> DatabaseLedger(const std::string& conninfo, const std::string& pool,
                                       const std::filesystem::path& spool,
                                       const std::string& station);
std::unique_ptr<Releases> WatchReleases(const std::string& conninfo, const std::string& project);
std::unique_ptr<LiveReport> ReportLive(const std::string& conninfo, const std::string& station);

}  // namespace cli
