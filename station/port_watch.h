// Serial ports as they are plugged in, found by scanning a few times a
// second, so no device manager needs to run: on Linux the USB serial ports
// under /sys/class/tty, on Windows the COM ports of the registry's serial
// map (optionally only some vendor:product pairs), or the ports that globs
// match. The scan is shared; what a system lists is in a file of its own
// (port_watch_posix.cpp, port_watch_win32.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/port_discovery.h"

namespace station {

struct WatchRules {
  // Paths (on Windows: port names, "COM*") to watch instead of the USB
  // serial ports.
  std::vector<std::string> globs;
  // "vvvv:pppp" in lower case; empty: every USB serial port.
  std::vector<std::string> matches;
  std::filesystem::path sysClassTty = "/sys/class/tty";  // Linux only
};

struct PluggedPort {
  std::string path;        // what the worker opens
  devlink::PortInfo info;  // the USB details, where known
};

class PortWatch {
 public:
  // How long a port must have stood before it is handed out; with the
  // worker's own pause before it opens, about half a second.
  static constexpr std::chrono::milliseconds kSettleTime{300};

  explicit PortWatch(WatchRules rules);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // One scan at `now`: the ports that have stood for kSettleTime and were
  // not handed out since they appeared. A port that went away and came
  // back, or another file at the same path, is a new port. Only a new entry
  // is examined, so a scan of an unchanged system reads one folder (or the
  // globs' folders; on Windows nothing, until the system says the serial
  // map changed).
  std::vector<PluggedPort> Scan(std::chrono::steady_clock::time_point now);

 private:
  // Who an entry is: on Linux its device and inode; Windows' port names
  // have none (0).
  struct Entry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool wanted = false;
    bool handedOut = false;
    std::chrono::steady_clock::time_point since;
    PluggedPort port;
  };
  struct Candidate {
    std::string name;
    std::uint64_t device;
    std::uint64_t inode;
  };
  // What the system lists, kept between scans (Windows: the notice that the
  // serial map changed); one file per system.
  struct Listing;
  // The entries present, with who they are: the globs' matches (whose
  // targets exist), or the names in the tty class folder (on Windows the
  // serial map's ports). Nothing when the system said nothing changed.
  std::optional<std::vector<Candidate>> Candidates();
  // Whether a new entry is a port to hand out, and its path and details.
  bool Examine(const std::string& entry, PluggedPort& port) const;
  // Whether a USB serial port's vendor:product is one of the matches.
  bool Matches(const devlink::PortInfo& info) const;

  WatchRules rules_;
  std::unique_ptr<Listing> listing_;
  std::map<std::string, Entry> present_;
};

}  // namespace station
