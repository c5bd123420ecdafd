// Measures db serve's memory on a line that station logins made up: 2,000
// stations and 20,000 adapters in work, each stage 2 KB, on a throwaway
// server of its own; the Line's JSON (its size and time), then live
// clients that never read beside one that does, while the line changes:
// the server's peak memory (VmHWM) at each step, how many of the clients
// that never read it let go, and whether the one that reads got every
// change.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "line/db_schema.h"
#include "tests/pg_server.h"
#include "tests/web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Connected;
using testing_support::HttpRequest;
using testing_support::PeakMemoryKb;
using testing_support::PgServer;

// The receive buffer of a client that never reads: the server's writes
// to it stop at once.
constexpr int kSlowReceiveBuffer = 4096;
constexpr int kSlowPerAddress = 25;

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double PeakMiB(pid_t pid) { return double(PeakMemoryKb(pid).value_or(0)) / 1024; }

// A live client that reads every event, keeping the newest whole one.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), thread_([this] { Read(); }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Waits until an event holds `text`; false after 60 s.
  bool WaitFor(const std::string& text) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      {
        const std::lock_guard lock(mutex_);
        if (newest_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  void Read() {
    std::string pending;
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
        const std::lock_guard lock(mutex_);
        newest_ = pending.substr(0, end);
        pending.erase(0, end + 2);
      }
    }
  }
  const int fd_;
  std::mutex mutex_;
  std::string newest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether the server has closed `fd`: what it sent read to its end.
bool ClosedByServer(int fd) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int stations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int adapters = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int slowClients = argc > 3 ? std::atoi(argv[3]) : 100;
  const int changes = argc > 4 ? std::atoi(argv[4]) : 40;
  if (stations < 1 || adapters < 0 || slowClients < 0 || changes < 1) {
    std::fprintf(stderr,
                 "usage: line_serve_bench [stations] [adapters] [clients that never read] "
                 "[changes]\n");
    return 2;
  }
  PgServer server;
  if (!server.Problem().empty()) {
    std::fprintf(stderr, "no PostgreSQL server: %s\n", server.Problem().c_str());
    return 1;
  }
  const auto schema = testing_support::SchemaDatabase(server, line::KnownSchemaVersion());
  if (!schema) {
    std::fprintf(stderr, "schema: %s\n", schema.error().text.c_str());
    return 1;
  }
  const std::string& db = *schema;
  const std::string made = testing_support::MadeUpLine(db, stations, adapters, 2048);
  if (made != std::to_string(adapters)) {
    std::fprintf(stderr, "the made-up line: %s\n", made.c_str());
    return 1;
  }
  // A station of the plant's own, first in the Line's order, whose count
  // changes.
  if (PgServer::Query(db,
                      "INSERT INTO station_state (station, started_at, heartbeat_at) VALUES "
                      "('a-watched', now(), now()) RETURNING 1") != "1") {
    std::fprintf(stderr, "the watched station could not be written\n");
    return 1;
  }
  testing_support::ServeProcess serve(db);
  if (serve.Port() == 0) {
    std::fprintf(stderr, "db serve did not come up\n");
    return 1;
  }
  std::printf("%d made-up stations, %d adapters in work, stages of 2 KB\n", stations, adapters);
  std::printf("db serve's peak memory at its start: %.1f MiB\n", PeakMiB(serve.Pid()));
  for (const char* page : {"/api/line", "/"}) {
    const auto began = Clock::now();
    const auto reply = HttpRequest(serve.Port(), "GET", page);
    std::printf("%-10s %u, %zu bytes, %.1f ms; peak memory since: %.1f MiB\n", page, reply.status,
                reply.body.size(), Ms(Clock::now() - began), PeakMiB(serve.Pid()));
  }

  const std::string events =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.Port()) + "\r\n\r\n";
  // From addresses of their own, kSlowPerAddress each: the server lets
  // fewer come from one.
  std::vector<int> slow;
  for (int i = 0; i < slowClients; ++i) {
    slow.push_back(Connected(serve.Port(), events, kSlowReceiveBuffer,
                             "127.0.1." + std::to_string(1 + i / kSlowPerAddress)));
  }
  const auto refused = std::count(slow.begin(), slow.end(), -1);
  if (refused > 0) {
    std::fprintf(stderr, "%ld clients could not connect\n", long(refused));
    return 1;
  }
  int seen = 0;
  const auto began = Clock::now();
  {
    Reader reader(Connected(serve.Port(), events));
    for (int change = 1; change <= changes; ++change) {
      const std::string passed = std::to_string(change);
      if (PgServer::Query(db, "UPDATE station_state SET passed = " + passed +
                                  " WHERE station = 'a-watched' RETURNING 1") != "1") {
        std::fprintf(stderr, "the watched station's count could not be changed\n");
        return 1;
      }
      if (!reader.WaitFor("\"passed\":" + passed + ",")) break;
      ++seen;
    }
  }
  const double spent = Ms(Clock::now() - began) / 1000;
  int letGo = 0;
  for (const int fd : slow) {
    letGo += ClosedByServer(fd);
    ::close(fd);
  }
  std::printf(
      "%d changes, %d seen by the client that reads (%.1f s); %d clients that never read, %d of "
      "them let go; peak memory since the start: %.1f MiB\n",
      changes, seen, spent, slowClients, letGo, PeakMiB(serve.Pid()));
  serve.Stop();
  return seen == changes ? 0 : 1;
}
