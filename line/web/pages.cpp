#include "line/web/pages.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "commands/text.h"
#include "line/db_access.h"
#include "station/version.h"

namespace cli {
namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kJson[] = "application/json";
constexpr char kApi[] = "/api";
// Records on one page of a search.
constexpr int kPageSize = 50;
// Results the Line page lists below the adapters in work.
constexpr int kRecentResults = 20;
// What the yield covers: the last day, hour by hour.
constexpr int kYieldHours = 24;

// How a column goes into JSON.
enum class Kind { text, number, flag };
struct Column {
  const char* key;
  Kind kind = Kind::text;
};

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

// A JSON value as a person reads it; empty for null.
std::string Shown(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return value.dump();
}

std::string Cell(const Json& value) { return "<td>" + HtmlText(Shown(value)) + "</td>"; }

// What a station gives new adapters: a project's version, or an image
// file of its command line (not named in its live state).
std::string Firmware(const Json& station) {
  if (station["project"].is_null()) return "image";
  const Json& version = station["projectVersion"];
  return VersionName(Shown(station["project"]), version.is_number() ? version.get<int>() : 0);
}

// A table whose body has `id`, each row made by `row`.
template <typename RowHtml>
std::string Table(const std::string& id, const std::vector<std::string>& headers, const Json& items,
                  RowHtml row) {
  std::string html = "<table><thead><tr>";
  for (const std::string& header : headers) html += "<th>" + HtmlText(header) + "</th>";
  html += "</tr></thead><tbody id=\"" + id + "\">";
  for (const Json& item : items) html += row(item);
  return html + "</tbody></table>";
}

std::string Frame(const std::string& title, const std::string& body) {
  std::string nav;
  for (const auto& [href, name] : std::vector<std::pair<std::string, std::string>>{
           {"/", "Line"}, {"/yield", "Yield"}, {"/units", "Units"}, {"/projects", "Projects"}}) {
    nav += "<a href=\"" + href + "\"" + (name == title ? " aria-current=\"page\"" : "") + ">" +
           name + "</a>";
  }
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         HtmlText(title) +
         " - SW40913 line</title><link rel=\"stylesheet\" href=\"/style.css\">"
         "<script src=\"/app.js\" defer></script></head><body><nav>" +
         nav + "</nav><main><h1>" + HtmlText(title) + "</h1>" + body + "</main></body></html>";
}

Page HtmlPage(const std::string& title, const std::string& body) {
  return {200, kHtml, Frame(title, body), {}};
}

Page JsonPage(const Json& value) { return {200, kJson, JsonText(value), {}}; }

Page Unavailable(const std::string& problem) {
  return {503, "text/plain; charset=utf-8", "the database: " + problem + "\n", {}};
}

Page BadRequest(const std::string& problem) {
  return {400, "text/plain; charset=utf-8", problem + "\n", {}};
}

// --- Line ---

std::string StationRow(const Json& station) {
  const std::string state = Shown(station["state"]);
  std::string kind = state;
  std::replace(kind.begin(), kind.end(), ' ', '-');
  return "<tr><td>" + HtmlText(Shown(station["station"])) + "</td><td class=\"state " +
         HtmlText(kind) + "\">" + HtmlText(state) + "</td><td>" + HtmlText(Firmware(station)) +
         "</td>" + Cell(station["passed"]) + Cell(station["failed"]) + Cell(station["startedAt"]) +
         Cell(station["heartbeatAt"]) + "</tr>";
}

std::string AdapterRow(const Json& adapter) {
  const Json& percent = adapter["percent"];
  const std::string value = percent.is_number() ? " value=\"" + percent.dump() + "\"" : "";
  return "<tr>" + Cell(adapter["station"]) + Cell(adapter["port"]) + Cell(adapter["usbSerial"]) +
         Cell(adapter["stage"]) + "<td><progress max=\"100\"" + value + "></progress> " +
         (percent.is_number() ? percent.dump() + " %" : "") + "</td></tr>";
}

std::string ResultRow(const Json& record) {
  const bool passed = record["passed"].is_boolean() && record["passed"].get<bool>();
  return std::string("<tr class=\"") + (passed ? "passed" : "failed") + "\">" +
         Cell(record["time"]) + Cell(record["station"]) + Cell(record["port"]) +
         Cell(record["usbSerial"]) + Cell(record["mac"]) + Cell(record["result"]) + "</tr>";
}

Page Line(pg::Connection& db, bool json) {
  const Json line = LineNow(db);
  if (line.is_null()) return Unavailable(db.Problem());
  if (json) return JsonPage(line);
  return HtmlPage("Line",
                  "<div id=\"line\"><h2>Stations</h2>" +
                      Table("stations",
                            {"Station", "State", "New adapters get", "Passed", "Failed", "Started",
                             "Last heard"},
                            line["stations"], StationRow) +
                      "<h2>Adapters in work</h2>" +
                      Table("adapters", {"Station", "Port", "USB serial", "Stage", "Progress"},
                            line["adapters"], AdapterRow) +
                      "<h2>Last results</h2>" +
                      Table("recent", {"Time", "Station", "Port", "USB serial", "MAC", "Result"},
                            line["recent"], ResultRow) +
                      "</div>");
}

// --- Yield ---

struct Bar {
  std::string label;
  long long passed = 0, failed = 0;
};

std::string Coordinate(double value) { return Format("%.1f", value); }

std::string Rect(double x, double y, double width, double height, const char* fill) {
  return "<rect x=\"" + Coordinate(x) + "\" y=\"" + Coordinate(y) + "\" width=\"" +
         Coordinate(width) + "\" height=\"" + Coordinate(height) + "\" fill=\"" + fill + "\"/>";
}

// Passed (green) under failed (red), one bar per label, drawn to scale.
std::string BarChart(const std::string& id, const std::vector<Bar>& bars) {
  constexpr int kWidth = 960, kHeight = 240, kLeft = 40, kBottom = 40, kTop = 10;
  constexpr int kPlot = kHeight - kBottom - kTop;
  long long most = 1;
  for (const Bar& bar : bars) most = std::max(most, bar.passed + bar.failed);
  const double slot = bars.empty() ? 0 : double(kWidth - kLeft) / double(bars.size());
  std::string svg = "<svg id=\"" + id + "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\"><text x=\"0\" y=\"" + std::to_string(kTop + 10) +
                    "\" font-size=\"12\">" + std::to_string(most) + "</text><line x1=\"" +
                    std::to_string(kLeft - 4) + "\" y1=\"" + std::to_string(kTop + kPlot) +
                    "\" x2=\"" + std::to_string(kWidth) + "\" y2=\"" +
                    std::to_string(kTop + kPlot) + "\" stroke=\"#888\"/>";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    const double x = kLeft + slot * double(i) + slot * 0.15, width = slot * 0.7;
    const double passed = double(kPlot) * double(bar.passed) / double(most);
    const double failed = double(kPlot) * double(bar.failed) / double(most);
    const double base = kTop + kPlot;
    const std::string label = HtmlText(bar.label);
    svg += "<g class=\"bar\" data-label=\"" + label + "\" data-passed=\"" +
           std::to_string(bar.passed) + "\" data-failed=\"" + std::to_string(bar.failed) +
           "\"><title>" + label + ": " + std::to_string(bar.passed) + " passed, " +
           std::to_string(bar.failed) + " failed</title>" +
           Rect(x, base - passed, width, passed, "#2e7d32") +
           Rect(x, base - passed - failed, width, failed, "#c62828") + "<text x=\"" +
           Coordinate(x + width / 2) + "\" y=\"" + std::to_string(kHeight - kBottom + 16) +
           "\" font-size=\"11\" text-anchor=\"middle\">" + label + "</text></g>";
  }
  return svg + "</svg>";
}

std::vector<Bar> Bars(const Json& items, const char* labelKey) {
  std::vector<Bar> bars;
  for (const Json& item : items) {
    bars.push_back(
        {Shown(item[labelKey]), item["passed"].get<long long>(), item["failed"].get<long long>()});
  }
  return bars;
}

Page Yield(pg::Connection& db, bool json) {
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
  for (const pg::Result* result : {&hours, &stations, &failures, &median}) {
    if (!result->Ok()) return Unavailable(result->Problem());
  }
  const Json yield = {
      {"hours", Objects(hours, {{"hour"}, {"passed", Kind::number}, {"failed", Kind::number}})},
      {"stations",
       Objects(stations, {{"station"}, {"passed", Kind::number}, {"failed", Kind::number}})},
      {"failures", Objects(failures, {{"result"}, {"units", Kind::number}})},
      {"medianSeconds", Value(median, 0, 0, Kind::number)}};
  if (json) return JsonPage(yield);
  const auto failureRow = [](const Json& failure) {
    return "<tr>" + Cell(failure["result"]) + Cell(failure["units"]) + "</tr>";
  };
  const auto stationRow = [](const Json& station) {
    return "<tr>" + Cell(station["station"]) + Cell(station["passed"]) + Cell(station["failed"]) +
           "</tr>";
  };
  const std::string medianText =
      yield["medianSeconds"].is_null() ? "none yet" : Shown(yield["medianSeconds"]) + " s";
  return HtmlPage(
      "Yield",
      "<p>The last " + std::to_string(kYieldHours) +
          " hours (UTC): <span class=\"passed\">passed</span> against <span "
          "class=\"failed\">failed</span>. Median time per unit: <span id=\"median\">" +
          HtmlText(medianText) + "</span>.</p><h2>Per hour</h2>" +
          BarChart("hours", Bars(yield["hours"], "hour")) + "<h2>Per station</h2>" +
          BarChart("stations", Bars(yield["stations"], "station")) +
          Table("station-yield", {"Station", "Passed", "Failed"}, yield["stations"], stationRow) +
          "<h2>Failures by final text</h2>" +
          Table("failures", {"Result", "Units"}, yield["failures"], failureRow));
}

// --- Units ---

const std::vector<Column> kUnitColumns{{"time"},    {"station"},
                                       {"port"},    {"usbSerial"},
                                       {"project"}, {"projectVersion", Kind::number},
                                       {"image"},   {"imageSha256"},
                                       {"result"},  {"passed", Kind::flag},
                                       {"mac"},     {"seconds", Kind::number},
                                       {"id"}};
const std::vector<std::string> kUnitHeaders{
    "Time",          "Station", "Port",   "USB serial", "Project", "Version",  "Image",
    "Image SHA-256", "Result",  "Passed", "MAC",        "Seconds", "Record id"};

// A time the search may start or end at: a date or a time, nothing else
// (the database reads it).
bool TimeText(const std::string& text) {
  return text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == ' ' ||
                  c == 'Z' || c == '+' || c == '.';
         });
}

std::string Param(const QueryParams& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

Page Units(pg::Connection& db, const QueryParams& query, bool json, bool csv) {
  const std::string key = Param(query, "q"), from = Param(query, "from"), to = Param(query, "to");
  if (!TimeText(from) || !TimeText(to)) return BadRequest("from and to: a date or a time");
  const std::string pageText = Param(query, "page");
  int page = 0;
  if (!pageText.empty()) {
    if (pageText.size() > 6 || !std::all_of(pageText.begin(), pageText.end(),
                                            [](char c) { return c >= '0' && c <= '9'; })) {
      return BadRequest("page: a number");
    }
    page = std::stoi(pageText);
  }
  std::vector<pg::Param> params = UnitKey(key);
  if (key.empty()) params[0] = pg::Param();
  params.push_back(from.empty() ? pg::Param() : from);
  params.push_back(to.empty() ? pg::Param() : to);
  std::string sql =
      "SELECT " + UtcText("time") +
      ", station, port, usb_serial, project, project_version, image, image_sha256, "
      "result, passed, mac, seconds, id FROM unit_record WHERE ($1::text IS NULL OR " +
      kUnitMatch +
      ") AND ($4::timestamptz IS NULL OR time >= $4::timestamptz) AND "
      "($5::timestamptz IS NULL OR time < $5::timestamptz) ORDER BY time DESC, id";
  // One more than a page tells whether there is a next one.
  if (!csv) {
    sql +=
        " LIMIT " + std::to_string(kPageSize + 1) + " OFFSET " + std::to_string(page * kPageSize);
  }
  const pg::Result rows = db.Exec(sql, params);
  if (!rows.Ok()) return Unavailable(rows.Problem());
  Json records = Objects(rows, kUnitColumns);
  if (csv) {
    std::string text;
    for (std::size_t i = 0; i < kUnitColumns.size(); ++i) {
      text += (i ? "," : "") + CsvField(kUnitColumns[i].key);
    }
    text += "\r\n";
    for (const Json& record : records) {
      for (std::size_t i = 0; i < kUnitColumns.size(); ++i) {
        text += (i ? "," : "") + CsvField(Shown(record[kUnitColumns[i].key]));
      }
      text += "\r\n";
    }
    return {200, "text/csv; charset=utf-8", text, "units.csv"};
  }
  const bool more = records.size() > static_cast<std::size_t>(kPageSize);
  if (more) records.erase(records.end() - 1);
  if (json) return JsonPage({{"page", page}, {"more", more}, {"records", records}});
  const std::string search =
      "q=" + UrlEncoded(key) + "&from=" + UrlEncoded(from) + "&to=" + UrlEncoded(to);
  const auto row = [](const Json& record) {
    std::string html = "<tr>";
    for (const Column& column : kUnitColumns) html += Cell(record[column.key]);
    return html + "</tr>";
  };
  std::string pages;
  if (page > 0) {
    pages += "<a href=\"/units?" + HtmlText(search) + "&amp;page=" + std::to_string(page - 1) +
             "\">Newer</a> ";
  }
  if (more) {
    pages += "<a href=\"/units?" + HtmlText(search) + "&amp;page=" + std::to_string(page + 1) +
             "\">Older</a>";
  }
  return HtmlPage(
      "Units",
      "<form method=\"get\" action=\"/units\"><label>MAC, USB serial or record id <input "
      "name=\"q\" value=\"" +
          HtmlText(key) +
          "\"></label> <label>from <input name=\"from\" placeholder=\"2026-12-01\" value=\"" +
          HtmlText(from) + "\"></label> <label>to <input name=\"to\" value=\"" + HtmlText(to) +
          "\"></label> <button>Search</button></form><p><a id=\"csv\" href=\"/units.csv?" +
          HtmlText(search) + "\">CSV of this search</a></p>" +
          Table("units", kUnitHeaders, records, row) + "<p>" + pages + "</p>");
}

// --- Projects ---

Page Projects(pg::Connection& db, bool json) {
  const pg::Result versions =
      db.Exec("SELECT v.project, v.version, v.image_size, v.image_sha256, v.note, v.added_by, " +
              UtcText("v.added_at") + ", a.approved_by, " + UtcText("a.approved_at") +
              ", v.version = current_version(v.project) FROM project_version v LEFT JOIN "
              "version_approval a USING (project, version) ORDER BY 1, 2 DESC");
  const pg::Result releases =
      db.Exec("SELECT project, version, why, released_by, " + UtcText("released_at") +
              " FROM release_event ORDER BY project, id DESC");
  for (const pg::Result* result : {&versions, &releases}) {
    if (!result->Ok()) return Unavailable(result->Problem());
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
  if (json) return JsonPage({{"projects", projects}});
  std::string body;
  for (const Json& project : projects) {
    body += "<h2>" + HtmlText(Shown(project["project"])) + "</h2>" +
            Table("versions",
                  {"Version", "Current", "Size", "Image SHA-256", "Note", "Added by", "Added",
                   "Approved by", "Approved"},
                  project["versions"],
                  [](const Json& v) {
                    return "<tr>" + Cell(v["version"]) + Cell(v["current"]) + Cell(v["imageSize"]) +
                           Cell(v["imageSha256"]) + Cell(v["note"]) + Cell(v["addedBy"]) +
                           Cell(v["addedAt"]) + Cell(v["approvedBy"]) + Cell(v["approvedAt"]) +
                           "</tr>";
                  }) +
            "<h3>Releases</h3>" +
            Table("releases", {"Version", "Why", "Released by", "Released"}, project["releases"],
                  [](const Json& r) {
                    return "<tr>" + Cell(r["version"]) + Cell(r["why"]) + Cell(r["releasedBy"]) +
                           Cell(r["releasedAt"]) + "</tr>";
                  });
  }
  if (projects.empty()) body = "<p>No projects yet.</p>";
  return HtmlPage("Projects", body);
}

}  // namespace

Json LineNow(pg::Connection& db) {
  const pg::Result stations = db.Exec(
      "SELECT station, state, project, project_version, passed, failed, " + UtcText("started_at") +
      ", " + UtcText("heartbeat_at") + " FROM station_live ORDER BY station");
  const pg::Result adapters = db.Exec(
      "SELECT station, port, usb_serial, stage, percent FROM adapter_in_work ORDER BY 1, 2");
  const pg::Result recent = db.Exec("SELECT " + UtcText("time") +
                                    ", station, port, usb_serial, mac, result, passed FROM "
                                    "unit_record ORDER BY time DESC, id LIMIT " +
                                    std::to_string(kRecentResults));
  for (const pg::Result* result : {&stations, &adapters, &recent}) {
    if (!result->Ok()) return nullptr;
  }
  return {{"stations", Objects(stations, {{"station"},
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
                                      {"passed", Kind::flag}})}};
}

Page LinePage(pg::Connection& db, const std::string& path, const QueryParams& query) {
  const bool json = path.starts_with(kApi);
  const std::string page = json ? path.substr(std::string(kApi).size()) : path;
  if (page == "/" || (json && page == "/line")) return Line(db, json);
  if (page == "/yield") return Yield(db, json);
  if (page == "/units") return Units(db, query, json, false);
  if (page == "/units.csv" && !json) return Units(db, query, false, true);
  if (page == "/projects") return Projects(db, json);
  return {404, "text/plain; charset=utf-8", "no such page\n", {}};
}

std::string HtmlText(const std::string& text) {
  std::string html;
  html.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      default:
        html += c;
    }
  }
  return html;
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string field = "\"";
  for (char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  return field + "\"";
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace

QueryParams ParseQuery(const std::string& query) {
  QueryParams params;
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (!pair.empty()) {
      params[UrlDecoded(pair.substr(0, equals))] =
          equals == std::string::npos ? std::string() : UrlDecoded(pair.substr(equals + 1));
    }
    at = end + 1;
  }
  return params;
}

std::string UrlEncoded(const std::string& text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += Format("%%%02X", c);
    }
  }
  return encoded;
}

Page TokenPage() {
  return {401,
          kHtml,
          Frame("Sign in",
                "<form id=\"token-form\"><label>The line's token <input id=\"token\" "
                "type=\"password\" autocomplete=\"current-password\"></label> "
                "<button>Open</button></form>"),
          {}};
}

}  // namespace cli
