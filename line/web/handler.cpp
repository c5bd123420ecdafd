#include "line/web/handler.h"

#include "base/console.h"
#include "line/web/site_files.h"

namespace line::web {
namespace {

namespace http = boost::beast::http;

constexpr char kTokenCookie[] = "sw40913_token";
constexpr char kEventsPath[] = "/api/events";
constexpr char kBearer[] = "Bearer ";

// Beast's string_view (boost's in Boost 1.74) as the standard one.
std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

void SecureHeaders(http::fields& fields) {
  fields.set("Content-Security-Policy",
             "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::cache_control, "no-store");
}

// The token, in the Authorization header or in the site's cookie.
bool Authorized(const Request& request, const std::string& token) {
  // An empty token means the site asks for none, and every request passes.
  if (token.empty()) return true;
  const std::string_view authorization = View(request[http::field::authorization]);
  if (authorization.starts_with(kBearer) &&
      SameSecret(authorization.substr(sizeof kBearer - 1), token)) {
    return true;
  }
  // A browser may send several cookies of one name, set for different paths for instance; one
  // match is enough.
  for (const std::string& value : CookieValues(View(request[http::field::cookie]), kTokenCookie)) {
    if (SameSecret(value, token)) return true;
  }
  return false;
}

Answer Now(Response response) { return {std::move(response), false, {}}; }

// `make`'s result, or when it throws, `failed`'s; one line on standard
// error says why.
template <typename Made, typename Failed>
auto Barrier(const std::string& what, const Made& make, const Failed& failed) -> decltype(make()) {
  std::string why;
  try {
    return make();
  } catch (const std::exception& error) {
    // A database's message may run over several lines; the log gets one.
    why = pg::OneLine(error.what());
  } catch (...) {
    why = "an exception of no known type";
  }
  base::PrintErrorLine("db serve: " + what + " failed: " + why);
  return failed();
}

}  // namespace

Response Respond(Page page, unsigned version, bool keepAlive, bool head,
                 const std::vector<std::pair<http::field, std::string>>& extra) {
  Response response(static_cast<http::status>(page.status), version);
  response.set(http::field::content_type, page.type);
  SecureHeaders(response);
  if (!page.download.empty()) {
    response.set(http::field::content_disposition,
                 "attachment; filename=\"" + page.download + "\"");
  }
  // These are set after the standard headers, so an extra field of the same name replaces the
  // standard value.
  for (const auto& [field, value] : extra) response.set(field, value);
  response.keep_alive(keepAlive);
  response.body() = std::move(page.body);
  // A page with more to come has no known length. HTTP/1.1 sends it in chunks; HTTP/1.0 has none,
  // so closing the connection marks the end, whatever keepAlive asked for.
  if (!page.more) {
    response.prepare_payload();
  } else if (version >= 11) {
    response.chunked(true);
  } else {
    response.keep_alive(false);
  }
  // HEAD: the length (or the chunks) of what GET would send, and no body.
  if (head) response.body().clear();
  // The body is cleared after the framing: a page of 500 bytes still announces a length of 500 to
  // HEAD.
  return response;
}

Answer Handle(const Request& request, const SiteSettings& site, const PageMaker& pages) {
  const unsigned version = request.version();
  const bool head = request.method() == http::verb::head;
  const auto refuse = [&](unsigned status, const std::string& why) {
    return Now(Respond(TextPage(status, why), version, false, head));
  };
  if (!site.hosts.contains(HostHeaderName(View(request[http::field::host])))) {
    return refuse(421, "not a name this server answers to");
  }
  if (request.method() != http::verb::get && !head) {
    return Now(Respond(TextPage(405, "GET and HEAD only"), version, false, false,
                       {{http::field::allow, "GET, HEAD"}}));
  }
  const std::string_view target = View(request.target());
  if (!target.starts_with('/')) return refuse(400, "bad target");
  // Without a question mark, find gives npos and substr takes the whole target as the path.
  const std::size_t mark = target.find('?');
  const std::string path(target.substr(0, mark));
  const bool keep = request.keep_alive();
  // The sign-in form needs these before the token is there.
  if (path == "/app.js") {
    return Now(
        Respond({200, "text/javascript; charset=utf-8", kSiteScript, {}, {}}, version, keep, head));
  }
  if (path == "/style.css") {
    return Now(Respond({200, "text/css; charset=utf-8", kSiteStyle, {}, {}}, version, keep, head));
  }
  if (!Authorized(request, site.token)) {
    return Now(Respond(TokenPage(), version, false, head,
                       {{http::field::www_authenticate, "Bearer realm=\"sw40913\""}}));
  }
  // The stream has neither a length nor chunks, so its end is the closing of the connection. The
  // flag in the Answer tells the caller that events follow this header.
  if (path == kEventsPath) {
    Response header(http::status::ok, 11);
    header.set(http::field::content_type, "text/event-stream");
    SecureHeaders(header);
    header.set(http::field::connection, "close");
    return {std::move(header), true, {}};
  }
  // This comes after the token check, so a request without the token is asked for it whether or
  // not the page exists.
  if (!IsPagePath(path)) return refuse(404, "no such page");
  QueryParams query =
      ParseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
  // The function holds its own copies of all it uses, since it may run after the request and
  // Handle's locals are gone.
  return {{}, false, [pages, path, query = std::move(query), version, keep, head] {
            Page page = Guarded(path, [&] { return pages(path, query); });
            // A copy: Respond frames the response by it. HEAD: the header
            // only; the rest is never read.
            MoreBody more = head ? MoreBody() : page.more;
            return Reply{Respond(std::move(page), version, keep, head), std::move(more)};
          }};
}

Page Guarded(const std::string& what, const std::function<Page()>& make) {
  return Barrier(what, make, [] { return TextPage(500, "this page failed; the server's log says why"); });
}

// By the time a later part is made the response has its status, so a failure cannot turn into an
// error page; it gives no text instead.
std::optional<std::string> GuardedPart(const std::string& what, const MoreBody& more) {
  return Barrier(what, [&more] { return std::optional<std::string>(more()); },
                 [] { return std::optional<std::string>(); });
}

}  // namespace line::web
