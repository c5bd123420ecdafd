#include "station/port_watch.h"

#include <algorithm>
#include <cctype>

namespace station {

bool PortWatch::Matches(const devlink::PortInfo& info) const {
  std::string pair = info.usbVendorId + ":" + info.usbProductId;
  std::transform(pair.begin(), pair.end(), pair.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return rules_.matches.empty() ||
         std::find(rules_.matches.begin(), rules_.matches.end(), pair) != rules_.matches.end();
}

std::vector<PluggedPort> PortWatch::Scan(std::chrono::steady_clock::time_point now) {
  // No listing means no change: present_ stays, and ports still settling can become ready below.
  if (auto candidates = Candidates()) {
    std::map<std::string, Entry> present;
    for (Candidate& candidate : *candidates) {
      const auto known = present_.find(candidate.name);
      if (known != present_.end() && known->second.device == candidate.device &&
          known->second.inode == candidate.inode) {
        // The entry moves over with its since and handedOut; what stays behind is dropped, so a
        // port plugged in again starts afresh.
        present.insert(present_.extract(known));
        continue;
      }
      Entry entry;
      entry.device = candidate.device;
      entry.inode = candidate.inode;
      entry.since = now;
      entry.wanted = Examine(candidate.name, entry.port);
      // A name listed twice, as by overlapping globs, keeps its first entry: emplace replaces
      // nothing.
      present.emplace(std::move(candidate.name), std::move(entry));
    }
    present_ = std::move(present);
  }

  std::vector<PluggedPort> ready;
  for (auto& [name, entry] : present_) {
    if (entry.wanted && !entry.handedOut && now - entry.since >= kSettleTime) {
      entry.handedOut = true;
      ready.push_back(entry.port);
    }
  }
  std::sort(ready.begin(), ready.end(), [](const PluggedPort& a, const PluggedPort& b) {
    return devlink::PortNameLess(a.path, b.path);
  });
  return ready;
}

}  // namespace station
