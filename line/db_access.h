// What the db commands share: a connection to a database whose schema
// this program serves, and how its failures are shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/commands.h"
#include "line/pg.h"

namespace line {

// A connection, or the refusal to show.
struct Opened {
  std::unique_ptr<pg::Connection> connection;
  std::optional<commands::CommandResult> refused;
};

// `schemaNeeded`: refused unless the schema is the one this program knows.
Opened Open(const std::string& conninfo, bool schemaNeeded = true);

// A db command's work on its connection, run once the database is opened
// as Open does; the refusal to show when it cannot be.
commands::CommandResult OnDatabase(
    const std::string& conninfo,
    const std::function<commands::CommandResult(pg::Connection&)>& work, bool schemaNeeded = true);

// A failure of the line's database about `subject`, with the exit code of
// its kind.
commands::CommandResult LineRefused(const std::string& subject, const base::Error& error);
// A statement that failed on the server's side.
commands::CommandResult Failed(const pg::Result& result);
// A reading of the database that failed.
commands::CommandResult Failed(const base::Error& error);
// A value the database gave that its column cannot hold (pg::Result's
// checked getters refused it).
commands::CommandResult BadValue(const std::string& column);

// A refused statement's problem; when the login lacks the right, the
// server's sentence and the group role (schema.h) that the login needs
// to be a member of.
std::string RefusalProblem(const pg::Result& result, const char* group);

// A value's text; empty for NULL.
std::string Field(const pg::Result& rows, int row, int column);

// Whether `text` has a record id's form: 8-4-4-4-12 hex digits.
bool RecordIdText(const std::string& text);

// SQL for the key that lists records newest first, from their `time`
// (record_time): a record without a time sorts as the newest, as NULL
// does in a descending order, but as a value, so that a page can start
// after any record. The page index is on this key, and the pages' queries
// name it so, in the same words.
std::string NewestFirstKey(const std::string& time);

// A unit's key as people give it: a USB serial number, a MAC address in
// any written form, or a record's id; the parameters $1 to $3 of the
// statements that find its records ("usb_serial = $1 OR mac = $2 OR id =
// $3::uuid").
std::vector<pg::Param> UnitKey(const std::string& key);

}  // namespace line
