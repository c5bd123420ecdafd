// What the pages ask the database, read into rows of their own: the same
// rows feed the HTML, the CSV and the /api/ pages' JSON. Each reading
// runs on a connection of the viewers' role, off the server's I/O thread,
// its queries in one read-only snapshot so that they agree.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "line/pg.h"
#include "line/rows.h"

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
// The bounds of the Line and the Yield, beyond what a plant's line has:
// rows past them are counted, not read, so that rows a login made up
// cannot make a page or each live event as large as they are. Their texts
// are cut (ClippedText) past more characters than the schema lets a
// station write.
inline constexpr int kStationBound = 300;
inline constexpr int kLineAdapterBound = 1000;
inline constexpr int kFailureTextBound = 100;
inline constexpr std::size_t kTextBound = 500;
// The results the Line shows, the newest.
inline constexpr int kRecentResults = 20;

// Every value may be NULL in the rows below: the pages show what there is.
using TextValue = std::optional<std::string>;
using WholeValue = std::optional<long long>;
using FlagValue = std::optional<bool>;

// --- Line ---

struct StationNow {
  TextValue station, state, project;
  WholeValue projectVersion, passed, failed;
  TextValue startedAt, heartbeatAt, releaseRefused;
};
extern const std::vector<Column<StationNow>> kStationNowColumns;

struct AdapterInWork {
  TextValue station, port, usbSerial, stage;
  WholeValue percent;
};
extern const std::vector<Column<AdapterInWork>> kAdapterInWorkColumns;

struct RecentResult {
  TextValue time, station, port, usbSerial, mac, result;
  FlagValue passed;
};
extern const std::vector<Column<RecentResult>> kRecentResultColumns;

// The line now: the Line page and the data of its live events.
struct LineNow {
  std::vector<StationNow> stations;
  std::vector<AdapterInWork> adapters;
  std::vector<RecentResult> recent;
  // The stations and the adapters past the bounds, not in the lists.
  long long moreStations = 0, moreAdapters = 0;
};

// --- Yield ---

// Passed and failed of one hour, or of one station.
struct YieldCount {
  TextValue label;
  WholeValue passed, failed;
};
extern const std::vector<Column<YieldCount>> kHourColumns, kStationYieldColumns;

struct FailureCount {
  TextValue result;
  WholeValue units;
};
extern const std::vector<Column<FailureCount>> kFailureColumns;

// The last kYieldHours: per hour, per station, failures by text, median.
struct Yield {
  std::vector<YieldCount> hours, stations;
  std::vector<FailureCount> failures;
  std::optional<Decimal> medianSeconds;
  // The stations and the failures' texts past the bounds, not in the lists.
  long long moreStations = 0, moreFailures = 0;
};

// --- Units ---

struct UnitRecord {
  TextValue time, station, port, usbSerial, project;
  WholeValue projectVersion;
  TextValue image, imageSha256, result;
  FlagValue passed;
  TextValue mac;
  std::optional<Decimal> seconds;
  TextValue id;
};
// In the order the pages, the JSON and the CSV show them.
extern const std::vector<Column<UnitRecord>> kUnitColumns;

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

// A page of the records found, newest first.
struct UnitsPage {
  std::vector<UnitRecord> records;
  // There are older records than the page's last.
  bool more = false;
  // Past a record: there are newer records than the page's first. (By a
  // page number, whether the page is past the first.)
  bool moreNewer = false;
};

// --- Projects ---

struct VersionRow {
  TextValue project;
  WholeValue version, imageSize;
  TextValue imageSha256, note, addedBy, addedAt, approvedBy, approvedAt;
  FlagValue current;
};
// The project first: a project's versions in its JSON leave it out.
extern const std::vector<Column<VersionRow>> kVersionColumns;

struct ReleaseRow {
  TextValue project;
  WholeValue version;
  TextValue why, releasedBy, releasedAt;
};
// The project first, as for the versions.
extern const std::vector<Column<ReleaseRow>> kReleaseColumns;

struct ProjectHistory {
  TextValue project;
  std::vector<VersionRow> versions;  // newest first
  std::vector<ReleaseRow> releases;  // newest first
};

// --- Readings: a database's failure, or a value not of its column's
// kind, is the error. ---

base::Result<LineNow> ReadLine(pg::Connection& db);
base::Result<Yield> ReadYield(pg::Connection& db);
// A page of the search: by its number, or past a record.
base::Result<UnitsPage> ReadUnits(pg::Connection& db, const UnitSearch& search);
base::Result<std::vector<ProjectHistory>> ReadProjects(pg::Connection& db);

// The records a search finds (its page aside), newest first, up to
// `bound`, read kDownloadBatch at a time through a cursor in one snapshot:
// a download of any size in bounded memory. It keeps `db` until it goes.
class UnitRecords {
 public:
  UnitRecords(pg::Connection& db, const UnitSearch& search, long long bound);
  // The next records; none once all were read.
  base::Result<std::vector<UnitRecord>> Next();
  // Whether Next() has said that all were read, and whether the search
  // found more than `bound`.
  bool Ended() const { return ended_; }
  bool Cut() const { return cut_; }

 private:
  pg::Transaction snapshot_;
  std::optional<base::Error> refused_;  // why the cursor could not be opened
  long long left_;                      // records yet to give
  bool ended_ = false, cut_ = false;
};

}  // namespace line::web
