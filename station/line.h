// What a station needs from a line of stations, whichever database client
// gives it: the ledger of MACs and records, the releases it hears, and
// the live state it reports for the line's page. The command line makes
// a line from --db and hands it to the station, which never talks to a
// database itself.
//
// None of them holds the station's loop while the server is away or
// silent: what needs the server runs beside the loop (the database's
// line has one client thread for all three), and the loop only takes what
// was done. A MAC waits for the server (on the
// adapter's thread, which shows why), and starting does; nothing else.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "station/ledger.h"
#include "station/version.h"

namespace station {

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
  // A release refused while the version in use stays, with why; empty
  // once a release is taken again.
  virtual void Refused(const std::string& why) = 0;
};

class Line {
 public:
  virtual ~Line() = default;
  // The MACs of `pool` and the records; records wait in `spool` while
  // the line's server is away. `station` names this PC in them.
  virtual std::unique_ptr<Ledger> OpenLedger(const std::string& pool,
                                             const std::filesystem::path& spool,
                                             const std::string& station) = 0;
  // The project's releases, the newest whose signatures meet `trust`'s
  // thresholds offered (newer ones short of them as waiting).
  virtual std::unique_ptr<Releases> WatchReleases(const std::string& project,
                                                  const signing::Trust& trust) = 0;
  virtual std::unique_ptr<LiveReport> ReportLive(const std::string& station) = 0;
};

}  // namespace station
