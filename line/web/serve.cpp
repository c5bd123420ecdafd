#include "line/web/serve.h"

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "commands/console.h"
#include "line/db_access.h"
#include "line/web/pages.h"
#include "line/schema.h"

namespace cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

// Connections open at once; one more is answered 503 and closed.
constexpr int kConnectionBound = 128;
// Threads that run the pages' queries.
constexpr int kQueryThreads = 2;
constexpr std::chrono::seconds kIdleBound{30};
constexpr char kStatementTimeout[] = "10s";
// Events a slow live client may have waiting before it is let go.
constexpr std::size_t kEventBacklog = 32;
constexpr char kTokenCookie[] = "sw40913_token";
constexpr char kEventsPath[] = "/api/events";

// The site's script: no inline script anywhere, so the policy can forbid
// it. It updates the Line page from the live events, writing text only
// (never HTML), and keeps the token a person types in a cookie.
constexpr char kScript[] = R"JS('use strict';
const form = document.getElementById('token-form');
if (form) {
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const token = document.getElementById('token').value;
    document.cookie = 'sw40913_token=' + encodeURIComponent(token) + '; path=/; SameSite=Strict' +
        (location.protocol === 'https:' ? '; Secure' : '');
    location.reload();
  });
}
function text(value) { return value === null || value === undefined ? '' : String(value); }
function cell(row, value) { const td = row.insertCell(); td.textContent = text(value); return td; }
function fill(id, items, columns) {
  const body = document.getElementById(id);
  const rows = document.createDocumentFragment();
  for (const item of items) {
    const row = document.createElement('tr');
    columns(item, row);
    rows.append(row);
  }
  body.replaceChildren(rows);
}
function firmware(station) {
  return station.project === null ? 'image' :
      'project ' + station.project + ' version ' + station.projectVersion;
}
function showLine(line) {
  fill('stations', line.stations, (s, row) => {
    cell(row, s.station);
    cell(row, s.state).className = 'state ' + s.state.replace(/ /g, '-');
    cell(row, firmware(s));
    for (const key of ['passed', 'failed', 'startedAt', 'heartbeatAt']) cell(row, s[key]);
  });
  fill('adapters', line.adapters, (a, row) => {
    for (const key of ['station', 'port', 'usbSerial', 'stage']) cell(row, a[key]);
    const td = row.insertCell();
    const bar = document.createElement('progress');
    bar.max = 100;
    if (a.percent !== null) bar.value = a.percent;
    td.append(bar, ' ' + (a.percent === null ? '' : a.percent + ' %'));
  });
  fill('recent', line.recent, (r, row) => {
    row.className = r.passed ? 'passed' : 'failed';
    for (const key of ['time', 'station', 'port', 'usbSerial', 'mac', 'result']) cell(row, r[key]);
  });
}
if (document.getElementById('line')) {
  const events = new EventSource('/api/events');
  events.addEventListener('line', (event) => showLine(JSON.parse(event.data)));
}
)JS";

constexpr char kStyle[] = R"CSS(body { font: 14px sans-serif; margin: 0; }
nav { background: #263238; padding: 8px 16px; }
nav a { color: #eceff1; margin-right: 16px; text-decoration: none; }
nav a[aria-current] { font-weight: bold; text-decoration: underline; }
main { padding: 8px 16px; }
table { border-collapse: collapse; margin-bottom: 16px; }
th, td { border-bottom: 1px solid #ccc; padding: 3px 8px; text-align: left; }
.passed { color: #2e7d32; } .failed { color: #c62828; }
tr.passed, tr.failed { color: inherit; }
tr.failed td:last-child { color: #c62828; }
.state.running { color: #2e7d32; } .state.not-responding { color: #c62828; font-weight: bold; }
.state.stopped { color: #777; }
svg { max-width: 960px; display: block; margin-bottom: 8px; }
)CSS";

void SecureHeaders(http::fields& fields) {
  fields.set("Content-Security-Policy",
             "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
  fields.set(http::field::cache_control, "no-store");
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name part of a Host header ("[::1]:8040" is "[::1]").
std::string HostHeaderName(const std::string& host) {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.find(']', colon) != std::string::npos) return Lower(host);
  return Lower(host.substr(0, colon));
}

// Equal texts, compared in a time that tells nothing of where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return differ == 0;
}

// Connections of the viewers' role for the pages' queries, each used by
// one thread at a time.
class Viewers {
 public:
  explicit Viewers(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // An idle connection or a new one; null with `problem` set.
  std::unique_ptr<pg::Connection> Borrow(std::string& problem) {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        if (connection->Ok()) return connection;
      }
    }
    auto connection = std::make_unique<pg::Connection>(conninfo_);
    if (!connection->Ok()) {
      problem = connection->Problem();
      return nullptr;
    }
    // Whoever logs in, the pages read as the viewers and change nothing.
    for (const std::string& sql :
         {"SET ROLE " + std::string(kViewerRole),
          std::string("SET default_transaction_read_only = on"),
          "SET statement_timeout = '" + std::string(kStatementTimeout) + "'"}) {
      const pg::Result result = connection->Exec(sql);
      if (!result.Ok()) {
        problem = result.Problem();
        return nullptr;
      }
    }
    return connection;
  }
  void GiveBack(std::unique_ptr<pg::Connection> connection) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
  }

 private:
  const std::string conninfo_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<pg::Connection>> idle_;
};

class Session;

// What every session shares; touched on the I/O thread only.
struct Site {
  asio::io_context& io;
  asio::thread_pool& queries;
  Viewers& viewers;
  std::string token;            // empty: none needed
  std::set<std::string> hosts;  // names the Host header may give, lower case
  // Connections open; shared, as a session may end after the site.
  std::shared_ptr<int> open = std::make_shared<int>(0);
  std::string line;  // the Line page's JSON last sent to the live clients
  std::set<std::shared_ptr<Session>> listeners;
  std::function<void()> refresh;  // asks for the line anew
};

// A page made by a query thread, handed to the I/O thread.
template <typename Done>
void Query(Site& site, Done done, std::function<Page(pg::Connection&)> make) {
  asio::post(site.queries, [&site, done = std::move(done), make = std::move(make)]() mutable {
    std::string problem;
    std::unique_ptr<pg::Connection> db = site.viewers.Borrow(problem);
    Page page = db ? make(*db)
                   : Page{503, "text/plain; charset=utf-8", "the database: " + problem + "\n", {}};
    if (db) site.viewers.GiveBack(std::move(db));
    asio::post(site.io, [done = std::move(done), page = std::move(page)]() mutable {
      done(std::move(page));
    });
  });
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Site& site)
      : stream_(std::move(socket)), site_(site), open_(site.open) {
    ++*open_;
  }
  ~Session() { --*open_; }

  void Start() {
    if (*open_ > kConnectionBound) {
      return Send({503, "text/plain; charset=utf-8", "too many connections\n", {}}, 11, false,
                  false);
    }
    Read();
  }

  // A live event for this client; a client too slow to take them is let go.
  void Push(const std::string& event) {
    if (backlog_.size() >= kEventBacklog) return Close();
    backlog_.push_back(event);
    if (backlog_.size() == 1) WriteEvents();
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(4 * 1024);
    stream_.expires_after(kIdleBound);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->Close();
                       self->Handle(self->parser_->release());
                     });
  }

  void Refuse(const Request& request, http::status status, const std::string& why) {
    Send({static_cast<unsigned>(status), "text/plain; charset=utf-8", why + "\n", {}},
         request.version(), false, request.method() == http::verb::head);
  }

  bool Authorized(const Request& request) const {
    if (site_.token.empty()) return true;
    const std::string authorization(request[http::field::authorization]);
    constexpr char kBearer[] = "Bearer ";
    if (authorization.starts_with(kBearer) &&
        SameSecret(authorization.substr(sizeof kBearer - 1), site_.token)) {
      return true;
    }
    const std::string cookies(request[http::field::cookie]);
    const std::string name = std::string(kTokenCookie) + "=";
    for (std::size_t at = 0; at < cookies.size();) {
      const std::size_t end = std::min(cookies.find(';', at), cookies.size());
      std::string cookie = cookies.substr(at, end - at);
      cookie.erase(0, cookie.find_first_not_of(' '));
      if (cookie.starts_with(name)) {
        // The script writes it URL-encoded.
        const QueryParams decoded = ParseQuery("t=" + cookie.substr(name.size()));
        if (SameSecret(decoded.at("t"), site_.token)) return true;
      }
      at = end + 1;
    }
    return false;
  }

  void Handle(Request request) {
    const bool head = request.method() == http::verb::head;
    if (!site_.hosts.contains(HostHeaderName(std::string(request[http::field::host])))) {
      return Refuse(request, http::status::misdirected_request,
                    "not a name this server answers to");
    }
    if (request.method() != http::verb::get && !head) {
      Page page{405, "text/plain; charset=utf-8", "GET and HEAD only\n", {}};
      allow_ = true;
      return Send(std::move(page), request.version(), false, false);
    }
    const std::string target(request.target());
    if (!target.starts_with('/')) return Refuse(request, http::status::bad_request, "bad target");
    const std::size_t mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const QueryParams query =
        ParseQuery(mark == std::string::npos ? std::string() : target.substr(mark + 1));
    const bool keep = request.keep_alive();
    // The sign-in form needs these before the token is there.
    if (path == "/app.js") {
      return Send({200, "text/javascript; charset=utf-8", kScript, {}}, request.version(), keep,
                  head);
    }
    if (path == "/style.css") {
      return Send({200, "text/css; charset=utf-8", kStyle, {}}, request.version(), keep, head);
    }
    if (!Authorized(request)) {
      challenge_ = true;
      return Send(TokenPage(), request.version(), false, head);
    }
    if (path == kEventsPath) return Listen();
    static const std::set<std::string> kPages{"/",          "/yield",     "/units",
                                              "/units.csv", "/projects",  "/api/line",
                                              "/api/yield", "/api/units", "/api/projects"};
    if (!kPages.contains(path)) return Refuse(request, http::status::not_found, "no such page");
    Query(
        site_,
        [self = shared_from_this(), version = request.version(), keep, head](Page page) {
          self->Send(std::move(page), version, keep, head);
        },
        [path, query](pg::Connection& db) { return LinePage(db, path, query); });
  }

  void Send(Page page, unsigned version, bool keep, bool head) {
    response_.emplace(static_cast<http::status>(page.status), version);
    http::response<http::string_body>& response = *response_;
    response.set(http::field::content_type, page.type);
    SecureHeaders(response);
    if (allow_) response.set(http::field::allow, "GET, HEAD");
    if (challenge_) response.set(http::field::www_authenticate, "Bearer realm=\"sw40913\"");
    if (!page.download.empty()) {
      response.set(http::field::content_disposition,
                   "attachment; filename=\"" + page.download + "\"");
    }
    response.keep_alive(keep);
    response.body() = std::move(page.body);
    response.prepare_payload();
    // HEAD: the length of what GET would send, and no body.
    if (head) response.body().clear();
    http::async_write(stream_, response,
                      [self = shared_from_this(), keep](beast::error_code error, std::size_t) {
                        if (error || !keep) return self->Close();
                        self->Read();
                      });
  }

  // The live events: the header, the line as it is, then each change.
  void Listen() {
    stream_.expires_never();
    http::response<http::empty_body> header{http::status::ok, 11};
    header.set(http::field::content_type, "text/event-stream");
    SecureHeaders(header);
    header.set(http::field::connection, "close");
    std::ostringstream text;
    text << header.base();
    site_.listeners.insert(shared_from_this());
    backlog_.push_back(text.str());
    WriteEvents();
    // The line as last read, or a first reading for all.
    if (site_.line.empty()) {
      site_.refresh();
    } else {
      Push(EventText(site_.line));
    }
    // The client sends nothing more; a read ends when it goes.
    stream_.async_read_some(
        asio::buffer(ignored_),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void WriteEvents() {
    asio::async_write(stream_, asio::buffer(backlog_.front()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->Close();
                        self->backlog_.pop_front();
                        if (!self->backlog_.empty()) self->WriteEvents();
                      });
  }

 public:
  static std::string EventText(const std::string& json) {
    return "event: line\ndata: " + json + "\n\n";
  }

 private:
  void Close() {
    if (closed_) return;
    closed_ = true;
    site_.listeners.erase(shared_from_this());
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Site& site_;
  const std::shared_ptr<int> open_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::deque<std::string> backlog_;  // a deque: what is being written stays put
  char ignored_[64];
  bool allow_ = false, challenge_ = false, closed_ = false;
};

// The one LISTEN connection: a change announced, or the heartbeat's
// period passed while someone watches, and the line is read once for
// every live client.
class LineFeed {
 public:
  LineFeed(Site& site, std::string conninfo)
      : site_(site), conninfo_(std::move(conninfo)), timer_(site.io) {
    site_.refresh = [this] { Refresh(); };
  }
  ~LineFeed() {
    if (socket_) socket_->close();
  }

  void Start() {
    asio::post(site_.queries, [this] {
      auto connection = std::make_unique<pg::Connection>(conninfo_);
      if (connection->Ok() && !connection->Exec("LISTEN " + std::string(kLineChannel)).Ok()) {
        connection.reset();
      }
      asio::post(site_.io, [this, connection = std::move(connection)]() mutable {
        Listening(std::move(connection));
      });
    });
  }

 private:
  void Listening(std::unique_ptr<pg::Connection> connection) {
    if (!connection || !connection->Ok()) {
      timer_.expires_after(pg::kRetryPeriod);
      return timer_.async_wait([this](beast::error_code error) {
        if (!error) Start();
      });
    }
    connection_ = std::move(connection);
    socket_.emplace(site_.io, ::dup(connection_->Socket()));
    Wait();
    // What changed while nobody listened.
    Refresh();
    Beat();
  }

  void Wait() {
    socket_->async_wait(asio::posix::stream_descriptor::wait_read, [this](beast::error_code error) {
      if (error) return;
      const bool heard = !connection_->TakeNotifications().empty();
      if (!connection_->Ok()) {
        socket_->close();
        socket_.reset();
        connection_.reset();
        timer_.cancel();
        return Listening(nullptr);
      }
      if (heard) Refresh();
      Wait();
    });
  }

  void Beat() {
    timer_.expires_after(kHeartbeat);
    timer_.async_wait([this](beast::error_code error) {
      if (error) return;
      if (!site_.listeners.empty()) Refresh();
      Beat();
    });
  }

  // One query at a time; a change heard meanwhile asks for one more.
  void Refresh() {
    if (reading_) {
      again_ = true;
      return;
    }
    reading_ = true;
    Query(
        site_,
        [this](Page page) {
          reading_ = false;
          if (page.status == 200 && page.body != site_.line) {
            site_.line = page.body;
            const std::string event = Session::EventText(page.body);
            // Pushing may let a slow client go, which leaves the set.
            for (const auto& listener :
                 std::vector(site_.listeners.begin(), site_.listeners.end())) {
              listener->Push(event);
            }
          }
          if (std::exchange(again_, false)) Refresh();
        },
        [](pg::Connection& db) {
          const Json line = LineNow(db);
          if (line.is_null()) return Page{503, {}, {}, {}};
          return Page{200, {}, JsonText(line), {}};
        });
  }

  Site& site_;
  const std::string conninfo_;
  asio::steady_timer timer_;
  std::unique_ptr<pg::Connection> connection_;
  std::optional<asio::posix::stream_descriptor> socket_;
  bool reading_ = false, again_ = false;
};

void Accept(tcp::acceptor& acceptor, Site& site) {
  acceptor.async_accept([&acceptor, &site](beast::error_code error, tcp::socket socket) {
    if (error) return;
    std::make_shared<Session>(std::move(socket), site)->Start();
    Accept(acceptor, site);
  });
}

}  // namespace

CommandResult DbServe(const ServeOptions& options) {
  const std::size_t colon = options.listen.rfind(':');
  beast::error_code error;
  asio::ip::address address;
  unsigned long port = 0;
  if (colon != std::string::npos) {
    std::string host = options.listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    address = asio::ip::make_address(host, error);
    const std::string digits = options.listen.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(digits)) > 65535) {
      error = asio::error::invalid_argument;
    }
  }
  if (colon == std::string::npos || error) {
    return Refused(kExitUsageError, "--listen", "an address and a port: 127.0.0.1:8040");
  }
  std::string token;
  if (!options.tokenFile.empty()) {
    std::ifstream file(options.tokenFile);
    std::getline(file, token);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
      token.pop_back();
    }
    if (!file && !file.eof()) token.clear();
    if (token.size() < 16) {
      return Refused(kExitUsageError, options.tokenFile.string(),
                     "no token of 16 characters or more on its first line");
    }
  } else if (!address.is_loopback()) {
    return Refused(kExitUsageError, "--listen",
                   "only the loopback without --token-file: anyone on the network could read the "
                   "line");
  }
  // The schema, and the viewers' role, before the port is opened.
  {
    Opened opened = Open(options.conninfo);
    if (opened.refused) return *opened.refused;
  }
  Viewers viewers(options.conninfo);
  {
    std::string problem;
    auto first = viewers.Borrow(problem);
    if (!first) {
      return Refused(kExitStationFileError, pg::kDatabaseSubject,
                     problem + " (the login must be a member of " + kViewerRole + ")");
    }
    viewers.GiveBack(std::move(first));
  }

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Refused(kExitUsageError, options.listen, error.message());
  const unsigned short bound = acceptor.local_endpoint().port();

  asio::thread_pool queries(kQueryThreads);
  Site site{io, queries, viewers, token, {}, std::make_shared<int>(0), {}, {}, {}};
  site.hosts.insert(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  if (address.is_loopback()) site.hosts.insert({"localhost", "127.0.0.1", "[::1]"});
  for (const std::string& host : options.hosts) site.hosts.insert(HostHeaderName(host));
  LineFeed feed(site, options.conninfo);
  feed.Start();
  Accept(acceptor, site);

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  const std::string url =
      "http://" + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
      std::to_string(bound) + "/";
  PrintErrorLine("Serving the line on " + url + "; Ctrl-C stops.");
  io.run();
  queries.stop();
  queries.join();
  CommandResult result;
  result.lines.push_back("stopped serving " + url);
  result.json["url"] = url;
  return result;
}

}  // namespace cli
