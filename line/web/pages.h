// The site's pages by path: each read by its query (queries.h) and
// written from its rows as HTML (html.h, svg.h), as CSV (csv.h) or, under
// /api/, as JSON (api.h).
#pragma once

#include <functional>
#include <string>

#include "line/pg.h"
#include "line/web/request_text.h"

namespace line::web {

// The rest of a page that is written as it is read: each call gives the
// body's next part, an empty one at its end. It throws when the reading
// fails midway; the response then ends unfinished, so that no one takes
// a part for the whole.
using MoreBody = std::function<std::string()>;

struct Page {
  unsigned status = 200;
  std::string type;  // the Content-Type
  std::string body;  // all of it, or its first part when `more` is set
  std::string download;  // a file name to save the body as; empty: shown
  MoreBody more;
};

// Whether `path` is a page LinePage makes: "/", "/yield", "/units",
// "/units.csv", "/projects", and each of the first four under "/api"
// ("/api/line" for "/").
bool IsPagePath(const std::string& path);

// The page at `path` (IsPagePath), or 404; 400 for a query it cannot take,
// 503 when the database gave no reading. A download ("/units.csv") goes on
// reading from `db` in its `more`, which must not outlive `db`.
Page LinePage(pg::Connection& db, const std::string& path, const QueryParams& query);

// The page a request without its token gets: a form for the token.
Page TokenPage();

// A short text of ours, as plain text.
Page TextPage(unsigned status, const std::string& text);

}  // namespace line::web
