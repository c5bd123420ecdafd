// The request handler of `db serve`: a request in, a response out, with
// no socket and no thread of its own. It checks the Host header and the
// token, routes the path, and refuses what the site does not serve; a
// page it wants is made by the caller's PageMaker behind an exception
// barrier, so a page that throws answers 500 and the server goes on.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "line/web/pages.h"

namespace line::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What every request is checked against.
struct SiteSettings {
  std::string token;            // empty: none needed
  std::set<std::string> hosts;  // names the Host header may give, lower case
};

// Makes the page at a path IsPagePath accepts; may throw.
using PageMaker = std::function<Page(const std::string& path, const QueryParams& query)>;

// A response, and the rest of its body when its page is written as it is
// read (MoreBody): Respond framed it for that.
struct Reply {
  Response response;
  MoreBody more;
};

// What a request gets.
struct Answer {
  // The response; for the live events, the stream's header.
  Response response;
  // The live events follow the header, on a connection of their own.
  bool events = false;
  // Set when a page is wanted: makes it and gives the reply. It may take
  // a database's time, so the server runs it off its I/O thread.
  std::function<Reply()> make;
};

Answer Handle(const Request& request, const SiteSettings& site, const PageMaker& pages);

// `page` as the response to a request of HTTP `version`; a page with
// `more` is sent in chunks (HTTP/1.0: until the connection closes), its
// length unknown. `extra`: a header field that the refusal needs (Allow,
// WWW-Authenticate).
Response Respond(Page page, unsigned version, bool keepAlive, bool head,
                 const std::vector<std::pair<boost::beast::http::field, std::string>>& extra = {});

// The exception barrier: `make`'s page, or when it throws, 500 with a
// short text of ours and one line on standard error that says why.
Page Guarded(const std::string& what, const std::function<Page()>& make);
// The same for the next part of a page written as it is read: none when
// it throws, and the response must end unfinished.
std::optional<std::string> GuardedPart(const std::string& what, const MoreBody& more);

}  // namespace line::web
