// HTML as a type of its own, and the site's HTML pages. A value becomes
// HTML only escaped (Html::Text); markup comes only from the program's
// own literals (Html::Markup), so a text from the database or from a
// request cannot reach a page unescaped by accident.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "line/web/queries.h"

namespace line::web {

class Html {
 public:
  // A literal of the program: consteval, so no text made at run time
  // passes for markup.
  struct Literal {
    consteval Literal(const char* markup) : text(markup) {}
    const char* text;
  };

  Html() = default;
  // `text` with &, <, >, " and ' as entities: safe in an element and in a
  // quoted attribute.
  static Html Text(std::string_view text);
  static Html Markup(Literal markup) { return Html(markup.text); }

  Html& operator+=(const Html& more) {
    bytes_ += more.bytes_;
    return *this;
  }
  friend Html operator+(Html html, const Html& more) { return html += more; }
  const std::string& Bytes() const { return bytes_; }

 private:
  explicit Html(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

// The pages, each a whole document, from what the queries read.
Html LineHtml(const LineNow& line);
Html YieldHtml(const Yield& yield);
Html UnitsHtml(const UnitSearch& search, const UnitsPage& units);
// Each project's tables have ids of their own: "versions-" and
// "releases-" with the project's name URL-encoded.
Html ProjectsHtml(const std::vector<ProjectHistory>& projects);
// A form for the token, which the site's script keeps in a cookie.
Html TokenHtml();

}  // namespace line::web
