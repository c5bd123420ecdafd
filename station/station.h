// The production station: adapters updated and provisioned as they are
// plugged in, each on its own worker, with a journal of what each got.
//
// This room (station/) holds the station's loop, what it tells as it goes
// (station_events.h), the port watch, the pool file, the journal, --on-done
// and its child processes, and what it needs from a line of stations
// (line.h). It uses the commands (commands/) and
// the device link, and neither a database client nor a web server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "station/line.h"
#include "station/port_watch.h"

namespace station {

// The station scans and redraws a few times a second and sleeps between.
inline constexpr std::chrono::milliseconds kScanPeriod{200};

struct StationOptions {
  std::filesystem::path image;
  commands::UpdateSetup update;
  WatchRules watch;
  std::optional<std::uint32_t> protection;  // the word to write, if any
  // The pool file, or on a line the pool's name; empty: no MAC written.
  std::filesystem::path macPool;
  std::filesystem::path journal;  // empty: no journal
  // On a line: where records wait while its server is away.
  std::filesystem::path spool;
  // On a line: the project whose released version every adapter gets;
  // then image, protection and macPool come from that version.
  std::string project;
  // With a project: the trust file (signing/trust.h), the keys whose
  // signatures make a release.
  std::filesystem::path trust;
  // A command (on_done.h) run per finished adapter with its record on
  // standard input; empty: none. Its result goes into the record as
  // "onDone".
  std::string onDone;
  std::chrono::seconds onDoneBound{30};
  bool json = false;  // one JSON event per line on standard output
};

// Runs until Ctrl-C or SIGTERM; adapters still running then end as
// cancelled. Refuses to start (and sends nothing) when the image, the MAC
// pool or the journal cannot be used. On a `line` (null: files on this
// PC) the MACs, the records, the releases and the live state are its; a
// project without one is a usage error.
commands::CommandResult Station(const StationOptions& options, Line* line);

}  // namespace station
