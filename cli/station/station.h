// The production station: adapters updated and provisioned as they are
// plugged in, each on its own worker, with a journal of what each got.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/station/port_watch.h"

namespace cli {

// The station scans and redraws a few times a second and sleeps between.
inline constexpr std::chrono::milliseconds kScanPeriod{200};

struct StationOptions {
  std::filesystem::path image;
  UpdateSetup update;
  WatchRules watch;
  std::optional<std::uint32_t> protection;  // the word to write, if any
  // The pool file, or with db the pool's name; empty: no MAC written.
  std::filesystem::path macPool;
  std::filesystem::path journal;  // empty: no journal
  // A database's conninfo: the pool (macPool names it) and the records
  // live there, the records spooled while it is away.
  std::string db;
  std::filesystem::path spool;
  // With db: the project whose released version every adapter gets; then
  // image, protection and macPool come from that version.
  std::string project;
  // A command (on_done.h) run per finished adapter with its record on
  // standard input; empty: none. Its result goes into the record as
  // "onDone".
  std::string onDone;
  std::chrono::seconds onDoneBound{30};
  bool json = false;  // one JSON event per line on standard output
};

// Runs until Ctrl-C or SIGTERM; adapters still running then end as
// cancelled. Refuses to start (and sends nothing) when the image, the MAC
// pool or the journal cannot be used.
CommandResult Station(const StationOptions& options);

}  // namespace cli
