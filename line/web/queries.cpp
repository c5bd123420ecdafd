#include "line/web/queries.h"

#include <algorithm>
#include <optional>

#include "line/db_access.h"

namespace line::web {
namespace {

// Results the Line page lists below the adapters in work.
constexpr int kRecentResults = 20;

// A value as its column's kind says; none when it is not of that kind.
std::optional<base::Json> Value(const pg::Result& rows, int row, int column, Kind kind) {
  if (rows.IsNull(row, column)) return base::Json(nullptr);
  switch (kind) {
    case Kind::integer:
      if (const auto number = rows.Integer(row, column)) return base::Json(*number);
      return std::nullopt;
    case Kind::decimal:
      if (base::Json number = FieldNumber(rows, row, column); !number.is_null()) return number;
      return std::nullopt;
    case Kind::flag:
      if (const std::string flag = rows.Text(row, column); flag == "t" || flag == "f") {
        return base::Json(flag == "t");
      }
      return std::nullopt;
    case Kind::text:
      break;
  }
  return base::Json(rows.Text(row, column));
}

// Sets `reading`'s `key` to the rows as JSON objects, the columns named in
// order; false, the reading failed, when a value is not of its kind.
bool Put(Reading& reading, const char* key, const pg::Result& rows,
         const std::vector<Column>& columns) {
  base::Json objects = base::Json::array();
  for (int row = 0; row < rows.Rows(); ++row) {
    base::Json object = base::Json::object();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::optional<base::Json> value = Value(rows, row, static_cast<int>(i), columns[i].kind);
      if (!value) {
        reading = {nullptr, pg::UnexpectedValue(columns[i].key)};
        return false;
      }
      object[columns[i].key] = std::move(*value);
    }
    objects.push_back(std::move(object));
  }
  reading.value[key] = std::move(objects);
  return true;
}

// Why the first of `results` that failed did; empty when none did.
std::string Problem(std::initializer_list<const pg::Result*> results) {
  for (const pg::Result* result : results) {
    if (!result->Ok()) return result->Problem();
  }
  return {};
}

// A page's queries see one snapshot and change nothing. Nothing to commit
// either: the transaction rolls back when it ends.
constexpr auto kSnapshot = pg::Transaction::Mode::readOnlySnapshot;

}  // namespace

const std::vector<Column> kUnitColumns{{"time"},    {"station"},
                                       {"port"},    {"usbSerial"},
                                       {"project"}, {"projectVersion", Kind::integer},
                                       {"image"},   {"imageSha256"},
                                       {"result"},  {"passed", Kind::flag},
                                       {"mac"},     {"seconds", Kind::decimal},
                                       {"id"}};

std::string Shown(const base::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.dump();
}

Reading ReadLine(pg::Connection& db) {
  pg::Transaction snapshot(db, kSnapshot);
  const pg::Result stations = snapshot.Exec(
      "SELECT station, state, project, project_version, passed, failed, utc_text(started_at), "
      "utc_text(heartbeat_at), release_refused FROM station_live ORDER BY station");
  const pg::Result adapters = snapshot.Exec(
      "SELECT station, port, usb_serial, stage, percent FROM adapter_in_work ORDER BY 1, 2");
  const pg::Result recent = snapshot.Exec(
      "SELECT utc_text(time), station, port, usb_serial, mac, result, passed FROM unit_record "
      "ORDER BY time DESC, id LIMIT " +
      std::to_string(kRecentResults));
  if (std::string problem = Problem({&snapshot.Begun(), &stations, &adapters, &recent});
      !problem.empty()) {
    return {nullptr, problem};
  }
  Reading line{base::Json::object(), {}};
  // A value refused ends the reading, which then says why.
  Put(line, "stations", stations,
      {{"station"},
       {"state"},
       {"project"},
       {"projectVersion", Kind::integer},
       {"passed", Kind::integer},
       {"failed", Kind::integer},
       {"startedAt"},
       {"heartbeatAt"},
       {"releaseRefused"}}) &&
      Put(line, "adapters", adapters,
          {{"station"}, {"port"}, {"usbSerial"}, {"stage"}, {"percent", Kind::integer}}) &&
      Put(line, "recent", recent,
          {{"time"},
           {"station"},
           {"port"},
           {"usbSerial"},
           {"mac"},
           {"result"},
           {"passed", Kind::flag}});
  return line;
}

Reading ReadYield(pg::Connection& db) {
  const std::string since =
      "date_trunc('hour', now()) - interval '" + std::to_string(kYieldHours - 1) + " hours'";
  pg::Transaction snapshot(db, kSnapshot);
  const pg::Result hours = snapshot.Exec(
      "SELECT to_char(h AT TIME ZONE 'UTC', 'HH24:00'), count(u.passed) FILTER (WHERE u.passed), "
      "count(u.passed) FILTER (WHERE NOT u.passed) FROM generate_series(" +
      since +
      ", date_trunc('hour', now()), interval '1 hour') h LEFT JOIN unit_record u ON u.time >= " +
      since + " AND date_trunc('hour', u.time) = h GROUP BY h ORDER BY h");
  const std::string window = " FROM unit_record WHERE time >= " + since;
  const pg::Result stations = snapshot.Exec(
      "SELECT station, count(*) FILTER (WHERE passed), count(*) FILTER (WHERE NOT passed)" +
      window + " GROUP BY 1 ORDER BY 1");
  const pg::Result failures = snapshot.Exec("SELECT result, count(*)" + window +
                                            " AND NOT passed GROUP BY 1 ORDER BY 2 DESC, 1");
  const pg::Result median = snapshot.Exec(
      "SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)::numeric, 1)" + window);
  if (std::string problem = Problem({&snapshot.Begun(), &hours, &stations, &failures, &median});
      !problem.empty()) {
    return {nullptr, problem};
  }
  const std::optional<base::Json> medianSeconds = Value(median, 0, 0, Kind::decimal);
  if (!medianSeconds) return {nullptr, pg::UnexpectedValue("medianSeconds")};
  Reading yield{base::Json::object(), {}};
  const std::vector<Column> counts{{"passed", Kind::integer}, {"failed", Kind::integer}};
  if (Put(yield, "hours", hours, {{"hour"}, counts[0], counts[1]}) &&
      Put(yield, "stations", stations, {{"station"}, counts[0], counts[1]}) &&
      Put(yield, "failures", failures, {{"result"}, {"units", Kind::integer}})) {
    yield.value["medianSeconds"] = *medianSeconds;
  }
  return yield;
}

namespace {

// The search's values: $1 to $3 the unit's key (UnitKey), $4 and $5 the
// times.
std::vector<pg::Param> SearchParams(const UnitSearch& search) {
  std::vector<pg::Param> params = UnitKey(search.key);
  if (search.key.empty()) params[0] = pg::Param();
  params.push_back(search.from.empty() ? pg::Param() : search.from);
  params.push_back(search.to.empty() ? pg::Param() : search.to);
  return params;
}

const std::string kUnitsFound =
    std::string(
        "SELECT utc_text(time), station, port, usb_serial, project, project_version, image, "
        "image_sha256, result, passed, mac, seconds, id FROM unit_record WHERE ($1::text IS "
        "NULL OR ") +
    kUnitMatch + ")";

// The key a page's records are listed by, newest first.
const std::string kNewest = NewestFirstKey("time");

// A search's bounds on its records, the pages' and the CSV's (a record
// without a time is after none and before every one), on the key so that
// the index bounds the scan.
const std::string kPageTimes = " AND ($4::timestamptz IS NULL OR (time >= $4::timestamptz AND " +
                               kNewest + " >= $4::timestamptz)) AND ($5::timestamptz IS NULL OR " +
                               kNewest + " < $5::timestamptz)";

// The records past the record $6, toward the older ones or the newer
// ones: equal times are told apart by the id, so that no record is
// skipped or shown twice where many share a second.
std::string Past(bool older) {
  const std::string at = "(SELECT " + kNewest + " FROM unit_record WHERE id = $6::uuid)";
  return older ? " AND " + kNewest + " <= " + at + " AND (" + kNewest + " < " + at +
                     " OR id > $6::uuid)"
               : " AND " + kNewest + " >= " + at + " AND (" + kNewest + " > " + at +
                     " OR id < $6::uuid)";
}

// The cursor a download reads its records through.
constexpr char kCursor[] = "unit_records";

}  // namespace

// A page of the search: by its number, or past a record, its records
// read one more than a page to know whether more follow.
Reading ReadUnits(pg::Connection& db, const UnitSearch& search) {
  std::vector<pg::Param> params = SearchParams(search);
  std::string sql = kUnitsFound + kPageTimes;
  const bool past = !search.past.empty();
  if (past) {
    params.push_back(search.past);
    sql += Past(search.older);
  }
  // Toward the newer records the page is read from its oldest, then
  // turned.
  sql += search.older ? " ORDER BY " + kNewest + " DESC, id" : " ORDER BY " + kNewest + ", id DESC";
  sql += " LIMIT " + std::to_string(kPageSize + 1);
  if (!past) sql += " OFFSET " + std::to_string(search.page * kPageSize);
  pg::Transaction snapshot(db, kSnapshot);
  const pg::Result rows = snapshot.Exec(sql, params);
  if (std::string problem = Problem({&snapshot.Begun(), &rows}); !problem.empty()) {
    return {nullptr, problem};
  }
  Reading units{base::Json::object(), {}};
  if (!Put(units, "records", rows, kUnitColumns)) return units;
  base::Json records = std::move(units.value["records"]);
  const bool beyond = records.size() > static_cast<std::size_t>(kPageSize);
  if (beyond) records.erase(records.end() - 1);
  if (!past) {
    return {{{"page", search.page}, {"more", beyond}, {"records", std::move(records)}}, {}};
  }
  if (!search.older) std::reverse(records.begin(), records.end());
  // Whether records follow on the page's other side, past its record on
  // that side.
  bool behind = false;
  if (!records.empty()) {
    params.back() = Shown((search.older ? records.front() : records.back())["id"]);
    const pg::Result other = snapshot.Exec(
        "SELECT EXISTS (" + kUnitsFound + kPageTimes + Past(!search.older) + ")", params);
    if (!other.Ok()) return {nullptr, other.Problem()};
    behind = other.Text(0, 0) == "t";
  }
  return {{{search.older ? "older" : "newer", search.past},
           {"moreNewer", search.older ? behind : beyond},
           {"more", search.older ? beyond : behind},
           {"records", std::move(records)}},
          {}};
}


UnitRecords::UnitRecords(pg::Connection& db, const UnitSearch& search, long long bound)
    : snapshot_(db, kSnapshot), left_(bound) {
  // In the pages' order, which the index gives without a sort: the first
  // batch comes at once however many follow.
  const pg::Result declared =
      snapshot_.Exec("DECLARE " + std::string(kCursor) + " NO SCROLL CURSOR FOR " + kUnitsFound +
                         kPageTimes + " ORDER BY " + kNewest + " DESC, id",
                     SearchParams(search));
  problem_ = Problem({&snapshot_.Begun(), &declared});
}

Reading UnitRecords::Next() {
  if (!problem_.empty()) return {nullptr, problem_};
  if (ended_) return {base::Json::array(), {}};
  // At the bound, one more row says whether the search had more.
  const long long wanted = left_ > 0 ? std::min<long long>(left_, kDownloadBatch) : 1;
  const pg::Result rows = snapshot_.Exec("FETCH " + std::to_string(wanted) + " FROM " +
                                         std::string(kCursor));
  if (!rows.Ok()) return {nullptr, rows.Problem()};
  if (left_ == 0 || rows.Rows() == 0) {
    ended_ = true;
    cut_ = left_ == 0 && rows.Rows() > 0;
    return {base::Json::array(), {}};
  }
  Reading batch{base::Json::object(), {}};
  if (!Put(batch, "records", rows, kUnitColumns)) return batch;
  left_ -= rows.Rows();
  return {std::move(batch.value["records"]), {}};
}

Reading ReadProjects(pg::Connection& db) {
  pg::Transaction snapshot(db, kSnapshot);
  const pg::Result versions = snapshot.Exec(
      "SELECT v.project, v.version, v.image_size, v.image_sha256, v.note, v.added_by, "
      "utc_text(v.added_at), a.approved_by, utc_text(a.approved_at), v.version = "
      "current_version(v.project) FROM project_version v LEFT JOIN version_approval a USING "
      "(project, version) ORDER BY 1, 2 DESC");
  const pg::Result releases = snapshot.Exec(
      "SELECT project, version, why, released_by, utc_text(released_at) FROM release_event "
      "ORDER BY project, id DESC");
  if (std::string problem = Problem({&snapshot.Begun(), &versions, &releases}); !problem.empty()) {
    return {nullptr, problem};
  }
  Reading all{base::Json::object(), {}};
  if (!Put(all, "versions", versions,
           {{"project"},
            {"version", Kind::integer},
            {"imageSize", Kind::integer},
            {"imageSha256"},
            {"note"},
            {"addedBy"},
            {"addedAt"},
            {"approvedBy"},
            {"approvedAt"},
            {"current", Kind::flag}}) ||
      !Put(all, "releases", releases,
           {{"project"}, {"version", Kind::integer}, {"why"}, {"releasedBy"}, {"releasedAt"}})) {
    return all;
  }
  base::Json projects = base::Json::array();
  for (const base::Json& version : all.value["versions"]) {
    if (projects.empty() || projects.back()["project"] != version["project"]) {
      projects.push_back({{"project", version["project"]},
                          {"versions", base::Json::array()},
                          {"releases", base::Json::array()}});
    }
    base::Json entry = version;
    entry.erase("project");
    projects.back()["versions"].push_back(std::move(entry));
  }
  for (const base::Json& release : all.value["releases"]) {
    for (base::Json& project : projects) {
      if (project["project"] != release["project"]) continue;
      base::Json entry = release;
      entry.erase("project");
      project["releases"].push_back(std::move(entry));
    }
  }
  return {{{"projects", std::move(projects)}}, {}};
}

}  // namespace line::web
