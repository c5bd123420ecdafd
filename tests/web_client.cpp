#include "tests/web_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <regex>

#include "line/db_schema.h"
#include "line/pg.h"
#include "tests/json_reader.h"
#include "tests/pg_server.h"

namespace testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How often a value is looked at again while waiting for it.
constexpr std::chrono::milliseconds kPoll{100};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// One request on a connection of its own. Any exception ends as status 0 with its message in the
// body, so callers check the status and need no try block.
HttpReply HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const Headers& headers) {
  HttpReply reply;
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // Set after Host, so a caller's header of the same name replaces it.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.keep_alive(false);
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's limit to 64 MiB (67108864 bytes); a longer body makes the read fail and
    // so gives status 0.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD's answer has a length and no body.
    parser.skip(method == "HEAD");
    http::read(socket, buffer, parser);
    const auto& response = parser.get();
    reply.status = response.result_int();
    for (const auto& field : response) {
      // Names are stored in lower case, so look them up that way. Of a repeated header only the
      // last value is kept.
      reply.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    }
    reply.body = response.body();
  } catch (const std::exception& error) {
    reply.status = 0;
    reply.body = error.what();
  }
  return reply;
}

std::optional<long long> PeakMemoryKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmHWM:     123456 kB"
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

base::Result<std::string> SchemaDatabase(PgServer& server, int version) {
  std::string db = server.NewDatabase();
  line::pg::Connection owner(db);
  const base::Result<line::Migrated> schema = line::MigrateSchema(owner, version);
  if (!schema) return schema.error();
  return db;
}

std::string MadeUpLine(const std::string& db, int stations, int adapters, int stageBytes) {
  // The nth station's name: the adapters in work go round them.
  const std::string station =
      "'made-up-' || lpad((n % " + std::to_string(stations) + ")::text, 5, '0')";
  for (const std::string& sql : {
           std::string("DO $$DECLARE c record; BEGIN FOR c IN SELECT conrelid::regclass AS t, "
                       "conname FROM pg_constraint WHERE conrelid IN ('station_state'::regclass, "
                       "'adapter_in_work'::regclass) AND contype = 'c' AND "
                       "pg_get_constraintdef(oid) LIKE '%length(%' LOOP EXECUTE format('ALTER "
                       "TABLE %s DROP CONSTRAINT %I', c.t, c.conname); END LOOP; END$$"),
           "INSERT INTO station_state (station, started_at, heartbeat_at) SELECT " + station +
               ", now(), now() FROM generate_series(0, " + std::to_string(stations - 1) + ") n",
           "INSERT INTO adapter_in_work (station, port, usb_serial, stage, percent) SELECT " +
               station + ", 'port' || n, 'FT' || n, repeat('x', " + std::to_string(stageBytes) +
               "), 50 FROM generate_series(0, " + std::to_string(adapters - 1) + ") n",
       }) {
    if (const std::string answer = PgServer::Query(db, sql); answer.starts_with("ERROR")) {
      return answer;
    }
  }
  return PgServer::Query(db, "SELECT count(*) FROM adapter_in_work");
}

int Connected(unsigned short port, const std::string& text, int receiveBuffer,
              const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Before connecting: the window offered to the server is set then.
  if (fd >= 0 && receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  if (fd >= 0 && !from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The thread starts in the initializer list and uses the mutex, the flags and sofar_ at once, so
// the class must declare these before thread_.
Background::Background(std::vector<std::string> words, std::chrono::seconds bound)
    : thread_([this, words = std::move(words), bound] {
        const CliRun run = RunProgram(
            words,
            [this](pid_t pid, const CliRun& sofar) {
              pid_ = pid;
              {
                const std::lock_guard lock(mutex_);
                sofar_ = sofar;
              }
              // The signal is sent only from this callback, so Stop() takes effect the next time
              // it runs. exchange clears the flag, which limits it to one SIGTERM per request.
              if (stop_.exchange(false)) ::kill(pid, SIGTERM);
            },
            bound);
        const std::lock_guard lock(mutex_);
        sofar_ = run;
        // Set together with the final output under one lock, so whoever sees ended_ also sees all
        // of the output.
        ended_ = true;
      }) {}

Background::~Background() {
  // Destroying a thread that is still joinable would terminate the test program.
  if (thread_.joinable()) Stop();
}

// Searches the error output only. The text is looked for before ended_, so a program that printed
// it and then exited still counts. The lock is released before the sleep so that the thread can
// add output.
bool Background::WaitFor(const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (sofar_.err.find(text) != std::string::npos) return true;
      if (ended_) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string Background::Err() const {
  const std::lock_guard lock(mutex_);
  return sofar_.err;
}

// Can be called again: the join is skipped and the same saved run is returned.
CliRun Background::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  return sofar_;
}

ServeProcess::ServeProcess(const std::string& conninfo, std::vector<std::string> more)
    : process_([&] {
        std::vector<std::string> words{SW40913_CLI, "db", "serve", "--db", conninfo};
        // Port 0 lets the system pick a free one, so servers do not collide. A --listen from the
        // caller replaces this default.
        if (std::find(more.begin(), more.end(), "--listen") == more.end()) {
          words.insert(words.end(), {"--listen", "127.0.0.1:0"});
        }
        words.insert(words.end(), more.begin(), more.end());
        return words;
      }()) {
  constexpr char kReady[] = "Serving the line on http://";
  // If the server ends or stays silent for 30 seconds, port_ keeps its initial value.
  if (!process_.WaitFor(kReady, std::chrono::seconds(30))) return;
  std::smatch match;
  const std::string err = process_.Err();
  // From ":43567/; Ctrl-C stops" the group takes "43567".
  if (std::regex_search(err, match, std::regex(":([0-9]+)/; Ctrl-C stops"))) {
    port_ = static_cast<unsigned short>(std::stoi(match[1]));
  }
}

// The stream is built on io, so io must stay declared first; it is then also destroyed last.
struct Browser::Socket {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> stream{io};
};

// Does not throw when a step below is seen to fail: it notes the reason in problem_ and returns,
// and Evaluate then answers with that reason.
Browser::Browser(const std::string& url) {
  process_ = std::make_unique<Background>(std::vector<std::string>{
      "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
      "--remote-debugging-port=0", "--user-data-dir=" + profile_.Path().string(), url});
  constexpr char kListening[] = "DevTools listening on ws://127.0.0.1:";
  if (!process_->WaitFor(kListening, std::chrono::seconds(60))) {
    problem_ = "chromium did not start: " + process_->Err();
    return;
  }
  std::smatch match;
  const std::string err = process_->Err();
  if (!std::regex_search(err, match, std::regex("ws://127\\.0\\.0\\.1:([0-9]+)/"))) {
    problem_ = "no DevTools port in: " + err;
    return;
  }
  const auto port = static_cast<unsigned short>(std::stoi(match[1]));
  std::string path;
  // The page may appear in the list later than the port opens, hence up to 50 tries with 100 ms
  // between them, about five seconds plus the requests.
  for (int tries = 0; path.empty() && tries < 50; ++tries) {
    const HttpReply list = HttpRequest(port, "GET", "/json/list");
    const auto pages = ParseJson(list.body);
    // An answer that is not JSON, such as the error text of a refused connection, counts as an
    // empty list and leads to another try.
    for (const JsonValue& page : pages ? *pages : JsonValue::array()) {
      if (page.value("type", "") != "page") continue;
      const std::string ws = page.value("webSocketDebuggerUrl", "");
      path = ws.substr(ws.find('/', std::string("ws://").size()));
    }
    if (path.empty()) std::this_thread::sleep_for(kPoll);
  }
  if (path.empty()) {
    problem_ = "chromium shows no page";
    return;
  }
  socket_ = std::make_unique<Socket>();
  try {
    socket_->stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    socket_->stream.handshake("127.0.0.1:" + std::to_string(port), path);
  } catch (const std::exception& error) {
    problem_ = std::string("DevTools: ") + error.what();
    return;
  }
  if (!Loaded(url)) problem_ = "chromium did not load " + url;
}

Browser::~Browser() {
  // The connection goes before the browser it leads to. Stopping the process here, in the body,
  // also ends it before the profile_ member is destroyed.
  socket_.reset();
  if (process_) process_->Stop();
}

// Sends the expression and blocks until its own answer arrives. Promises are awaited, so the
// result is their settled value.
std::string Browser::Evaluate(const std::string& expression) {
  if (!problem_.empty()) return "ERROR: " + problem_;
  const int id = ++sent_;
  const JsonValue call = {
      {"id", id},
      {"method", "Runtime.evaluate"},
      {"params", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}}};
  try {
    socket_->stream.write(asio::buffer(call.dump()));
    for (;;) {
      beast::flat_buffer buffer;
      socket_->stream.read(buffer);
      const auto answer = ParseJson(beast::buffers_to_string(buffer.data()));
      // DevTools also sends events, which carry no id, so messages are passed over until the one
      // with this call's id.
      if (!answer || answer->value("id", 0) != id) continue;
      const JsonValue& result = (*answer)["result"];
      if (result.contains("exceptionDetails")) {
        return "ERROR: " + result["exceptionDetails"].dump();
      }
      const JsonValue& value = result["result"]["value"];
      // Strings come back bare and everything else as JSON text, so true becomes "true", which is
      // what Loaded compares with.
      return value.is_string() ? value.get<std::string>() : value.dump();
    }
  } catch (const std::exception& error) {
    return std::string("ERROR: ") + error.what();
  }
}

// Evaluates at least once and returns the last value even when time runs out, so a failed
// comparison shows what the page really had.
std::string Browser::WaitFor(const std::string& expression, const std::string& expected,
                             std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string value = Evaluate(expression);
  while (value != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    value = Evaluate(expression);
  }
  return value;
}

bool Browser::Loaded(const std::string& url) {
  const JsonValue target = url;
  // dump() turns the URL into a quoted, escaped string literal. The comparison is exact, so the
  // URL must be spelled as the browser reports it, with the slash after a bare host. The address
  // is checked too because the previous page may still be "complete".
  return WaitFor("document.readyState === 'complete' && location.href === " + target.dump(), "true",
                 std::chrono::seconds(30)) == "true";
}

bool Browser::Open(const std::string& url) {
  const JsonValue target = url;
  // The answer is dropped, as navigating can cut the evaluation short; Loaded decides.
  Evaluate("location.href = " + target.dump());
  return Loaded(url);
}

}  // namespace testing_support
