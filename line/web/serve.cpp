#include "line/web/serve.h"

#include <unistd.h>

#include <atomic>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "base/console.h"
#include "line/db_access.h"
#include "line/schema.h"
#include "line/web/api.h"
#include "line/web/event_backlog.h"
#include "line/web/handler.h"
#include "line/web/queries.h"

namespace line::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Page connections open at once. One more closes the one that has waited
// longest for a request, so idle sockets never lock a person out; when
// every one is busy, it is answered 503 and closed.
constexpr int kConnectionBound = 128;
// Live-event connections have bounds of their own, in all and from one
// address, so that they never take the pages' places.
constexpr int kEventBound = 256;
constexpr int kEventsPerAddress = 64;
// A comment on every live connection this often: a peer that is gone is
// found when the writes stop going out.
constexpr std::chrono::seconds kKeepAlivePeriod{15};
// Threads that run the pages' queries.
constexpr int kQueryThreads = 2;
// A new connection's first request must come soon; a browser's kept-alive
// connection may wait longer for its next.
constexpr std::chrono::seconds kFirstRequestBound{5};
constexpr std::chrono::seconds kIdleBound{30};
// A response must be taken within this from when it is ready, however
// long its page took to make.
constexpr std::chrono::seconds kWriteBound{30};
constexpr char kStatementTimeout[] = "10s";
// Bytes of events a live client may have waiting before it is let go.
// Each event is the whole line, so a client let go misses nothing: its
// browser connects again by itself (EventSource) and is sent the line as
// it is then. Sent to the client, it would hold the bytes of every event
// it is behind; let go, its place and its socket are freed as well.
// Many events of a plant's line; a few at the Line's bounds.
constexpr std::size_t kBacklogBytes = 8 << 20;
// Downloads at once: each holds a database connection while it is sent.
constexpr int kDownloadBound = 4;
// A page made on a connection of the viewers' pool, or 503 when none
// could be had. A page that throws leaves its transaction rolled back, so
// the connection goes back to the pool as any other. `make` may keep the
// lease: a download goes on reading after the page's first part.
Page WithViewer(pg::Pool& viewers, const std::function<Page(pg::Pool::Lease&)>& make) {
  pg::Pool::Lease db = viewers.Borrow();
  if (!db.Ok()) return TextPage(503, "the database: " + db.Problem());
  return make(db);
}

// A download being read: its connection, kept until the reading that
// uses it has gone (members end in reverse order), and its place among
// the kDownloadBound.
struct Download {
  Download(pg::Pool::Lease lease, MoreBody reading, std::atomic<int>& count)
      : db(std::move(lease)), more(std::move(reading)), downloads(count) {}
  ~Download() { --downloads; }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  pg::Pool::Lease db;
  MoreBody more;
  std::atomic<int>& downloads;
};

class PageSession;
class LiveClient;

// What every session shares; touched on the I/O thread only.
struct Site {
  asio::io_context& io;
  asio::thread_pool& queries;
  SiteSettings settings;
  PageMaker pages;
  int pageConnections = 0;
  // Page connections waiting for a request, the longest waiting first.
  std::list<PageSession*> waiting;
  std::map<asio::ip::address, int> eventsFrom;  // live connections by address
  // The Line page's JSON last sent to the live clients, as their event.
  SharedEvent line;
  std::set<std::shared_ptr<LiveClient>> listeners;
  std::function<void()> refresh;  // asks for the line anew
};

// `work` on a query thread, its result handed to `done` on the I/O thread.
template <typename Work, typename Done>
void OffIo(Site& site, Work work, Done done) {
  asio::post(site.queries, [&site, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    asio::post(site.io, [done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
  });
}

SharedEvent EventText(const std::string& json) {
  return std::make_shared<const std::string>("event: line\ndata: " + json + "\n\n");
}
const SharedEvent kKeepAliveComment = std::make_shared<const std::string>(": keep-alive\n\n");

// A live client: the events' header, the line as last read, then each
// change and the keep-alive comments, until it goes or falls behind. It
// takes over a page connection's socket once the request is read.
class LiveClient : public std::enable_shared_from_this<LiveClient> {
 public:
  LiveClient(tcp::socket socket, Site& site, asio::ip::address peer)
      : stream_(std::move(socket)), site_(site), peer_(peer) {}

  // Whether one more live client from `peer` stays within the bounds.
  static bool Admitted(const Site& site, const asio::ip::address& peer) {
    const auto from = site.eventsFrom.find(peer);
    return site.listeners.size() < kEventBound &&
           (from == site.eventsFrom.end() || from->second < kEventsPerAddress);
  }

  void Start(const Response& header) {
    ++site_.eventsFrom[peer_];
    stream_.expires_never();
    std::ostringstream text;
    text << header.base();
    site_.listeners.insert(shared_from_this());
    backlog_.Push(std::make_shared<const std::string>(text.str()));
    WriteEvents();
    // The line as last read, or a first reading for all.
    if (site_.line) {
      Push(site_.line);
    } else {
      site_.refresh();
    }
    // The client sends nothing more; a read ends when it goes.
    stream_.async_read_some(
        asio::buffer(ignored_),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  // A live event for this client; a client too slow to take them is let go.
  void Push(SharedEvent event) {
    const bool idle = backlog_.Empty();
    if (!backlog_.Push(std::move(event))) return Close();
    if (idle) WriteEvents();
  }

 private:
  void WriteEvents() {
    asio::async_write(stream_, asio::buffer(backlog_.Front()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->Close();
                        self->backlog_.Pop();
                        if (!self->backlog_.Empty()) self->WriteEvents();
                      });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (--site_.eventsFrom[peer_] == 0) site_.eventsFrom.erase(peer_);
    site_.listeners.erase(shared_from_this());
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Site& site_;
  const asio::ip::address peer_;
  EventBacklog backlog_{kBacklogBytes};
  char ignored_[64];
  bool closed_ = false;
};

// A connection for pages: requests read one after the other, each
// answered with a page, a download (DownloadWriter) or, once, the live events
// (LiveClient, which then takes the connection over).
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(tcp::socket socket, Site& site) : stream_(std::move(socket)), site_(site) {
    beast::error_code error;
    peer_ = stream_.socket().remote_endpoint(error).address();
  }

  void Start() {
    counted_ = true;
    if (++site_.pageConnections > kConnectionBound) {
      if (site_.waiting.empty()) {
        return Send(Respond(TextPage(503, "too many connections"), 11, false, false));
      }
      site_.waiting.front()->Close();
    }
    Read();
  }

  // The next request.
  void Read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(4 * 1024);
    stream_.expires_after(served_ ? kIdleBound : kFirstRequestBound);
    waitingAt_ = site_.waiting.insert(site_.waiting.end(), this);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->StopWaiting();
                       if (error) return self->Close();
                       self->served_ = true;
                       self->Serve(self->parser_->release());
                     });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    StopWaiting();
    if (counted_) --site_.pageConnections;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  bool Closed() const { return closed_; }
  beast::tcp_stream& Stream() { return stream_; }

 private:
  void StopWaiting() {
    if (!waitingAt_) return;
    site_.waiting.erase(*waitingAt_);
    waitingAt_.reset();
  }

  void Serve(const Request& request);

  void Send(Response response) {
    response_.emplace(std::move(response));
    // The request's bound still runs while the page is made: a slow page
    // would find its connection timed out before a byte of it went.
    stream_.expires_after(kWriteBound);
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error || !self->response_->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  // The live events: the connection is the live client's from here on.
  void Follow(const Response& header) {
    if (!LiveClient::Admitted(site_, peer_)) {
      return Send(Respond(TextPage(503, "too many live connections"), 11, false, false));
    }
    --site_.pageConnections;
    counted_ = false;
    closed_ = true;
    std::make_shared<LiveClient>(stream_.release_socket(), site_, peer_)->Start(header);
  }

  beast::tcp_stream stream_;
  Site& site_;
  asio::ip::address peer_;
  bool counted_ = false;  // counts against kConnectionBound
  bool served_ = false;   // a request has been read
  // Where it is in site_.waiting while it waits for a request.
  std::optional<std::list<PageSession*>::iterator> waitingAt_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  bool closed_ = false;
};

// A page written as it is read: the header, then each part as it comes,
// the next read only once the last has gone out, so that a slow client
// holds back the database rather than filling the server's memory. Its
// connection reads the next request once the last part is out.
class DownloadWriter : public std::enable_shared_from_this<DownloadWriter> {
 public:
  DownloadWriter(std::shared_ptr<PageSession> session, Site& site, std::string what, Reply reply)
      : session_(std::move(session)),
        site_(site),
        what_(std::move(what)),
        header_(std::move(reply.response.base())),
        serializer_(header_),
        first_(std::move(reply.response.body())),
        more_(std::move(reply.more)) {}

  void Start() {
    session_->Stream().expires_after(kWriteBound);
    http::async_write_header(session_->Stream(), serializer_,
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                               if (error) return self->End();
                               self->WritePart(std::move(self->first_));
                             });
  }

 private:
  void WritePart(std::string part) {
    const auto written = [self = shared_from_this(), last = part.empty()](beast::error_code error,
                                                                          std::size_t) {
      if (error || (last && !self->header_.keep_alive())) return self->End();
      if (!last) return self->ReadPart();
      self->Release();
      self->session_->Read();
    };
    part_ = std::move(part);
    beast::tcp_stream& stream = session_->Stream();
    stream.expires_after(kWriteBound);
    if (!header_.chunked()) {
      if (part_.empty()) return written({}, 0);  // the end is the connection's
      return asio::async_write(stream, asio::buffer(part_), written);
    }
    if (part_.empty()) return asio::async_write(stream, http::make_chunk_last(), written);
    asio::async_write(stream, http::make_chunk(asio::buffer(part_)), written);
  }

  void ReadPart() {
    OffIo(
        site_, [more = more_, what = what_] { return GuardedPart(what, more); },
        [self = shared_from_this()](std::optional<std::string> part) {
          // Cut off unfinished: the client must not take it for whole.
          if (self->session_->Closed() || !part) return self->End();
          self->WritePart(std::move(*part));
        });
  }

  // The reading's end: its database connection is let go on a query
  // thread, as it may take a round trip.
  void Release() {
    if (!more_) return;
    asio::post(site_.queries, [more = std::move(more_)] {});
    more_ = nullptr;
  }

  void End() {
    Release();
    session_->Close();
  }

  const std::shared_ptr<PageSession> session_;
  Site& site_;
  const std::string what_;  // its path, for the log
  http::response<http::empty_body> header_;
  http::response_serializer<http::empty_body> serializer_;
  std::string first_, part_;  // the body's first part; the part going out
  MoreBody more_;
};

void PageSession::Serve(const Request& request) {
  Answer answer = Handle(request, site_.settings, site_.pages);
  if (answer.events) return Follow(answer.response);
  if (!answer.make) return Send(std::move(answer.response));
  const std::string_view target(request.target().data(), request.target().size());
  OffIo(site_, std::move(answer.make),
        [self = shared_from_this(),
         what = std::string(target.substr(0, target.find('?')))](Reply reply) mutable {
          if (!reply.more) return self->Send(std::move(reply.response));
          std::make_shared<DownloadWriter>(self, self->site_, std::move(what), std::move(reply))
              ->Start();
        });
}

// The one LISTEN connection: a change announced, or the heartbeat's
// period passed while someone watches, and the line is read once for
// every live client.
class LineFeed {
 public:
  LineFeed(Site& site, pg::Pool& viewers, std::string conninfo)
      : site_(site), viewers_(viewers), conninfo_(std::move(conninfo)), timer_(site.io) {
    site_.refresh = [this] { Refresh(); };
  }
  ~LineFeed() {
    if (socket_) socket_->close();
  }

  void Start() {
    asio::post(site_.queries, [this] {
      auto connection = std::make_unique<pg::Connection>(conninfo_, pg::Server::primary);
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
    OffIo(
        site_,
        [this] {
          return Guarded("the live line", [this] {
            return WithViewer(viewers_, [](pg::Pool::Lease& db) {
              const auto line = ReadLine(*db);
              return line ? Page{200, {}, base::JsonText(LineJson(*line)), {}, {}}
                          : TextPage(503, line.error().text);
            });
          });
        },
        [this](Page page) {
          reading_ = false;
          SharedEvent event = page.status == 200 ? EventText(page.body) : nullptr;
          if (event && (!site_.line || *event != *site_.line)) {
            site_.line = event;
            // Pushing may let a slow client go, which leaves the set.
            for (const auto& listener :
                 std::vector(site_.listeners.begin(), site_.listeners.end())) {
              listener->Push(event);
            }
          }
          if (std::exchange(again_, false)) Refresh();
        });
  }

  Site& site_;
  pg::Pool& viewers_;
  const std::string conninfo_;
  asio::steady_timer timer_;
  std::unique_ptr<pg::Connection> connection_;
  std::optional<asio::posix::stream_descriptor> socket_;
  bool reading_ = false, again_ = false;
};

// The keep-alive comment to every live client, every period.
void KeepAlive(asio::steady_timer& timer, Site& site) {
  timer.expires_after(kKeepAlivePeriod);
  timer.async_wait([&timer, &site](beast::error_code error) {
    if (error) return;
    // Pushing may let a slow client go, which leaves the set.
    for (const auto& listener : std::vector(site.listeners.begin(), site.listeners.end())) {
      listener->Push(kKeepAliveComment);
    }
    KeepAlive(timer, site);
  });
}

void Accept(tcp::acceptor& acceptor, Site& site) {
  acceptor.async_accept([&acceptor, &site](beast::error_code error, tcp::socket socket) {
    if (error) return;
    std::make_shared<PageSession>(std::move(socket), site)->Start();
    Accept(acceptor, site);
  });
}

// The address as a URL and a Host header write it: IPv6 in brackets.
std::string AddressText(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The token of the token file; a file that cannot be read holds none.
base::Result<std::string> ReadTokenFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  if (!file && !file.eof()) line.clear();
  return TokenText(line);
}

// The names the Host header may give: the listening address, on the
// loopback localhost, and the names the options add.
std::set<std::string> HostNames(const asio::ip::address& address,
                                const std::vector<std::string>& hosts) {
  std::set<std::string> names{AddressText(address)};
  if (address.is_loopback()) names.insert({"localhost", "127.0.0.1", "[::1]"});
  for (const std::string& host : hosts) names.insert(HostHeaderName(host));
  return names;
}

// The refusal when the schema is not this program's or the viewers'
// role cannot be had; none when the pages can be read.
std::optional<commands::CommandResult> ViewersRefused(const std::string& conninfo,
                                                      pg::Pool& viewers) {
  if (Opened opened = Open(conninfo); opened.refused) return *opened.refused;
  if (const pg::Pool::Lease first = viewers.Borrow(); !first.Ok()) {
    return commands::Refused(
        commands::LineExitCode(first.Failure().kind), pg::kDatabaseSubject,
        first.Problem() + " (the login must be a member of " + kViewerRole + ")");
  }
  return std::nullopt;
}

// Opens, binds and listens at `at`.
beast::error_code Listen(tcp::acceptor& acceptor, const ListenAt& at) {
  beast::error_code error;
  const tcp::endpoint endpoint(at.address, at.port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return error;
}

// The pages, each made on a connection of the viewers; a download keeps
// its connection, one of kDownloadBound, until it has been read.
PageMaker ViewerPages(pg::Pool& viewers, std::atomic<int>& downloads) {
  return [&viewers, &downloads](const std::string& path, const QueryParams& query) {
    return WithViewer(viewers, [&](pg::Pool::Lease& db) {
      Page page = LinePage(*db, path, query);
      if (!page.more) return page;
      if (++downloads > kDownloadBound) {
        --downloads;
        return TextPage(503, "too many downloads at once; try again when one has ended");
      }
      page.more = [download = std::make_shared<Download>(std::move(db), std::move(page.more),
                                                         downloads)] { return download->more(); };
      return page;
    });
  };
}

}  // namespace

commands::CommandResult DbServe(const ServeOptions& options) {
  const auto at = ListenText(options.listen);
  if (!at) return commands::Refused(commands::kExitUsageError, "--listen", at.error().text);
  std::string token;
  if (!options.tokenFile.empty()) {
    const auto read = ReadTokenFile(options.tokenFile);
    if (!read)
      return commands::Refused(commands::kExitUsageError, options.tokenFile.string(),
                               read.error().text);
    token = *read;
  } else if (!at->address.is_loopback()) {
    return commands::Refused(
        commands::kExitUsageError, "--listen",
        "only the loopback without --token-file: anyone on the network could read the "
        "line");
  }
  // Whoever logs in, the pages read as the viewers and change nothing.
  pg::Pool viewers(
      options.conninfo,
      {"SET ROLE " + std::string(kViewerRole), "SET default_transaction_read_only = on",
       "SET statement_timeout = '" + std::string(kStatementTimeout) + "'",
       // The pages say UTC; a search's times without an offset are read so.
       "SET TIME ZONE 'UTC'"});
  // The schema, and the viewers' role, before the port is opened.
  if (auto refused = ViewersRefused(options.conninfo, viewers)) return *refused;

  // Before the I/O and the query threads: their downloads, ended with them, count here.
  std::atomic<int> downloads = 0;
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (const beast::error_code error = Listen(acceptor, *at)) {
    return commands::Refused(commands::kExitUsageError, options.listen, error.message());
  }
  const std::string url = "http://" + AddressText(at->address) + ":" +
                          std::to_string(acceptor.local_endpoint().port()) + "/";

  asio::thread_pool queries(kQueryThreads);
  Site site{io,
            queries,
            {token, HostNames(at->address, options.hosts)},
            ViewerPages(viewers, downloads),
            0,
            {},
            {},
            nullptr,
            {},
            {}};
  LineFeed feed(site, viewers, options.conninfo);
  feed.Start();
  asio::steady_timer keepAlive(io);
  KeepAlive(keepAlive, site);
  Accept(acceptor, site);
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  base::PrintErrorLine("Serving the line on " + url + "; Ctrl-C stops.");
  io.run();
  queries.stop();
  queries.join();
  commands::CommandResult result;
  result.lines.push_back("stopped serving " + url);
  result.json["url"] = url;
  return result;
}

}  // namespace line::web
