// Serial ports as they are plugged in, found by re-scanning a few times a
// second, so no device manager needs to run: the USB serial ports under
// /sys/class/tty (optionally only some vendor:product pairs), or the paths
// that globs match.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "link/port_discovery.h"

namespace cli {

struct WatchRules {
  // Paths to watch instead of the USB serial ports.
  std::vector<std::string> globs;
  // "vvvv:pppp" in lower case; empty: every USB serial port.
  std::vector<std::string> matches;
  std::filesystem::path sysClassTty = "/sys/class/tty";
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

  explicit PortWatch(WatchRules rules) : rules_(std::move(rules)) {}

  // One scan at `now`: the ports that have stood for kSettleTime and were
  // not handed out since they appeared. A port that went away and came
  // back, or another file at the same path, is a new port. Only a new entry
  // is examined, so a scan of an unchanged system reads one folder (or the
  // globs' folders).
  std::vector<PluggedPort> Scan(std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    bool wanted = false;
    bool handedOut = false;
    std::chrono::steady_clock::time_point since;
    PluggedPort port;
  };
  struct Candidate {
    std::string name;
    dev_t device;
    ino_t inode;
  };
  // The entries present, with who they are: the globs' matches (whose
  // targets exist), or the names in the tty class folder.
  std::vector<Candidate> Candidates() const;
  // Whether a new entry is a port to hand out, and its path and details.
  bool Examine(const std::string& entry, PluggedPort& port) const;

  WatchRules rules_;
  std::map<std::string, Entry> present_;
};

}  // namespace cli
