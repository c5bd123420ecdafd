// What a request to `db serve` brings as text: its query, its cookies and
// its Host header, and the token compared with ours; and what the server
// is started with as text: where it listens and its token file; and a
// text of the database cut to a bound. Pure functions with neither the
// server nor the database, so a fuzzer can take them alone.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace line::web {

// A request's query parameters, decoded.
using QueryParams = std::map<std::string, std::string>;

// Whether `text` is a time a search may start or end at, read as UTC
// unless it names an offset: empty (none), a date "2026-12-01", or a date
// and a time "2026-12-01T08:30", seconds, their fraction and an offset
// ("Z", "+01:00") optional; a space may stand for the T. Every field in
// its range (the day in its month), so the database is never the one to
// refuse it.
bool TimeText(std::string_view text);

// Whether `text` is UTF-8, as the database's texts must be.
bool Utf8Text(std::string_view text);

// `text` (UTF-8) when it has at most `bound` (1 or more) characters;
// else its first `bound` - 1 and "…", so that the cut shows.
std::string ClippedText(std::string text, std::size_t bound);

// A query's "a=b&c=d", its %XX and + decoded; later names win. A % not
// followed by two hex digits stays as it is.
QueryParams ParseQuery(std::string_view query);
// %XX for everything but unreserved characters.
std::string UrlEncoded(std::string_view text);

// The values of the cookies named `name` in a Cookie header, each
// %XX-decoded (the site's script writes them URL-encoded).
std::vector<std::string> CookieValues(std::string_view cookies, std::string_view name);

// The name part of a Host header in lower case, its port dropped:
// "[::1]:8040" is "[::1]".
std::string HostHeaderName(std::string_view host);

// Equal texts, compared in a time that tells nothing of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// Where the server listens: --listen's ADDRESS:PORT, an IPv6 address in
// brackets ("[::1]:8040"); a port of 0 takes a free one.
struct ListenAt {
  boost::asio::ip::address address;
  unsigned short port = 0;
};
// A bad value when `text` is not an address and a port.
base::Result<ListenAt> ListenText(std::string_view text);

// The token a token file holds: its first line, blanks at its end
// dropped. A bad value when it is shorter than 16 characters.
base::Result<std::string> TokenText(std::string_view file);

}  // namespace line::web
