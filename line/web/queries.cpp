#include "line/web/queries.h"

#include <algorithm>

#include "line/db_access.h"

namespace cli {
namespace {

// Results the Line page lists below the adapters in work.
constexpr int kRecentResults = 20;

Json Value(const pg::Result& rows, int row, int column, Kind kind) {
  if (rows.IsNull(row, column)) return nullptr;
  switch (kind) {
    case Kind::number:
      return FieldNumber(rows, row, column);
    case Kind::flag:
      return rows.Text(row, column) == "t";
    case Kind::text:
      break;
  }
  return rows.Text(row, column);
}

// The rows as JSON objects, the columns named in order.
Json Objects(const pg::Result& rows, const std::vector<Column>& columns) {
  Json objects = Json::array();
  for (int row = 0; row < rows.Rows(); ++row) {
    Json object = Json::object();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      object[columns[i].key] = Value(rows, row, static_cast<int>(i), columns[i].kind);
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

// Why the first of `results` that failed did; empty when none did.
std::string Problem(std::initializer_list<const pg::Result*> results) {
  for (const pg::Result* result : results) {
    if (!result->Ok()) return result->Problem();
  }
  return {};
}

}  // namespace

const std::vector<Column> kUnitColumns{{"time"},    {"station"},
                                       {"port"},    {"usbSerial"},
                                       {"project"}, {"projectVersion", Kind::number},
                                       {"image"},   {"imageSha256"},
                                       {"result"},  {"passed", Kind::flag},
                                       {"mac"},     {"seconds", Kind::number},
                                       {"id"}};

bool TimeText(const std::string& text) {
  return text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == ' ' ||
                  c == 'Z' || c == '+' || c == '.';
         });
}

std::string Shown(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.dump();
}

Reading ReadLine(pg::Connection& db) {
  const pg::Result stations = db.Exec(
      "SELECT station, state, project, project_version, passed, failed, " + UtcText("started_at") +
      ", " + UtcText("heartbeat_at") + " FROM station_live ORDER BY station");
  const pg::Result adapters = db.Exec(
      "SELECT station, port, usb_serial, stage, percent FROM adapter_in_work ORDER BY 1, 2");
  const pg::Result recent = db.Exec("SELECT " + UtcText("time") +
                                    ", station, port, usb_serial, mac, result, passed FROM "
                                    "unit_record ORDER BY time DESC, id LIMIT " +
                                    std::to_string(kRecentResults));
  if (std::string problem = Problem({&stations, &adapters, &recent}); !problem.empty()) {
    return {nullptr, problem};
  }
  return {{{"stations", Objects(stations, {{"station"},
                                           {"state"},
                                           {"project"},
                                           {"projectVersion", Kind::number},
                                           {"passed", Kind::number},
                                           {"failed", Kind::number},
                                           {"startedAt"},
                                           {"heartbeatAt"}})},
           {"adapters",
            Objects(adapters,
                    {{"station"}, {"port"}, {"usbSerial"}, {"stage"}, {"percent", Kind::number}})},
           {"recent", Objects(recent, {{"time"},
                                       {"station"},
                                       {"port"},
                                       {"usbSerial"},
                                       {"mac"},
                                       {"result"},
                                       {"passed", Kind::flag}})}},
          {}};
}

Reading ReadYield(pg::Connection& db) {
  const std::string since =
      "date_trunc('hour', now()) - interval '" + std::to_string(kYieldHours - 1) + " hours'";
  const pg::Result hours = db.Exec(
      "SELECT to_char(h AT TIME ZONE 'UTC', 'HH24:00'), count(u.passed) FILTER (WHERE u.passed), "
      "count(u.passed) FILTER (WHERE NOT u.passed) FROM generate_series(" +
      since +
      ", date_trunc('hour', now()), interval '1 hour') h LEFT JOIN unit_record u ON u.time >= " +
      since + " AND date_trunc('hour', u.time) = h GROUP BY h ORDER BY h");
  const std::string window = " FROM unit_record WHERE time >= " + since;
  const pg::Result stations =
      db.Exec("SELECT station, count(*) FILTER (WHERE passed), count(*) FILTER (WHERE NOT passed)" +
              window + " GROUP BY 1 ORDER BY 1");
  const pg::Result failures =
      db.Exec("SELECT result, count(*)" + window + " AND NOT passed GROUP BY 1 ORDER BY 2 DESC, 1");
  const pg::Result median = db.Exec(
      "SELECT round(percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)::numeric, 1)" + window);
  if (std::string problem = Problem({&hours, &stations, &failures, &median}); !problem.empty()) {
    return {nullptr, problem};
  }
  return {
      {{"hours", Objects(hours, {{"hour"}, {"passed", Kind::number}, {"failed", Kind::number}})},
       {"stations",
        Objects(stations, {{"station"}, {"passed", Kind::number}, {"failed", Kind::number}})},
       {"failures", Objects(failures, {{"result"}, {"units", Kind::number}})},
       {"medianSeconds", Value(median, 0, 0, Kind::number)}},
      {}};
}

Reading ReadUnits(pg::Connection& db, const UnitSearch& search) {
  std::vector<pg::Param> params = UnitKey(search.key);
  if (search.key.empty()) params[0] = pg::Param();
  params.push_back(search.from.empty() ? pg::Param() : search.from);
  params.push_back(search.to.empty() ? pg::Param() : search.to);
  std::string sql =
      "SELECT " + UtcText("time") +
      ", station, port, usb_serial, project, project_version, image, image_sha256, "
      "result, passed, mac, seconds, id FROM unit_record WHERE ($1::text IS NULL OR " +
      kUnitMatch +
      ") AND ($4::timestamptz IS NULL OR time >= $4::timestamptz) AND "
      "($5::timestamptz IS NULL OR time < $5::timestamptz) ORDER BY time DESC, id";
  // One more than a page tells whether there is a next one.
  if (!search.everything) {
    sql += " LIMIT " + std::to_string(kPageSize + 1) + " OFFSET " +
           std::to_string(search.page * kPageSize);
  }
  const pg::Result rows = db.Exec(sql, params);
  if (!rows.Ok()) return {nullptr, rows.Problem()};
  Json records = Objects(rows, kUnitColumns);
  const bool more = !search.everything && records.size() > static_cast<std::size_t>(kPageSize);
  if (more) records.erase(records.end() - 1);
  return {{{"page", search.page}, {"more", more}, {"records", std::move(records)}}, {}};
}

Reading ReadProjects(pg::Connection& db) {
  const pg::Result versions =
      db.Exec("SELECT v.project, v.version, v.image_size, v.image_sha256, v.note, v.added_by, " +
              UtcText("v.added_at") + ", a.approved_by, " + UtcText("a.approved_at") +
              ", v.version = current_version(v.project) FROM project_version v LEFT JOIN "
              "version_approval a USING (project, version) ORDER BY 1, 2 DESC");
  const pg::Result releases =
      db.Exec("SELECT project, version, why, released_by, " + UtcText("released_at") +
              " FROM release_event ORDER BY project, id DESC");
  if (std::string problem = Problem({&versions, &releases}); !problem.empty()) {
    return {nullptr, problem};
  }
  const Json allVersions = Objects(versions, {{"project"},
                                              {"version", Kind::number},
                                              {"imageSize", Kind::number},
                                              {"imageSha256"},
                                              {"note"},
                                              {"addedBy"},
                                              {"addedAt"},
                                              {"approvedBy"},
                                              {"approvedAt"},
                                              {"current", Kind::flag}});
  const Json allReleases = Objects(
      releases, {{"project"}, {"version", Kind::number}, {"why"}, {"releasedBy"}, {"releasedAt"}});
  Json projects = Json::array();
  for (const Json& version : allVersions) {
    if (projects.empty() || projects.back()["project"] != version["project"]) {
      projects.push_back({{"project", version["project"]},
                          {"versions", Json::array()},
                          {"releases", Json::array()}});
    }
    Json entry = version;
    entry.erase("project");
    projects.back()["versions"].push_back(std::move(entry));
  }
  for (const Json& release : allReleases) {
    for (Json& project : projects) {
      if (project["project"] != release["project"]) continue;
      Json entry = release;
      entry.erase("project");
      project["releases"].push_back(std::move(entry));
    }
  }
  return {{{"projects", std::move(projects)}}, {}};
}

}  // namespace cli
