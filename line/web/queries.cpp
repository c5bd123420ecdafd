#include "line/web/queries.h"

#include <algorithm>

#include "line/db_access.h"
#include "line/web/request_text.h"

namespace line::web {
namespace {

// A page's queries see one snapshot and change nothing. Nothing to commit
// either: the transaction rolls back when it ends.
constexpr auto kSnapshot = pg::Transaction::Mode::readOnlySnapshot;

// The line's first $1 stations, its first $1 adapters in work, the last
// $1 results, and how many stations and adapters there are in all.
constexpr char kLineStations[] = R"sql(
SELECT station, state, project, project_version, passed, failed,
       utc_text(started_at) AS started_utc,
       utc_text(heartbeat_at) AS heartbeat_utc,
       release_refused
FROM station_live ORDER BY station LIMIT $1)sql";
constexpr char kLineAdapters[] = R"sql(
SELECT station, port, usb_serial, stage, percent FROM adapter_in_work
ORDER BY station, port LIMIT $1)sql";
constexpr char kLineRecent[] = R"sql(
SELECT utc_text(time) AS time_utc,
       station, port, usb_serial, mac, result, passed
FROM unit_record ORDER BY time DESC, id LIMIT $1)sql";
constexpr char kLineCounts[] = R"sql(
SELECT (SELECT count(*) FROM station_state) AS stations,
       (SELECT count(*) FROM adapter_in_work) AS adapters)sql";

// The yield of the last $1 hours, this one included.
constexpr char kYieldHourly[] = R"sql(
SELECT to_char(h AT TIME ZONE 'UTC', 'HH24:00') AS hour,
       count(u.passed) FILTER (WHERE u.passed) AS passed,
       count(u.passed) FILTER (WHERE NOT u.passed) AS failed
FROM generate_series(date_trunc('hour', now()) - make_interval(hours => $1::integer - 1),
                     date_trunc('hour', now()), interval '1 hour') h
LEFT JOIN unit_record u
  ON u.time >= date_trunc('hour', now()) - make_interval(hours => $1::integer - 1)
 AND date_trunc('hour', u.time) = h
GROUP BY h ORDER BY h)sql";
constexpr char kYieldStations[] = R"sql(
SELECT station, count(*) FILTER (WHERE passed) AS passed,
       count(*) FILTER (WHERE NOT passed) AS failed
FROM unit_record
WHERE time >= date_trunc('hour', now()) - make_interval(hours => $1::integer - 1)
GROUP BY station ORDER BY station LIMIT $2)sql";
constexpr char kYieldFailures[] = R"sql(
SELECT result, count(*) AS units
FROM unit_record
WHERE time >= date_trunc('hour', now()) - make_interval(hours => $1::integer - 1) AND NOT passed
GROUP BY result ORDER BY units DESC, result LIMIT $2)sql";
// The median, and how many stations and failures' texts there are.
constexpr char kYieldMedian[] = R"sql(
SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)::numeric, 1) AS median_seconds,
       count(DISTINCT station) AS stations,
       count(DISTINCT result) FILTER (WHERE NOT passed) AS failures
FROM unit_record
WHERE time >= date_trunc('hour', now()) - make_interval(hours => $1::integer - 1))sql";

// A search's records, newest first: $1 to $3 the unit's key (UnitKey; $1
// NULL for any unit), $4 and $5 the times (a record without a time is
// after none and before every one), $6 the record they start past (NULL:
// from the newest), then $7 records at most (NULL: all) after $8. The
// page index is on coalesce(time, 'infinity'), which every bound names in
// the same words so that the index bounds the scan; equal times are told
// apart by the id, so that no record is skipped or shown twice where many
// share a second.
constexpr char kOlderUnits[] = R"sql(
SELECT utc_text(time) AS time_utc,
       station, port, usb_serial, project, project_version, image, image_sha256,
       result, passed, mac, seconds, id
FROM unit_record
WHERE ($1::text IS NULL OR usb_serial = $1 OR mac = $2 OR id = $3::uuid)
  AND ($4::timestamptz IS NULL OR (time >= $4::timestamptz
       AND coalesce(time, 'infinity'::timestamptz) >= $4::timestamptz))
  AND ($5::timestamptz IS NULL OR coalesce(time, 'infinity'::timestamptz) < $5::timestamptz)
  AND ($6::uuid IS NULL
       OR (coalesce(time, 'infinity'::timestamptz)
             <= (SELECT coalesce(time, 'infinity'::timestamptz)
                 FROM unit_record WHERE id = $6::uuid)
           AND (coalesce(time, 'infinity'::timestamptz)
                  < (SELECT coalesce(time, 'infinity'::timestamptz)
                     FROM unit_record WHERE id = $6::uuid)
                OR id > $6::uuid)))
ORDER BY coalesce(time, 'infinity'::timestamptz) DESC, id
LIMIT $7 OFFSET $8)sql";
// The same search's records newer than the record $6, oldest first, $7 at
// most.
constexpr char kNewerUnits[] = R"sql(
SELECT utc_text(time) AS time_utc,
       station, port, usb_serial, project, project_version, image, image_sha256,
       result, passed, mac, seconds, id
FROM unit_record
WHERE ($1::text IS NULL OR usb_serial = $1 OR mac = $2 OR id = $3::uuid)
  AND ($4::timestamptz IS NULL OR (time >= $4::timestamptz
       AND coalesce(time, 'infinity'::timestamptz) >= $4::timestamptz))
  AND ($5::timestamptz IS NULL OR coalesce(time, 'infinity'::timestamptz) < $5::timestamptz)
  AND coalesce(time, 'infinity'::timestamptz)
        >= (SELECT coalesce(time, 'infinity'::timestamptz) FROM unit_record WHERE id = $6::uuid)
  AND (coalesce(time, 'infinity'::timestamptz)
         > (SELECT coalesce(time, 'infinity'::timestamptz) FROM unit_record WHERE id = $6::uuid)
       OR id < $6::uuid)
ORDER BY coalesce(time, 'infinity'::timestamptz), id DESC
LIMIT $7)sql";

// Every version (its approvers, the first approval's time) and every
// release of every project.
constexpr char kProjectVersions[] = R"sql(
SELECT v.project, v.version, v.image_size, v.image_sha256, v.note, v.added_by,
       utc_text(v.added_at) AS added_utc,
       (SELECT string_agg(a.approved_by, ', ' ORDER BY a.approved_at, a.approved_by)
        FROM version_approval a WHERE a.project = v.project AND a.version = v.version)
         AS approved_by,
       (SELECT utc_text(min(a.approved_at)) FROM version_approval a
        WHERE a.project = v.project AND a.version = v.version) AS approved_utc,
       v.version = current_version(v.project) AS current
FROM project_version v
ORDER BY v.project, v.version DESC)sql";
constexpr char kProjectReleases[] = R"sql(
SELECT project, version, why, released_by,
       utc_text(released_at) AS released_utc
FROM release_event ORDER BY project, id DESC)sql";

// Each text of `rows` cut to kTextBound characters.
template <typename Row>
void ClipTexts(std::vector<Row>& rows, const std::vector<Column<Row>>& columns) {
  for (Row& row : rows) {
    for (const Column<Row>& column : columns) {
      if (const auto* text = std::get_if<TextValue Row::*>(&column.member); text && row.**text) {
        *(row.**text) = ClippedText(std::move(*(row.**text)), kTextBound);
      }
    }
  }
}

// The rows of `result`, their texts cut.
template <typename Row>
base::Result<std::vector<Row>> ClippedRows(const pg::Result& result,
                                           const std::vector<Column<Row>>& columns) {
  auto rows = ReadRows<Row>(result, columns);
  if (rows) ClipTexts(*rows, columns);
  return rows;
}

// The cursor a download reads its records through.
constexpr char kCursor[] = "unit_records";

// The first of `results` that failed, as the error; none when none did.
std::optional<base::Error> FirstFailure(std::initializer_list<const pg::Result*> results) {
  for (const pg::Result* result : results) {
    if (!result->Ok()) return ResultError(*result);
  }
  return std::nullopt;
}

// The search's values: $1 to $5 as the units' statements take them, then
// the record past which they start (or NULL).
std::vector<pg::Param> SearchParams(const UnitSearch& search, const std::string& past) {
  std::vector<pg::Param> params = UnitKey(search.key);
  if (search.key.empty()) params[0] = pg::Param();
  params.push_back(search.from.empty() ? pg::Param() : search.from);
  params.push_back(search.to.empty() ? pg::Param() : search.to);
  params.push_back(past.empty() ? pg::Param() : past);
  return params;
}

// Up to `limit` records of the search past the record `past` toward the
// older ones (after `offset` more) or the newer ones.
pg::Result UnitsPast(pg::Transaction& snapshot, const UnitSearch& search, const std::string& past,
                     bool older, int limit, int offset = 0) {
  std::vector<pg::Param> params = SearchParams(search, past);
  params.push_back(std::to_string(limit));
  if (!older) return snapshot.Exec(kNewerUnits, params);
  params.push_back(std::to_string(offset));
  return snapshot.Exec(kOlderUnits, params);
}

}  // namespace

const std::vector<Column<StationNow>> kStationNowColumns{
    {"station", &StationNow::station, "station"},
    {"state", &StationNow::state, "state"},
    {"project", &StationNow::project, "project"},
    {"project_version", &StationNow::projectVersion, "projectVersion"},
    {"passed", &StationNow::passed, "passed"},
    {"failed", &StationNow::failed, "failed"},
    {"started_utc", &StationNow::startedAt, "startedAt"},
    {"heartbeat_utc", &StationNow::heartbeatAt, "heartbeatAt"},
    {"release_refused", &StationNow::releaseRefused, "releaseRefused"}};

const std::vector<Column<AdapterInWork>> kAdapterInWorkColumns{
    {"station", &AdapterInWork::station, "station"},
    {"port", &AdapterInWork::port, "port"},
    {"usb_serial", &AdapterInWork::usbSerial, "usbSerial"},
    {"stage", &AdapterInWork::stage, "stage"},
    {"percent", &AdapterInWork::percent, "percent"}};

const std::vector<Column<RecentResult>> kRecentResultColumns{
    {"time_utc", &RecentResult::time, "time"},
    {"station", &RecentResult::station, "station"},
    {"port", &RecentResult::port, "port"},
    {"usb_serial", &RecentResult::usbSerial, "usbSerial"},
    {"mac", &RecentResult::mac, "mac"},
    {"result", &RecentResult::result, "result"},
    {"passed", &RecentResult::passed, "passed"}};

const std::vector<Column<YieldCount>> kHourColumns{{"hour", &YieldCount::label, "hour"},
                                                   {"passed", &YieldCount::passed, "passed"},
                                                   {"failed", &YieldCount::failed, "failed"}};
const std::vector<Column<YieldCount>> kStationYieldColumns{
    {"station", &YieldCount::label, "station"},
    {"passed", &YieldCount::passed, "passed"},
    {"failed", &YieldCount::failed, "failed"}};

const std::vector<Column<FailureCount>> kFailureColumns{{"result", &FailureCount::result, "result"},
                                                        {"units", &FailureCount::units, "units"}};

const std::vector<Column<UnitRecord>> kUnitColumns{
    {"time_utc", &UnitRecord::time, "time"},
    {"station", &UnitRecord::station, "station"},
    {"port", &UnitRecord::port, "port"},
    {"usb_serial", &UnitRecord::usbSerial, "usbSerial"},
    {"project", &UnitRecord::project, "project"},
    {"project_version", &UnitRecord::projectVersion, "projectVersion"},
    {"image", &UnitRecord::image, "image"},
    {"image_sha256", &UnitRecord::imageSha256, "imageSha256"},
    {"result", &UnitRecord::result, "result"},
    {"passed", &UnitRecord::passed, "passed"},
    {"mac", &UnitRecord::mac, "mac"},
    {"seconds", &UnitRecord::seconds, "seconds"},
    {"id", &UnitRecord::id, "id"}};

const std::vector<Column<VersionRow>> kVersionColumns{
    {"project", &VersionRow::project, "project"},
    {"version", &VersionRow::version, "version"},
    {"image_size", &VersionRow::imageSize, "imageSize"},
    {"image_sha256", &VersionRow::imageSha256, "imageSha256"},
    {"note", &VersionRow::note, "note"},
    {"added_by", &VersionRow::addedBy, "addedBy"},
    {"added_utc", &VersionRow::addedAt, "addedAt"},
    {"approved_by", &VersionRow::approvedBy, "approvedBy"},
    {"approved_utc", &VersionRow::approvedAt, "approvedAt"},
    {"current", &VersionRow::current, "current"}};

const std::vector<Column<ReleaseRow>> kReleaseColumns{
    {"project", &ReleaseRow::project, "project"},
    {"version", &ReleaseRow::version, "version"},
    {"why", &ReleaseRow::why, "why"},
    {"released_by", &ReleaseRow::releasedBy, "releasedBy"},
    {"released_utc", &ReleaseRow::releasedAt, "releasedAt"}};

base::Result<LineNow> ReadLine(pg::Connection& db) {
  const auto read = InOneSnapshot(db, {{kLineStations, {std::to_string(kStationBound)}},
                                       {kLineAdapters, {std::to_string(kLineAdapterBound)}},
                                       {kLineRecent, {std::to_string(kRecentResults)}},
                                       {kLineCounts}});
  if (!read) return read.error();
  auto stationRows = ClippedRows<StationNow>((*read)[0], kStationNowColumns);
  if (!stationRows) return stationRows.error();
  auto adapterRows = ClippedRows<AdapterInWork>((*read)[1], kAdapterInWorkColumns);
  if (!adapterRows) return adapterRows.error();
  auto recentRows = ClippedRows<RecentResult>((*read)[2], kRecentResultColumns);
  if (!recentRows) return recentRows.error();
  struct Counts {
    long long stations = 0, adapters = 0;
  };
  static const std::vector<Column<Counts>> kCountColumns{{"stations", &Counts::stations},
                                                         {"adapters", &Counts::adapters}};
  const auto counts = ReadRows<Counts>((*read)[3], kCountColumns);
  if (!counts) return counts.error();
  const Counts all = counts->empty() ? Counts{} : counts->front();
  LineNow line{std::move(*stationRows), std::move(*adapterRows), std::move(*recentRows), 0, 0};
  line.moreStations = std::max(0LL, all.stations - static_cast<long long>(line.stations.size()));
  line.moreAdapters = std::max(0LL, all.adapters - static_cast<long long>(line.adapters.size()));
  return line;
}

base::Result<Yield> ReadYield(pg::Connection& db) {
  const std::vector<pg::Param> hours{std::to_string(kYieldHours)};
  const auto read =
      InOneSnapshot(db, {{kYieldHourly, hours},
                         {kYieldStations, {hours[0], std::to_string(kStationBound)}},
                         {kYieldFailures, {hours[0], std::to_string(kFailureTextBound)}},
                         {kYieldMedian, hours}});
  if (!read) return read.error();
  auto hourRows = ReadRows<YieldCount>((*read)[0], kHourColumns);
  if (!hourRows) return hourRows.error();
  auto stationRows = ClippedRows<YieldCount>((*read)[1], kStationYieldColumns);
  if (!stationRows) return stationRows.error();
  auto failureRows = ClippedRows<FailureCount>((*read)[2], kFailureColumns);
  if (!failureRows) return failureRows.error();
  struct Day {
    std::optional<Decimal> medianSeconds;
    long long stations = 0, failures = 0;
  };
  static const std::vector<Column<Day>> kDayColumns{{"median_seconds", &Day::medianSeconds},
                                                    {"stations", &Day::stations},
                                                    {"failures", &Day::failures}};
  const auto dayRows = ReadRows<Day>((*read)[3], kDayColumns);
  if (!dayRows) return dayRows.error();
  const Day day = dayRows->empty() ? Day{} : dayRows->front();
  Yield yield{std::move(*hourRows),
              std::move(*stationRows),
              std::move(*failureRows),
              day.medianSeconds,
              0,
              0};
  yield.moreStations = std::max(0LL, day.stations - static_cast<long long>(yield.stations.size()));
  yield.moreFailures = std::max(0LL, day.failures - static_cast<long long>(yield.failures.size()));
  return yield;
}

// A page by its number, or past a record: its records read one more than
// a page to know whether more follow, and past a record, whether records
// follow on its other side too.
base::Result<UnitsPage> ReadUnits(pg::Connection& db, const UnitSearch& search) {
  const bool past = !search.past.empty();
  pg::Transaction snapshot(db, kSnapshot);
  const pg::Result found = UnitsPast(snapshot, search, search.past, search.older, kPageSize + 1,
                                     past ? 0 : search.page * kPageSize);
  if (auto failed = FirstFailure({&snapshot.Begun(), &found})) return *failed;
  auto records = ReadRows<UnitRecord>(found, kUnitColumns);
  if (!records) return records.error();
  UnitsPage page{std::move(*records), false, false};
  const bool beyond = page.records.size() > static_cast<std::size_t>(kPageSize);
  if (beyond) page.records.pop_back();
  if (!past) {
    page.more = beyond;
    return page;
  }
  // Toward the newer records the page was read from its oldest.
  if (!search.older) std::reverse(page.records.begin(), page.records.end());
  bool behind = false;
  if (!page.records.empty()) {
    const UnitRecord& edge = search.older ? page.records.front() : page.records.back();
    const pg::Result other = UnitsPast(snapshot, search, Shown(edge.id), !search.older, 1);
    if (!other.Ok()) return ResultError(other);
    behind = other.Rows() > 0;
  }
  page.more = search.older ? beyond : behind;
  page.moreNewer = search.older ? behind : beyond;
  return page;
}

UnitRecords::UnitRecords(pg::Connection& db, const UnitSearch& search, long long bound)
    : snapshot_(db, kSnapshot), left_(bound) {
  // In the pages' order, which the index gives without a sort: the first
  // batch comes at once however many follow. No bound in the statement
  // ($7 NULL), none skipped ($8 0).
  std::vector<pg::Param> params = SearchParams(search, {});
  params.push_back(pg::Param());
  params.push_back("0");
  const pg::Result declared = snapshot_.Exec(
      "DECLARE " + std::string(kCursor) + " NO SCROLL CURSOR FOR " + kOlderUnits, params);
  refused_ = FirstFailure({&snapshot_.Begun(), &declared});
}

base::Result<std::vector<UnitRecord>> UnitRecords::Next() {
  if (refused_) return *refused_;
  if (ended_) return std::vector<UnitRecord>();
  // At the bound, one more row says whether the search had more.
  const long long wanted = left_ > 0 ? std::min<long long>(left_, kDownloadBatch) : 1;
  const pg::Result rows =
      snapshot_.Exec("FETCH " + std::to_string(wanted) + " FROM " + std::string(kCursor));
  if (!rows.Ok()) return ResultError(rows);
  if (left_ == 0 || rows.Rows() == 0) {
    ended_ = true;
    cut_ = left_ == 0 && rows.Rows() > 0;
    return std::vector<UnitRecord>();
  }
  auto batch = ReadRows<UnitRecord>(rows, kUnitColumns);
  if (batch) left_ -= rows.Rows();
  return batch;
}

base::Result<std::vector<ProjectHistory>> ReadProjects(pg::Connection& db) {
  const auto read = InOneSnapshot(db, {{kProjectVersions}, {kProjectReleases}});
  if (!read) return read.error();
  auto versionRows = ReadRows<VersionRow>((*read)[0], kVersionColumns);
  if (!versionRows) return versionRows.error();
  auto releaseRows = ReadRows<ReleaseRow>((*read)[1], kReleaseColumns);
  if (!releaseRows) return releaseRows.error();
  // The versions come by project: each project is where its first one is.
  std::vector<ProjectHistory> projects;
  for (VersionRow& version : *versionRows) {
    if (projects.empty() || projects.back().project != version.project) {
      projects.push_back({version.project, {}, {}});
    }
    projects.back().versions.push_back(std::move(version));
  }
  for (const ReleaseRow& release : *releaseRows) {
    for (ProjectHistory& project : projects) {
      if (project.project == release.project) project.releases.push_back(release);
    }
  }
  return projects;
}

}  // namespace line::web
