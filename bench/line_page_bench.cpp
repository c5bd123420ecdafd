// Measures the line's web page (db serve) on a throwaway server of its own
// holding a year of production (100,000 records) and 8 stations' live
// state: the time to serve each page and its JSON (median and 95th
// percentile); the CSV of every record and the server's peak memory; the
// Line page's time while 300 idle sockets and 200 live clients that never
// read fill the server's caps; then 50 live clients at once: the server's
// CPU while idle and while stations report progress, and the delay from an
// adapter's end (the station's state written) to the event in every
// client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "line/live_state.h"
#include "tests/pg_server.h"
#include "tests/web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Connected;
using testing_support::HttpRequest;
using testing_support::PgServer;

constexpr int kRecords = 100000;
constexpr int kStations = 8;
constexpr int kClients = 50;
constexpr int kRequests = 40;
constexpr int kIdleSockets = 300;
constexpr int kSilentListeners = 200;

double Ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The median and the 95th percentile, in ms.
std::pair<double, double> Spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[(values.size() * 95) / 100]};
}

// The process's CPU time so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The process's peak resident memory, as /proc says it ("123456 kB").
std::string PeakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "unknown";
}

// Hostile clients: live clients that never read, and idle sockets that
// never send a request, each opened again as soon as the server lets it
// go, so the caps stay full.
class Crowd {
 public:
  explicit Crowd(unsigned short port) : port_(port) {
    const std::string events =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < kSilentListeners; ++i) silent_.push_back(Connected(port, events));
    for (int i = 0; i < kIdleSockets; ++i) idle_.push_back(Connected(port, {}));
    thread_ = std::thread([this] { Keep(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (const int fd : silent_) ::close(fd);
    for (const int fd : idle_) ::close(fd);
  }

 private:
  void Keep() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const int fd : idle_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ::close(idle_[i]);
        idle_[i] = Connected(port_, {});
      }
    }
  }
  const unsigned short port_;
  std::vector<int> silent_, idle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Live clients: each a socket on /api/events, read by one thread that
// notes when each last got an event without `gone` in it.
class Listeners {
 public:
  Listeners(unsigned short port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
      const std::string request =
          "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      if (::write(fd, request.data(), request.size()) < 0) continue;
      clients_.push_back({fd, {}, {}});
    }
    thread_ = std::thread([this] { Read(); });
  }
  ~Listeners() {
    stop_ = true;
    thread_.join();
    for (const Client& client : clients_) ::close(client.fd);
  }
  std::size_t Count() const { return clients_.size(); }
  // Waits until every client got an event without `gone` after `since`;
  // the time of the last of them, or nothing after 10 s.
  std::optional<Clock::time_point> AllWithout(const std::string& gone, Clock::time_point since) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      {
        const std::lock_guard lock(mutex_);
        Clock::time_point last = since;
        bool all = true;
        for (const Client& client : clients_) {
          const auto it =
              std::find_if(client.events.begin(), client.events.end(), [&](const auto& event) {
                return event.first > since && event.second.find(gone) == std::string::npos;
              });
          if (it == client.events.end()) {
            all = false;
            break;
          }
          last = std::max(last, it->first);
        }
        if (all) return last;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  struct Client {
    int fd;
    std::string pending;
    std::vector<std::pair<Clock::time_point, std::string>> events;
  };
  void Read() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      const auto now = Clock::now();
      const std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buffer[65536];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) continue;
        Client& client = clients_[i];
        client.pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = client.pending.find("\n\n")) != std::string::npos;) {
          client.events.emplace_back(now, client.pending.substr(0, end));
          client.pending.erase(0, end + 2);
        }
      }
    }
  }
  std::vector<Client> clients_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main() {
  PgServer server;
  if (!server.Problem().empty()) {
    std::fprintf(stderr, "no PostgreSQL server: %s\n", server.Problem().c_str());
    return 1;
  }
  const std::string db = server.NewDatabase();
  const testing_support::CliRun init =
      testing_support::RunProgram({SW40913_CLI, "db", "init", "--db", db}, {}, 60s);
  if (init.code != 0) {
    std::fprintf(stderr, "db init: %s\n", init.err.c_str());
    return 1;
  }
  // A year of 8 stations' records, one in twelve failing.
  const std::string filled = PgServer::Query(
      db,
      "INSERT INTO adapter_record (id, record) SELECT gen_random_uuid(), jsonb_build_object("
      "'time', to_char((now() - n * interval '315 seconds') AT TIME ZONE 'UTC', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'station', 'line-pc' || (n % 8 + 1), 'port', "
      "'/dev/ttyUSB' || (n % 4), 'usbSerial', 'FT' || lpad(to_hex(n), 6, '0'), 'image', "
      "'Sim40913.sim', 'imageSha256', repeat('3a1f', 16), 'status', CASE WHEN n % 12 = 0 THEN "
      "'Write Firmware: no answer' ELSE 'Update Done' END, 'exitCode', CASE WHEN n % 12 = 0 THEN "
      "5 ELSE 0 END, 'seconds', 38 + n % 9, 'macWritten', '0x' || upper(lpad(to_hex("
      "x'001122340000'::bigint + n), 12, '0'))) FROM generate_series(1, " +
          std::to_string(kRecords) + ") n RETURNING 1");
  PgServer::Query(db, "ANALYZE");
  std::vector<std::unique_ptr<cli::LiveState>> stations;
  for (int i = 1; i <= kStations; ++i) {
    stations.push_back(std::make_unique<cli::LiveState>(db, "line-pc" + std::to_string(i)));
    for (int port = 0; port < 4; ++port) {
      stations.back()->Plugged("/dev/ttyUSB" + std::to_string(port),
                               "FT00000" + std::to_string(port));
      stations.back()->Stage("/dev/ttyUSB" + std::to_string(port), "Write Firmware", 40);
    }
  }
  testing_support::ServeProcess serve(db);
  if (serve.Port() == 0) {
    std::fprintf(stderr, "db serve did not come up\n");
    return 1;
  }
  std::printf("%d records (%s), %d stations with 4 adapters each in work\n\n", kRecords,
              filled.c_str(), kStations);
  std::printf("%-40s %10s %10s %10s\n", "page", "median ms", "p95 ms", "bytes");
  for (const char* page :
       {"/", "/api/line", "/yield", "/api/yield", "/units", "/api/units",
        "/units?q=00:11:22:34:86:A0", "/api/units?q=FT0186a0", "/units?from=2026-06-01&page=100",
        "/units.csv?q=0x0011223486A0", "/projects", "/api/projects"}) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto began = Clock::now();
      const auto reply = HttpRequest(serve.Port(), "GET", page);
      times.push_back(Ms(Clock::now() - began));
      bytes = reply.body.size();
      if (reply.status != 200) {
        std::fprintf(stderr, "%s: %u %s\n%s\n", page, reply.status, reply.body.c_str(),
                     serve.Stop().err.c_str());
        return 1;
      }
    }
    const auto [median, p95] = Spread(times);
    std::printf("%-40s %10.1f %10.1f %10zu\n", page, median, p95, bytes);
  }

  // Every record: the CSV cut at its bound, and the most memory the
  // server has held so far.
  {
    const auto began = Clock::now();
    const auto csv = HttpRequest(serve.Port(), "GET", "/units.csv");
    std::printf("\n/units.csv of all %d records: %u, %.1f ms, %zu bytes; server's peak memory %s\n",
                kRecords, csv.status, Ms(Clock::now() - began), csv.body.size(),
                PeakMemory(serve.Pid()).c_str());
  }

  {
    const Crowd crowd(serve.Port());
    std::this_thread::sleep_for(1s);
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto began = Clock::now();
      failed += HttpRequest(serve.Port(), "GET", "/").status != 200;
      times.push_back(Ms(Clock::now() - began));
      std::this_thread::sleep_for(200ms);
    }
    const auto [median, p95] = Spread(times);
    std::printf(
        "\n/ while %d idle sockets and %d live clients that never read hold the caps: median "
        "%.1f ms, p95 %.1f ms, %d of %d not 200\n",
        kIdleSockets, kSilentListeners, median, p95, failed, kRequests);
  }
  // The crowd's live places freed before the live clients come.
  std::this_thread::sleep_for(1s);

  Listeners listeners(serve.Port(), kClients);
  std::this_thread::sleep_for(2s);
  const auto measureCpu = [&](std::chrono::seconds span, const std::function<void()>& during) {
    const double before = CpuSeconds(serve.Pid());
    const auto began = Clock::now();
    while (Clock::now() - began < span) during();
    return 100.0 * (CpuSeconds(serve.Pid()) - before) /
           std::chrono::duration<double>(Clock::now() - began).count();
  };
  const double idle = measureCpu(10s, [] { std::this_thread::sleep_for(100ms); });
  // Every adapter of every station a step further each second: 32
  // progress changes a second, as 8 busy stations make.
  int step = 0;
  const double working = measureCpu(10s, [&] {
    step = (step + 1) % 10;
    for (auto& station : stations) {
      for (int port = 0; port < 4; ++port) {
        station->Stage("/dev/ttyUSB" + std::to_string(port), "Write Firmware", step * 10);
      }
    }
    std::this_thread::sleep_for(1s);
  });
  std::printf("\n%zu live clients: server CPU %.1f %% idle, %.1f %% while 8 stations work\n",
              listeners.Count(), idle, working);

  std::vector<double> delays;
  for (int i = 0; i < 20; ++i) {
    const std::string port = "/dev/ttyACM" + std::to_string(i);
    stations[0]->Plugged(port, "FTEND" + std::to_string(i));
    std::this_thread::sleep_for(300ms);
    const auto ended = Clock::now();
    stations[0]->Gone(port, i, 0);
    const auto heard = listeners.AllWithout(port, ended);
    if (heard) delays.push_back(Ms(*heard - ended));
  }
  if (delays.empty()) {
    std::fprintf(stderr, "no event reached the clients\n");
    return 1;
  }
  const auto [median, p95] = Spread(delays);
  std::printf(
      "an adapter's end to the event in all %zu clients: median %.1f ms, p95 %.1f ms "
      "(%zu of 20 ends)\n",
      listeners.Count(), median, p95, delays.size());
  serve.Stop();
  return 0;
}
