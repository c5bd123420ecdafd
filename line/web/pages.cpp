#include "line/web/pages.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <variant>

#include "line/db_access.h"
#include "line/web/api.h"
#include "line/web/csv.h"
#include "line/web/html.h"
#include "line/web/queries.h"

namespace line::web {
namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kApi[] = "/api";

// The reading as the JSON of /api/, or as a page for a person.
template <typename Value, typename ToJson, typename ToHtml>
Page Written(const base::Result<Value>& reading, bool json, ToJson toJson, ToHtml toHtml) {
  if (!reading) return TextPage(503, "the database: " + reading.error().text);
  if (json) return {200, "application/json", base::JsonText(toJson(*reading)), {}, {}};
  return {200, kHtml, toHtml(*reading).Bytes(), {}, {}};
}

// A parameter that is missing and one that is given empty look the same to the caller.
std::string Param(const QueryParams& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// The search in the query, or why it cannot be one.
std::variant<UnitSearch, Page> Search(const QueryParams& query) {
  UnitSearch search{Param(query, "q"), Param(query, "from"), Param(query, "to"), 0};
  // The query casts these to timestamptz. A text that is no time would fail there and answer 503
  // instead of 400.
  if (!TimeText(search.from) || !TimeText(search.to)) {
    return TextPage(400, "from and to: a date or a time");
  }
  if (!Utf8Text(search.key)) return TextPage(400, "q: UTF-8 text");
  const std::string pageText = Param(query, "page");
  if (!pageText.empty()) {
    // Six digits stay within int, so stoi cannot overflow, and the digit test keeps out the signs
    // and spaces that stoi would accept.
    if (pageText.size() > 6 || !std::all_of(pageText.begin(), pageText.end(),
                                            [](char c) { return c >= '0' && c <= '9'; })) {
      return TextPage(400, "page: a number");
    }
    search.page = std::stoi(pageText);
    // A numbered page is read with OFFSET, for which the database walks over every skipped row; a
    // position by record id has no such cost.
    if (search.page > kDeepestPageNumber) {
      return TextPage(400, "page: " + std::to_string(kDeepestPageNumber) +
                               " at most; the Older links go on from there");
    }
  }
  const std::string older = Param(query, "older"), newer = Param(query, "newer");
  // Each bool counts as 0 or 1, so older with page gives 2 and is refused. The text is counted,
  // not the number, so page=0 counts too.
  const int starts = !older.empty() + !newer.empty() + !pageText.empty();
  if (starts > 1) {
    return TextPage(400, "page, older and newer: one at most");
  }
  search.past = older.empty() ? newer : older;
  // True also when no position is given, which ReadUnits needs to list a numbered page newest
  // first.
  search.older = newer.empty();
  if (!search.past.empty() && !RecordIdText(search.past)) {
    return TextPage(400, "older and newer: a record's id");
  }
  return search;
}

Page Units(pg::Connection& db, const QueryParams& query, bool json) {
  auto search = Search(query);
  if (Page* refused = std::get_if<Page>(&search)) return std::move(*refused);
  const UnitSearch& found = std::get<UnitSearch>(search);
  return Written(
      ReadUnits(db, found), json,
      [&found](const UnitsPage& page) { return UnitsJson(found, page); },
      [&found](const UnitsPage& page) { return UnitsHtml(found, page); });
}

// Every record of the search as CSV, sent as it is read: the first batch
// before the answer's status, so that a search the database cannot run
// still answers 503.
Page UnitsCsv(pg::Connection& db, const QueryParams& query) {
  auto search = Search(query);
  if (Page* refused = std::get_if<Page>(&search)) return std::move(*refused);
  auto records = std::make_shared<UnitRecords>(db, std::get<UnitSearch>(search), kCsvRowBound);
  const auto first = records->Next();
  if (!first) return TextPage(503, "the database: " + first.error().text);
  return {200, "text/csv; charset=utf-8", UnitsCsvHeader() + UnitsCsvRows(*first), "units.csv",
          [records]() -> std::string {
            // Its end said (the last line, or none), nothing more.
            if (records->Ended()) return {};
            const auto next = records->Next();
            if (!next) throw std::runtime_error("the database: " + next.error().text);
            if (!next->empty()) return UnitsCsvRows(*next);
            return records->Cut() ? UnitsCsvCut() : std::string();
          }};
}

}  // namespace

// Paths match exactly, so "/units/" is no page. A new page needs its path here and a branch in
// LinePage.
bool IsPagePath(const std::string& path) {
  static const std::set<std::string> kPages{"/",          "/yield",     "/units",
                                            "/units.csv", "/projects",  "/api/line",
                                            "/api/yield", "/api/units", "/api/projects"};
  return kPages.contains(path);
}

Page LinePage(pg::Connection& db, const std::string& path, const QueryParams& query) {
  const bool json = path.starts_with(kApi);
  const std::string page = json ? path.substr(std::string(kApi).size()) : path;
  if (page == "/" || (json && page == "/line")) {
    return Written(ReadLine(db), json, LineJson, LineHtml);
  }
  if (page == "/yield") return Written(ReadYield(db), json, YieldJson, YieldHtml);
  if (page == "/units") return Units(db, query, json);
  if (page == "/units.csv" && !json) return UnitsCsv(db, query);
  if (page == "/projects") return Written(ReadProjects(db), json, ProjectsJson, ProjectsHtml);
  return TextPage(404, "no such page");
}

// Reads nothing from the database, so it can be given even when that is down.
Page TokenPage() { return {401, kHtml, TokenHtml().Bytes(), {}, {}}; }

// Adds the line end itself, so `text` comes without one. It needs no escaping, being sent as plain
// text.
Page TextPage(unsigned status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n", {}, {}};
}

}  // namespace line::web
