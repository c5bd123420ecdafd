// What `db serve` shows of the line, each page as HTML and as JSON under
// /api/: made on a database connection of the viewers' role, off the
// server's I/O thread. Every value from the database is escaped for HTML
// or encoded by the JSON encoder; the charts are SVG drawn here.
#pragma once

#include <map>
#include <string>

#include "commands/json.h"
#include "line/pg.h"

namespace cli {

struct Page {
  unsigned status = 200;
  std::string type;  // the Content-Type
  std::string body;
  std::string download;  // a file name to save the body as; empty: shown
};

// A request's query parameters, decoded.
using QueryParams = std::map<std::string, std::string>;

// The page at `path`, or 404. `path` is one of the site's own: "/",
// "/yield", "/units", "/units.csv", "/projects", and each of the first
// four under "/api".
Page LinePage(pg::Connection& db, const std::string& path, const QueryParams& query);

// The line now (stations, adapters in work, the last results): the Line
// page's JSON and the data of its live events. Null when the query failed.
Json LineNow(pg::Connection& db);

// `text` with &, <, >, " and ' as entities.
std::string HtmlText(const std::string& text);
// One CSV field, quoted where it must be (RFC 4180).
std::string CsvField(const std::string& text);
// A query's "a=b&c=d", its %XX and + decoded; later names win.
QueryParams ParseQuery(const std::string& query);
// %XX for everything but unreserved characters.
std::string UrlEncoded(const std::string& text);

// The page a request without its token gets: a form for the token, which
// the site's script keeps in a cookie.
Page TokenPage();

}  // namespace cli
