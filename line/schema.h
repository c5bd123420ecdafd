// The line database's contract with everything that uses it: the channels
// its changes are announced on, the group roles that db init creates and
// a plant makes its people's logins members of, the number of its
// advisory locks, and how often a station says it is alive. The schema
// itself is the steps in schema/, which name these as literals (their
// bytes never change once shipped); a test holds the two together.
#pragma once

#include <chrono>

namespace line {

// A release is announced here; its payload is the project.
inline constexpr char kReleaseChannel[] = "sw40913_release";
// A change to what the line shows is announced here; no payload.
inline constexpr char kLineChannel[] = "sw40913_line";

// Reads everything the line's page shows.
inline constexpr char kViewerRole[] = "sw40913_viewer";
// Takes MACs, adds records, reports its live state.
inline constexpr char kStationRole[] = "sw40913_station";
// Adds projects' versions.
inline constexpr char kEngineerRole[] = "sw40913_engineer";
// Approves and releases versions another person added.
inline constexpr char kApproverRole[] = "sw40913_approver";
// Renews the projects' releases (db project renew), and nothing else.
inline constexpr char kTimestampRole[] = "sw40913_timestamp";

// The line's advisory locks carry this number: alone, db init's; with a
// project's hashed name, the one under which its versions and releases
// are numbered (the steps' triggers take it too).
inline constexpr int kLineLockKey = 40913;

// How often a running station says so, and after how long without a word
// it shows as not responding.
inline constexpr std::chrono::seconds kHeartbeat{5};
inline constexpr std::chrono::seconds kStaleHeartbeat{3 * kHeartbeat};

}  // namespace line
