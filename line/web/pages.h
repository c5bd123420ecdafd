// The site's pages by path: each read by its query (queries.h) and
// written as HTML (html.h, svg.h), as CSV (csv.h) or, under /api/, as
// the JSON of the reading itself.
#pragma once

#include <string>

#include "line/pg.h"
#include "line/web/request_text.h"

namespace cli {

struct Page {
  unsigned status = 200;
  std::string type;  // the Content-Type
  std::string body;
  std::string download;  // a file name to save the body as; empty: shown
};

// Whether `path` is a page LinePage makes: "/", "/yield", "/units",
// "/units.csv", "/projects", and each of the first four under "/api"
// ("/api/line" for "/").
bool IsPagePath(const std::string& path);

// The page at `path` (IsPagePath), or 404; 400 for a query it cannot take,
// 503 when the database gave no reading.
Page LinePage(pg::Connection& db, const std::string& path, const QueryParams& query);

// The page a request without its token gets: a form for the token.
Page TokenPage();

// A short text of ours, as plain text.
Page TextPage(unsigned status, const std::string& text);

}  // namespace cli
