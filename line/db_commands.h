// `sw40913-cli db ...`: the line database's schema, MAC pools, projects,
// report and the history of one unit. `conninfo` is libpq's connection string
// or URI; the PG* environment variables and the password file fill in the rest.
#pragma once

#include <string>

#include "commands/commands.h"

namespace line {

// Run as the database's owner; a superuser's run is refused unless
// `asSuperuser` (an older program's database, whose functions a
// superuser made, is moved into the line's schema once that way).
commands::CommandResult DbInit(const std::string& conninfo, bool asSuperuser);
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
// Approves a version, signing its manifest with the approver's key file.
commands::CommandResult DbProjectApprove(const std::string& conninfo, const std::string& project,
                                         int version, const std::string& key);
// Makes an approved version the project's current one, `why` in its
// history, by a release statement signed with the approver's key file.
commands::CommandResult DbProjectRelease(const std::string& conninfo, const std::string& project,
                                         int version, const std::string& why,
                                         const std::string& key);
commands::CommandResult DbProjectList(const std::string& conninfo);
// The versions (who added and approved each), the current one, the history.
commands::CommandResult DbProjectShow(const std::string& conninfo, const std::string& project);

}  // namespace line
