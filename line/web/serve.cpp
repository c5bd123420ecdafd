#include "line/web/serve.h"

#include <unistd.h>

#include <atomic>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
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
constexpr char kKeepAliveComment[] = ": keep-alive\n\n";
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
// Events a slow live client may have waiting before it is let go.
constexpr std::size_t kEventBacklog = 32;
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

class Session;

// What every session shares; touched on the I/O thread only.
struct Site {
  asio::io_context& io;
  asio::thread_pool& queries;
  SiteSettings settings;
  PageMaker pages;
  int pageConnections = 0;
  // Page connections waiting for a request, the longest waiting first.
  std::list<Session*> waiting;
  std::map<asio::ip::address, int> eventsFrom;  // live connections by address
  std::string line;  // the Line page's JSON last sent to the live clients
  std::set<std::shared_ptr<Session>> listeners;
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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Site& site) : stream_(std::move(socket)), site_(site) {
    beast::error_code error;
    peer_ = stream_.socket().remote_endpoint(error).address();
  }

  void Start() {
    slot_ = Slot::page;
    if (++site_.pageConnections > kConnectionBound) {
      if (site_.waiting.empty()) {
        return Send(Respond(TextPage(503, "too many connections"), 11, false, false));
      }
      site_.waiting.front()->Close();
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

  void StopWaiting() {
    if (!waitingAt_) return;
    site_.waiting.erase(*waitingAt_);
    waitingAt_.reset();
  }

  void Serve(const Request& request) {
    Answer answer = Handle(request, site_.settings, site_.pages);
    if (answer.events) return Listen(answer.response);
    if (!answer.make) return Send(std::move(answer.response));
    const std::string_view target(request.target().data(), request.target().size());
    what_ = std::string(target.substr(0, target.find('?')));
    OffIo(site_, std::move(answer.make), [self = shared_from_this()](Reply reply) {
      if (!reply.more) return self->Send(std::move(reply.response));
      self->Stream(std::move(reply));
    });
  }

  // A page written as it is read: the header, then each part as it comes,
  // the next read only once the last has gone out, so that a slow client
  // holds back the database rather than filling the server's memory.
  void Stream(Reply reply) {
    more_ = std::move(reply.more);
    std::string first = std::move(reply.response.body());
    header_.emplace(std::move(reply.response.base()));
    serializer_.emplace(*header_);
    stream_.expires_after(kWriteBound);
    http::async_write_header(stream_, *serializer_,
                             [self = shared_from_this(), first = std::move(first)](
                                 beast::error_code error, std::size_t) mutable {
                               if (error) return self->Close();
                               self->WritePart(std::move(first));
                             });
  }

  void WritePart(std::string part) {
    const auto written = [self = shared_from_this(), last = part.empty()](beast::error_code error,
                                                                          std::size_t) {
      if (error) return self->Close();
      if (!last) return self->ReadPart();
      self->ReleaseMore();
      if (!self->header_->keep_alive()) return self->Close();
      self->Read();
    };
    part_ = std::move(part);
    stream_.expires_after(kWriteBound);
    if (!header_->chunked()) {
      if (part_.empty()) return written({}, 0);  // the end is the connection's
      return asio::async_write(stream_, asio::buffer(part_), written);
    }
    if (part_.empty()) return asio::async_write(stream_, http::make_chunk_last(), written);
    asio::async_write(stream_, http::make_chunk(asio::buffer(part_)), written);
  }

  void ReadPart() {
    reading_ = true;
    OffIo(
        site_, [more = more_, what = what_] { return GuardedPart(what, more); },
        [self = shared_from_this()](std::optional<std::string> part) {
          self->reading_ = false;
          if (self->closed_) return self->ReleaseMore();
          // Cut off unfinished: the client must not take it for whole.
          if (!part) return self->Close();
          self->WritePart(std::move(*part));
        });
  }

  // The reading's end: its database connection is let go on a query
  // thread, as it may take a round trip.
  void ReleaseMore() {
    if (!more_ || reading_) return;
    asio::post(site_.queries, [more = std::move(more_)] {});
    more_ = nullptr;
  }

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

  // The live events: the header, the line as it is, then each change.
  void Listen(const Response& header) {
    int& fromPeer = site_.eventsFrom[peer_];
    if (site_.listeners.size() >= kEventBound || fromPeer >= kEventsPerAddress) {
      if (fromPeer == 0) site_.eventsFrom.erase(peer_);
      return Send(Respond(TextPage(503, "too many live connections"), 11, false, false));
    }
    --site_.pageConnections;
    ++fromPeer;
    slot_ = Slot::events;
    stream_.expires_never();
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
    StopWaiting();
    if (slot_ == Slot::page) --site_.pageConnections;
    if (slot_ == Slot::events && --site_.eventsFrom[peer_] == 0) site_.eventsFrom.erase(peer_);
    site_.listeners.erase(shared_from_this());
    ReleaseMore();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // The bound a connection counts against.
  enum class Slot { none, page, events };

  beast::tcp_stream stream_;
  Site& site_;
  asio::ip::address peer_;
  Slot slot_ = Slot::none;
  bool served_ = false;  // a request has been read
  // Where it is in site_.waiting while it waits for a request.
  std::optional<std::list<Session*>::iterator> waitingAt_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  // A page written as it is read: its header, the part going out, the
  // rest to read (a query thread runs it while `reading_`).
  std::string what_;
  std::optional<http::response<http::empty_body>> header_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
  std::string part_;
  MoreBody more_;
  bool reading_ = false;
  std::deque<std::string> backlog_;  // a deque: what is being written stays put
  char ignored_[64];
  bool closed_ = false;
};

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
              const Reading line = ReadLine(*db);
              return line.problem.empty() ? Page{200, {}, base::JsonText(line.value), {}, {}}
                                          : TextPage(503, line.problem);
            });
          });
        },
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
    std::make_shared<Session>(std::move(socket), site)->Start();
    Accept(acceptor, site);
  });
}

}  // namespace

commands::CommandResult DbServe(const ServeOptions& options) {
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
    return commands::Refused(commands::kExitUsageError, "--listen",
                             "an address and a port: 127.0.0.1:8040");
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
      return commands::Refused(commands::kExitUsageError, options.tokenFile.string(),
                               "no token of 16 characters or more on its first line");
    }
  } else if (!address.is_loopback()) {
    return commands::Refused(
        commands::kExitUsageError, "--listen",
        "only the loopback without --token-file: anyone on the network could read the "
        "line");
  }
  // The schema, and the viewers' role, before the port is opened.
  {
    Opened opened = Open(options.conninfo);
    if (opened.refused) return *opened.refused;
  }
  // Whoever logs in, the pages read as the viewers and change nothing.
  pg::Pool viewers(
      options.conninfo,
      {"SET ROLE " + std::string(kViewerRole), "SET default_transaction_read_only = on",
       "SET statement_timeout = '" + std::string(kStatementTimeout) + "'",
       // The pages say UTC; a search's times without an offset are read so.
       "SET TIME ZONE 'UTC'"});
  if (const pg::Pool::Lease first = viewers.Borrow(); !first.Ok()) {
    return commands::Refused(
        commands::LineExitCode(first.Failure().kind), pg::kDatabaseSubject,
        first.Problem() + " (the login must be a member of " + kViewerRole + ")");
  }

  // Before the I/O and the query threads: their downloads, ended with them,
  // count here.
  std::atomic<int> downloads = 0;
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return commands::Refused(commands::kExitUsageError, options.listen, error.message());
  const unsigned short bound = acceptor.local_endpoint().port();

  asio::thread_pool queries(kQueryThreads);
  SiteSettings settings{token, {}};
  settings.hosts.insert(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string());
  if (address.is_loopback()) settings.hosts.insert({"localhost", "127.0.0.1", "[::1]"});
  for (const std::string& host : options.hosts) settings.hosts.insert(HostHeaderName(host));
  const PageMaker pages = [&viewers, &downloads](const std::string& path,
                                                 const QueryParams& query) {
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
  Site site{io, queries, std::move(settings), pages, 0, {}, {}, {}, {}, {}};
  LineFeed feed(site, viewers, options.conninfo);
  feed.Start();
  asio::steady_timer keepAlive(io);
  KeepAlive(keepAlive, site);
  Accept(acceptor, site);

  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  const std::string url =
      "http://" + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
      std::to_string(bound) + "/";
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
