// The ports a Windows station watches: the COM ports of the registry's
// serial map, which Windows changes as ports come and go; the station
// lists them again only when Windows says the map changed.
#include <windows.h>
// After windows.h.
#include <shlwapi.h>

#include <algorithm>

#include "base/utf8_path.h"
#include "station/port_watch.h"

namespace station {

// The serial map's key and the event that Windows sets when it changes.
struct PortWatch::Listing {
  HKEY key = nullptr;
  HANDLE changed = nullptr;
  bool armed = false;

  Listing() {
    changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, devlink::kSerialMapKey, 0, KEY_NOTIFY, &key) !=
        ERROR_SUCCESS) {
      key = nullptr;
    }
  }
  ~Listing() {
    if (key) ::RegCloseKey(key);
    if (changed) ::CloseHandle(changed);
  }

  // Whether the map may have changed since the last call; asks to be told
  // of the next change before the map is read again. Without a notice
  // (no key yet, no event) every scan reads it.
  bool MayHaveChanged() {
    if (armed && ::WaitForSingleObject(changed, 0) != WAIT_OBJECT_0) return false;
    armed =
        key && changed &&
        ::RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                  changed, TRUE) == ERROR_SUCCESS;
    return true;
  }
};

PortWatch::PortWatch(WatchRules rules)
    : rules_(std::move(rules)), listing_(std::make_unique<Listing>()) {}
PortWatch::~PortWatch() = default;

std::optional<std::vector<PortWatch::Candidate>> PortWatch::Candidates() {
  if (!listing_->MayHaveChanged()) return std::nullopt;
  std::vector<Candidate> entries;
  for (std::string& name : devlink::SerialPortNames()) entries.push_back({std::move(name), 0, 0});
  return entries;
}

bool PortWatch::Examine(const std::string& entry, PluggedPort& port) const {
  if (!rules_.globs.empty()) {
    const std::wstring name = base::WideFromUtf8(entry);
    const bool matched =
        std::any_of(rules_.globs.begin(), rules_.globs.end(), [&](const std::string& glob) {
          return ::PathMatchSpecW(name.c_str(), base::WideFromUtf8(glob).c_str());
        });
    if (!matched) return false;
    port.path = entry;
    port.info = devlink::ExaminePort(entry);
    return true;
  }
  devlink::PortInfo info = devlink::ExaminePort(entry);
  if (info.usbVendorId.empty() || !Matches(info)) return false;
  port.path = entry;
  port.info = std::move(info);
  return true;
}

}  // namespace station
