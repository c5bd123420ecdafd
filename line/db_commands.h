// `sw40913-cli db ...`: the line database's schema, MAC pools, projects,
// report and the history of one unit. `conninfo` is libpq's connection string
// or URI; the PG* environment variables and the password file fill in the rest.
#pragma once

#include <chrono>
#include <string>

#include "commands/commands.h"

namespace line {

// Run as the database's owner; a superuser's run is refused unless
// `asSuperuser` (an older program's database, whose functions a
// superuser made, is moved into the line's schema once that way). A
// non-empty `lineName` names the line, as release statements made from
// then on say (the database's name until named).
commands::CommandResult DbInit(const std::string& conninfo, bool asSuperuser,
                               const std::string& lineName);
// FIRST and LAST are number texts as for `mac write`.
commands::CommandResult DbPoolAdd(const std::string& conninfo, const std::string& name,
                                  const std::string& first, const std::string& last);
commands::CommandResult DbPoolList(const std::string& conninfo);
// Per station and image: units, passed, failed by final text, median
// seconds; `since` (a date or time) and `station` narrow it when given.
commands::CommandResult DbReport(const std::string& conninfo, const std::string& since,
                                 const std::string& station);
// Every record of the unit with this MAC address or USB serial number.
commands::CommandResult DbFind(const std::string& conninfo, const std::string& key);

// A project's firmware. A version, once added, never changes; it is used
// by stations once another person has approved it and it is released. Each
// step is signed with its person's key file (key new), checked before it
// is stored.
struct NewVersion {
  std::string project;
  std::string image;       // the file's path
  std::string protection;  // a 32-bit number text
  std::string macPool;
  std::string note;
  std::string key;  // the author's private key file
};
commands::CommandResult DbProjectAdd(const std::string& conninfo, const NewVersion& version);
// An approver's signature: what is signed is shown first on standard
// error, and signed once the person says so at the terminal, or at once
// when `yes` (scripts); with no terminal and no `yes`, refused.
struct Approver {
  std::string key;  // the approver's private key file
  bool yes = false;
};
// Approves a version, signing its manifest; each approver once.
commands::CommandResult DbProjectApprove(const std::string& conninfo, const std::string& project,
                                         int version, const Approver& approver);
// Makes an approved version the project's current one, `why` in its
// history, by a release statement of the line with the next number.
commands::CommandResult DbProjectRelease(const std::string& conninfo, const std::string& project,
                                         int version, const std::string& why,
                                         const Approver& approver);
// Adds the approver's signature to the project's release `sequence`, for
// stations whose trust file asks several approvers of a release.
commands::CommandResult DbProjectSignRelease(const std::string& conninfo,
                                             const std::string& project, long long sequence,
                                             const Approver& approver);
// For every project, a renewal of its newest release, issued now and
// valid for `valid`, signed with the timestamp key file `key`.
commands::CommandResult DbProjectRenew(const std::string& conninfo, const std::string& key,
                                       std::chrono::seconds valid);
commands::CommandResult DbProjectList(const std::string& conninfo);
// The versions (who added and approved each), the current one, the
// history, every signature, the newest renewal and what the stations said
// of the releases; --json adds the bytes each signature is of.
commands::CommandResult DbProjectShow(const std::string& conninfo, const std::string& project);

}  // namespace line
