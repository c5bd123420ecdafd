// What the pages ask the database, and their rows read into JSON: the
// same values feed the HTML, the CSV and the /api/ pages. Each reading
// runs on a connection of the viewers' role, off the server's I/O thread,
// its queries in one read-only snapshot so that they agree.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "line/pg.h"

namespace line::web {

// Records on one page of a search.
inline constexpr int kPageSize = 50;
// The deepest page a page number reaches: its offset costs as much as the
// records before it, so deeper pages start after a record instead.
inline constexpr int kDeepestPageNumber = 100;
// Records a download reads at a time.
inline constexpr int kDownloadBatch = 2000;
// Records in the CSV of a search at most, the newest: sent as they are
// read, they take little memory, but a search of years would hold a
// database connection for minutes.
inline constexpr long long kCsvRowBound = 1'000'000;
// What the yield covers: the last day, hour by hour.
inline constexpr int kYieldHours = 24;

// A reading: the value, or why the database gave none (or gave a value
// not of its column's kind).
struct Reading {
  base::Json value;
  std::string problem;  // empty when read
};

// How a column goes into JSON: its value is checked to be of its kind.
enum class Kind { text, integer, decimal, flag };
struct Column {
  const char* key;
  Kind kind = Kind::text;
};
// A unit record's columns, in the order the pages show them.
extern const std::vector<Column> kUnitColumns;

// A search of the unit records; `from` and `to` already checked to be
// times (TimeText).
struct UnitSearch {
  std::string key;  // a USB serial, a MAC or a record id; empty: any
  std::string from, to;
  // The page counted from the newest, by an offset (links of before the
  // pages started after a record).
  int page = 0;
  // The page past this record's id (RecordIdText), toward the older
  // records or the newer ones; empty: the page `page`.
  std::string past = {};
  bool older = true;
};

// A value read as a person reads it; empty for null.
std::string Shown(const base::Json& value);

// The line now (stations, adapters in work, the last results): the Line
// page's JSON and the data of its live events.
Reading ReadLine(pg::Connection& db);
// The last kYieldHours: per hour, per station, failures by text, median.
Reading ReadYield(pg::Connection& db);
// {"page", "more", "records"}: a page of the records found, newest first;
// "more": there are more, older ones. A page past a record is {"older" or
// "newer": its id, "moreNewer", "more", "records"}: "moreNewer", there are
// newer records than the page's first.
Reading ReadUnits(pg::Connection& db, const UnitSearch& search);

// The records a search finds (its page aside), newest first, up to
// `bound`, read kDownloadBatch at a time through a cursor in one snapshot:
// a download of any size in bounded memory. It keeps `db` until it goes.
class UnitRecords {
 public:
  UnitRecords(pg::Connection& db, const UnitSearch& search, long long bound);
  // The next records, as an array; an empty one once all were read.
  Reading Next();
  // Whether Next() has said that all were read, and whether the search
  // found more than `bound`.
  bool Ended() const { return ended_; }
  bool Cut() const { return cut_; }

 private:
  pg::Transaction snapshot_;
  std::string problem_;  // why the cursor could not be opened
  long long left_;       // records yet to give
  bool ended_ = false, cut_ = false;
};

// {"projects": [{"project", "versions", "releases"}]}.
Reading ReadProjects(pg::Connection& db);

}  // namespace line::web
