#include "line/web/html.h"

#include <algorithm>
#include <vector>

#include "line/web/request_text.h"
#include "line/web/svg.h"
#include "station/version.h"

namespace line::web {
namespace {

Html Cell(const base::Json& value) {
  return Html::Markup("<td>") + Html::Text(Shown(value)) + Html::Markup("</td>");
}

// What a station gives new adapters: a project's version, or an image
// file of its command line (not named in its live state).
// A release it refused, keeping its version, follows.
std::string Firmware(const base::Json& station) {
  if (station["project"].is_null()) return "image";
  const base::Json& version = station["projectVersion"];
  const std::string refused =
      station.contains("releaseRefused") ? Shown(station["releaseRefused"]) : std::string();
  return station::VersionName(Shown(station["project"]),
                              version.is_number() ? version.get<int>() : 0) +
         (refused.empty() ? "" : "; refused " + refused);
}

// A table whose body has `id`, each row made by `row`.
template <typename RowHtml>
Html Table(const std::string& id, const std::vector<std::string>& headers, const base::Json& items,
           RowHtml row) {
  Html html = Html::Markup("<table><thead><tr>");
  for (const std::string& header : headers) {
    html += Html::Markup("<th>") + Html::Text(header) + Html::Markup("</th>");
  }
  html += Html::Markup("</tr></thead><tbody id=\"") + Html::Text(id) + Html::Markup("\">");
  for (const base::Json& item : items) html += row(item);
  return html + Html::Markup("</tbody></table>");
}

// A row of the values of `keys`, each in a cell.
Html Row(const base::Json& item, const std::vector<const char*>& keys) {
  Html html = Html::Markup("<tr>");
  for (const char* key : keys) html += Cell(item[key]);
  return html + Html::Markup("</tr>");
}

// The document around a page's `body`, with the site's navigation.
Html Frame(const std::string& title, const Html& body) {
  Html nav;
  for (const auto& [href, name] : std::vector<std::pair<std::string, std::string>>{
           {"/", "Line"}, {"/yield", "Yield"}, {"/units", "Units"}, {"/projects", "Projects"}}) {
    nav += Html::Markup("<a href=\"") + Html::Text(href) + Html::Markup("\"") +
           (name == title ? Html::Markup(" aria-current=\"page\"") : Html()) + Html::Markup(">") +
           Html::Text(name) + Html::Markup("</a>");
  }
  return Html::Markup("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>") +
         Html::Text(title) +
         Html::Markup(
             " - SW40913 line</title><link rel=\"stylesheet\" href=\"/style.css\">"
             "<script src=\"/app.js\" defer></script></head><body><nav>") +
         nav + Html::Markup("</nav><main><h1>") + Html::Text(title) + Html::Markup("</h1>") + body +
         Html::Markup("</main></body></html>");
}

// --- Line ---

Html StationRow(const base::Json& station) {
  const std::string state = Shown(station["state"]);
  std::string kind = state;
  std::replace(kind.begin(), kind.end(), ' ', '-');
  return Html::Markup("<tr><td>") + Html::Text(Shown(station["station"])) +
         Html::Markup("</td><td class=\"state ") + Html::Text(kind) + Html::Markup("\">") +
         Html::Text(state) + Html::Markup("</td><td>") + Html::Text(Firmware(station)) +
         Html::Markup("</td>") + Cell(station["passed"]) + Cell(station["failed"]) +
         Cell(station["startedAt"]) + Cell(station["heartbeatAt"]) + Html::Markup("</tr>");
}

Html AdapterRow(const base::Json& adapter) {
  const base::Json& percent = adapter["percent"];
  const bool known = percent.is_number();
  return Html::Markup("<tr>") + Cell(adapter["station"]) + Cell(adapter["port"]) +
         Cell(adapter["usbSerial"]) + Cell(adapter["stage"]) +
         Html::Markup("<td><progress max=\"100\"") +
         (known ? Html::Markup(" value=\"") + Html::Text(percent.dump()) + Html::Markup("\"")
                : Html()) +
         Html::Markup("></progress> ") +
         (known ? Html::Text(percent.dump()) + Html::Markup(" %") : Html()) +
         Html::Markup("</td></tr>");
}

Html ResultRow(const base::Json& record) {
  const bool passed = record["passed"].is_boolean() && record["passed"].get<bool>();
  return Html::Markup("<tr class=\"") + (passed ? Html::Markup("passed") : Html::Markup("failed")) +
         Html::Markup("\">") + Cell(record["time"]) + Cell(record["station"]) +
         Cell(record["port"]) + Cell(record["usbSerial"]) + Cell(record["mac"]) +
         Cell(record["result"]) + Html::Markup("</tr>");
}

// --- Yield ---

std::vector<Bar> Bars(const base::Json& items, const char* labelKey) {
  std::vector<Bar> bars;
  for (const base::Json& item : items) {
    bars.push_back(
        {Shown(item[labelKey]), item["passed"].get<long long>(), item["failed"].get<long long>()});
  }
  return bars;
}

}  // namespace

Html Html::Text(std::string_view text) {
  std::string html;
  html.reserve(text.size());
  for (const char c : text) {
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
  return Html(std::move(html));
}

Html LineHtml(const base::Json& line) {
  return Frame("Line",
               Html::Markup("<div id=\"line\"><h2>Stations</h2>") +
                   Table("stations",
                         {"Station", "State", "New adapters get", "Passed", "Failed", "Started",
                          "Last heard"},
                         line["stations"], StationRow) +
                   Html::Markup("<h2>Adapters in work</h2>") +
                   Table("adapters", {"Station", "Port", "USB serial", "Stage", "Progress"},
                         line["adapters"], AdapterRow) +
                   Html::Markup("<h2>Last results</h2>") +
                   Table("recent", {"Time", "Station", "Port", "USB serial", "MAC", "Result"},
                         line["recent"], ResultRow) +
                   Html::Markup("</div>"));
}

Html YieldHtml(const base::Json& yield) {
  const std::string median =
      yield["medianSeconds"].is_null() ? "none yet" : Shown(yield["medianSeconds"]) + " s";
  return Frame(
      "Yield",
      Html::Markup("<p>The last ") + Html::Text(std::to_string(kYieldHours)) +
          Html::Markup(" hours (UTC): <span class=\"passed\">passed</span> against <span "
                       "class=\"failed\">failed</span>. Median time per unit: <span "
                       "id=\"median\">") +
          Html::Text(median) + Html::Markup("</span>.</p><h2>Per hour</h2>") +
          BarChart("hours", Bars(yield["hours"], "hour")) + Html::Markup("<h2>Per station</h2>") +
          BarChart("stations", Bars(yield["stations"], "station")) +
          Table("station-yield", {"Station", "Passed", "Failed"}, yield["stations"],
                [](const base::Json& station) {
                  return Row(station, {"station", "passed", "failed"});
                }) +
          Html::Markup("<h2>Failures by final text</h2>") +
          Table("failures", {"Result", "Units"}, yield["failures"], [](const base::Json& failure) {
            return Row(failure, {"result", "units"});
          }));
}

Html UnitsHtml(const UnitSearch& search, const base::Json& units) {
  static const std::vector<std::string> kHeaders{
      "Time",          "Station", "Port",   "USB serial", "Project", "Version",  "Image",
      "Image SHA-256", "Result",  "Passed", "MAC",        "Seconds", "Record id"};
  const std::string query = "q=" + UrlEncoded(search.key) + "&from=" + UrlEncoded(search.from) +
                            "&to=" + UrlEncoded(search.to);
  // A page of the search past one of the records shown; none: its first.
  const auto pageLink = [&query](Html::Literal toward, const base::Json& record, Html name) {
    Html href = Html::Text(query);
    if (!record.is_null()) {
      href += Html::Markup("&amp;") + Html::Markup(toward) + Html::Markup("=") +
              Html::Text(UrlEncoded(Shown(record["id"])));
    }
    return Html::Markup("<a href=\"/units?") + href + Html::Markup("\">") + name +
           Html::Markup("</a>");
  };
  const base::Json& records = units["records"];
  const bool past = !search.past.empty();
  Html pages;
  if (records.empty()) {
    // Past the end (an old page number, or a record not of this search).
    if (past || search.page > 0) pages += pageLink("older", nullptr, Html::Markup("Newest"));
  } else {
    if (past ? units["moreNewer"].get<bool>() : search.page > 0) {
      pages += pageLink("newer", records.front(), Html::Markup("Newer")) + Html::Markup(" ");
    }
    if (units["more"].get<bool>()) {
      pages += pageLink("older", records.back(), Html::Markup("Older"));
    }
  }
  std::vector<const char*> keys;
  for (const Column& column : kUnitColumns) keys.push_back(column.key);
  return Frame(
      "Units",
      Html::Markup("<form method=\"get\" action=\"/units\"><label>MAC, USB serial or record id "
                   "<input name=\"q\" value=\"") +
          Html::Text(search.key) +
          Html::Markup("\"></label> <label>from <input name=\"from\" placeholder=\"2026-12-01\" "
                       "value=\"") +
          Html::Text(search.from) +
          Html::Markup("\"></label> <label>to <input name=\"to\" value=\"") +
          Html::Text(search.to) +
          Html::Markup("\"></label> <button>Search</button></form><p><a id=\"csv\" "
                       "href=\"/units.csv?") +
          Html::Text(query) + Html::Markup("\">CSV of this search</a></p>") +
          Table("units", kHeaders, records,
                [&keys](const base::Json& record) { return Row(record, keys); }) +
          Html::Markup("<p>") + pages + Html::Markup("</p>"));
}

Html ProjectsHtml(const base::Json& projects) {
  Html body;
  for (const base::Json& project : projects["projects"]) {
    body += Html::Markup("<h2>") + Html::Text(Shown(project["project"])) + Html::Markup("</h2>") +
            Table("versions",
                  {"Version", "Current", "Size", "Image SHA-256", "Note", "Added by", "Added",
                   "Approved by", "Approved"},
                  project["versions"],
                  [](const base::Json& version) {
                    return Row(version, {"version", "current", "imageSize", "imageSha256", "note",
                                         "addedBy", "addedAt", "approvedBy", "approvedAt"});
                  }) +
            Html::Markup("<h3>Releases</h3>") +
            Table("releases", {"Version", "Why", "Released by", "Released"}, project["releases"],
                  [](const base::Json& release) {
                    return Row(release, {"version", "why", "releasedBy", "releasedAt"});
                  });
  }
  if (projects["projects"].empty()) body = Html::Markup("<p>No projects yet.</p>");
  return Frame("Projects", body);
}

Html TokenHtml() {
  return Frame("Sign in", Html::Markup("<form id=\"token-form\"><label>The line's token <input "
                                       "id=\"token\" type=\"password\" "
                                       "autocomplete=\"current-password\"></label> "
                                       "<button>Open</button></form>"));
}

}  // namespace line::web
