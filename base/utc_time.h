// Times as the line states them: UTC to the second, "2026-12-17T08:30:00Z",
// the form of the records, the release statements and their renewals; and
// the short durations a trust file or a command gives ("90s", "12h", "7d").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// `time` as "YYYY-MM-DDTHH:MM:SSZ", its fraction of a second dropped.
std::string UtcText(SystemTime time);
// The time `text` states in exactly that form, 1970 to 2199; none for any
// other text or a date that is none (2026-02-30).
std::optional<SystemTime> ParseUtcText(std::string_view text);

// A whole number of seconds, minutes, hours or days ("7d"), 1 to 9999 of
// them; none for any other text.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace base
