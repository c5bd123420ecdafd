#include "line/web/html.h"

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "line/web/request_text.h"
#include "line/web/svg.h"
#include "station/version.h"

namespace line::web {
namespace {

// A cell of a value, as Shown writes it.
template <typename Value>
Html Cell(const Value& value) {
  return Html::Markup("<td>") + Html::Text(Shown(value)) + Html::Markup("</td>");
}

// What a station gives new adapters: a project's version, or an image
// file of its command line (not named in its live state).
// A release it refused, keeping its version, follows.
std::string Firmware(const StationNow& station) {
  if (!station.project) return "image";
  const std::string refused = Shown(station.releaseRefused);
  return station::VersionName(*station.project,
                              static_cast<int>(station.projectVersion.value_or(0))) +
         (refused.empty() ? "" : "; refused " + refused);
}

// A table whose body has `id`, each row made by `row`.
template <typename Item, typename RowHtml>
Html Table(const std::string& id, const std::vector<std::string>& headers,
           const std::vector<Item>& items, RowHtml row) {
  Html html = Html::Markup("<table><thead><tr>");
  for (const std::string& header : headers) {
    html += Html::Markup("<th>") + Html::Text(header) + Html::Markup("</th>");
  }
  html += Html::Markup("</tr></thead><tbody id=\"") + Html::Text(id) + Html::Markup("\">");
  for (const Item& item : items) html += row(item);
  return html + Html::Markup("</tbody></table>");
}

// After the table whose body is `id`, when it leaves `more` rows out.
Html MoreNote(const std::string& id, long long more) {
  if (more <= 0) return {};
  return Html::Markup("<p class=\"more\" id=\"") + Html::Text(id) + Html::Markup("-more\">and ") +
         Html::Text(std::to_string(more)) + Html::Markup(" more not shown</p>");
}

// A row of the values of `columns`, each in a cell.
template <typename Item>
Html Row(const Item& item, std::span<const Column<Item>> columns) {
  Html html = Html::Markup("<tr>");
  for (const Column<Item>& column : columns) {
    html += std::visit([&item](auto member) { return Cell(item.*member); }, column.member);
  }
  return html + Html::Markup("</tr>");
}

// The document around a page's `body`, with the site's navigation.
Html Frame(const std::string& title, const Html& body) {
  // The title also picks the current link: it is compared with the navigation's names, so "Units"
  // marks the Units link, while "Sign in" matches none and marks nothing.
  Html nav;
  for (const auto& [href, name] : std::vector<std::pair<std::string, std::string>>{
           {"/", "Line"}, {"/yield", "Yield"}, {"/units", "Units"}, {"/projects", "Projects"}}) {
    nav += Html::Markup("<a href=\"") + Html::Text(href) + Html::Markup("\"") +
           (name == title ? Html::Markup(" aria-current=\"page\"") : Html()) + Html::Markup(">") +
           Html::Text(name) + Html::Markup("</a>");
  }
  // `body` goes in as it stands because it is already Html. The title is plain text and is escaped
  // at both places.
  return Html::Markup("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>") +
         Html::Text(title) +
         Html::Markup(
             " - SW40913 line</title><link rel=\"stylesheet\" href=\"/style.css\">"
             "<script src=\"/app.js\" defer></script></head><body><nav>") +
         nav + Html::Markup("</nav><main><h1>") + Html::Text(title) + Html::Markup("</h1>") + body +
         Html::Markup("</main></body></html>");
}

// --- Line ---

Html StationRow(const StationNow& station) {
  const std::string state = Shown(station.state);
  std::string kind = state;
  std::replace(kind.begin(), kind.end(), ' ', '-');
  return Html::Markup("<tr><td>") + Html::Text(Shown(station.station)) +
         Html::Markup("</td><td class=\"state ") + Html::Text(kind) + Html::Markup("\">") +
         Html::Text(state) + Html::Markup("</td><td>") + Html::Text(Firmware(station)) +
         Html::Markup("</td>") + Cell(station.passed) + Cell(station.failed) +
         Cell(station.startedAt) + Cell(station.heartbeatAt) + Html::Markup("</tr>");
}

Html AdapterRow(const AdapterInWork& adapter) {
  const std::string percent = Shown(adapter.percent);
  const bool known = adapter.percent.has_value();
  return Html::Markup("<tr>") + Cell(adapter.station) + Cell(adapter.port) +
         Cell(adapter.usbSerial) + Cell(adapter.stage) + Html::Markup("<td><progress max=\"100\"") +
         (known ? Html::Markup(" value=\"") + Html::Text(percent) + Html::Markup("\"") : Html()) +
         Html::Markup("></progress> ") +
         (known ? Html::Text(percent) + Html::Markup(" %") : Html()) + Html::Markup("</td></tr>");
}

Html ResultRow(const RecentResult& record) {
  const bool passed = record.passed.value_or(false);
  return Html::Markup("<tr class=\"") + (passed ? Html::Markup("passed") : Html::Markup("failed")) +
         Html::Markup("\">") + Cell(record.time) + Cell(record.station) + Cell(record.port) +
         Cell(record.usbSerial) + Cell(record.mac) + Cell(record.result) + Html::Markup("</tr>");
}

// --- Yield ---

std::vector<Bar> Bars(const std::vector<YieldCount>& counts) {
  std::vector<Bar> bars;
  for (const YieldCount& count : counts) {
    bars.push_back({Shown(count.label), count.passed.value_or(0), count.failed.value_or(0)});
  }
  return bars;
}

// --- Projects ---

Html VersionHtmlRow(const VersionRow& version) {
  return Html::Markup("<tr>") + Cell(version.version) + Cell(version.current) +
         Cell(version.imageSize) + Cell(version.imageSha256) + Cell(version.note) +
         Cell(version.addedBy) + Cell(version.addedAt) + Cell(version.approvedBy) +
         Cell(version.approvedAt) + Html::Markup("</tr>");
}

}  // namespace

// Works byte by byte, which is right for UTF-8 too: the five characters are ASCII and do not occur
// inside a longer sequence. Give it raw text once only: a second pass would turn the & of an
// entity into an entity again.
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

Html LineHtml(const LineNow& line) {
  return Frame(
      "Line",
      Html::Markup("<div id=\"line\"><h2>Stations</h2>") +
          Table(
              "stations",
              {"Station", "State", "New adapters get", "Passed", "Failed", "Started", "Last heard"},
              line.stations, StationRow) +
          MoreNote("stations", line.moreStations) + Html::Markup("<h2>Adapters in work</h2>") +
          Table("adapters", {"Station", "Port", "USB serial", "Stage", "Progress"}, line.adapters,
                AdapterRow) +
          MoreNote("adapters", line.moreAdapters) + Html::Markup("<h2>Last results</h2>") +
          Table("recent", {"Time", "Station", "Port", "USB serial", "MAC", "Result"}, line.recent,
                ResultRow) +
          Html::Markup("</div>"));
}

Html YieldHtml(const Yield& yield) {
  const std::string median = yield.medianSeconds ? Shown(yield.medianSeconds) + " s" : "none yet";
  return Frame("Yield",
               Html::Markup("<p>The last ") + Html::Text(std::to_string(kYieldHours)) +
                   Html::Markup(" hours (UTC): <span class=\"passed\">passed</span> against <span "
                                "class=\"failed\">failed</span>. Median time per unit: <span "
                                "id=\"median\">") +
                   Html::Text(median) + Html::Markup("</span>.</p><h2>Per hour</h2>") +
                   BarChart("hours", Bars(yield.hours)) + Html::Markup("<h2>Per station</h2>") +
                   BarChart("stations", Bars(yield.stations)) +
                   Table("station-yield", {"Station", "Passed", "Failed"}, yield.stations,
                         [](const YieldCount& station) {
                           return Row<YieldCount>(station, kStationYieldColumns);
                         }) +
                   MoreNote("station-yield", yield.moreStations) +
                   Html::Markup("<h2>Failures by final text</h2>") +
                   Table("failures", {"Result", "Units"}, yield.failures,
                         [](const FailureCount& failure) {
                           return Row<FailureCount>(failure, kFailureColumns);
                         }) +
                   MoreNote("failures", yield.moreFailures));
}

Html UnitsHtml(const UnitSearch& search, const UnitsPage& units) {
  static const std::vector<std::string> kHeaders{
      "Time",          "Station", "Port",   "USB serial", "Project", "Version",  "Image",
      "Image SHA-256", "Result",  "Passed", "MAC",        "Seconds", "Record id"};
  const std::string query = "q=" + UrlEncoded(search.key) + "&from=" + UrlEncoded(search.from) +
                            "&to=" + UrlEncoded(search.to);
  // A page of the search past one of the records shown; none: its first.
  const auto pageLink = [&query](Html::Literal toward, const UnitRecord* record, Html name) {
    Html href = Html::Text(query);
    if (record) {
      href += Html::Markup("&amp;") + Html::Markup(toward) + Html::Markup("=") +
              Html::Text(UrlEncoded(Shown(record->id)));
    }
    return Html::Markup("<a href=\"/units?") + href + Html::Markup("\">") + name +
           Html::Markup("</a>");
  };
  const std::vector<UnitRecord>& records = units.records;
  const bool past = !search.past.empty();
  Html pages;
  if (records.empty()) {
    // Past the end (an old page number, or a record not of this search).
    if (past || search.page > 0) pages += pageLink("older", nullptr, Html::Markup("Newest"));
  } else {
    if (past ? units.moreNewer : search.page > 0) {
      pages += pageLink("newer", &records.front(), Html::Markup("Newer")) + Html::Markup(" ");
    }
    if (units.more) pages += pageLink("older", &records.back(), Html::Markup("Older"));
  }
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
                [](const UnitRecord& record) { return Row<UnitRecord>(record, kUnitColumns); }) +
          Html::Markup("<p>") + pages + Html::Markup("</p>"));
}

Html ProjectsHtml(const std::vector<ProjectHistory>& projects) {
  Html body;
  for (const ProjectHistory& project : projects) {
    const std::string name = Shown(project.project), id = UrlEncoded(name);
    body += Html::Markup("<h2>") + Html::Text(name) + Html::Markup("</h2>") +
            Table("versions-" + id,
                  {"Version", "Current", "Size", "Image SHA-256", "Note", "Added by", "Added",
                   "Approved by", "Approved"},
                  project.versions, VersionHtmlRow) +
            Html::Markup("<h3>Releases</h3>") +
            Table("releases-" + id, {"Version", "Why", "Released by", "Released"}, project.releases,
                  [](const ReleaseRow& release) {
                    // The project is the heading's.
                    return Row<ReleaseRow>(release, std::span(kReleaseColumns).subspan(1));
                  });
  }
  if (projects.empty()) body = Html::Markup("<p>No projects yet.</p>");
  return Frame("Projects", body);
}

// The input has an id but no name, so a plain submit of the form leaves the token out of the
// address. Reading it is the script's work.
Html TokenHtml() {
  return Frame("Sign in", Html::Markup("<form id=\"token-form\"><label>The line's token <input "
                                       "id=\"token\" type=\"password\" "
                                       "autocomplete=\"current-password\"></label> "
                                       "<button>Open</button></form>"));
}

}  // namespace line::web
