// Measures the line's web page (db serve) and db report on a throwaway
// server of its own holding a plant's years of production (10 million
// records, 2.5 million a year) and 50 stations' live state: the time to
// fill it and to add the page index to it (db init of a database of the
// schema before), the time to serve each page, its JSON and its CSV
// (median and 95th percentile), the deepest page of a year's range both
// as the pages link it (after a record) and as an old link's page number
// does (an offset), db report of a month; the CSV of every record and the
// server's peak memory; the Line page's time while 300 idle sockets and
// 200 live clients that never read fill the server's caps; then 50 live
// clients at once: the server's CPU while idle and while the stations
// report progress, and the delay from an adapter's end (the station's
// state written) to the event in every client. Last, how often each index
// of the records was used, and whether a query read the whole table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "line/db_schema.h"
#include "line/live_state.h"
#include "line/web/queries.h"
#include "tests/pg_server.h"
#include "tests/web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Connected;
using testing_support::HttpRequest;
using testing_support::PgServer;

// The records, unless the first argument says how many.
constexpr int kRecords = 10'000'000;
// Records in the one large CSV it downloads.
constexpr int kCsvRecords = 200'000;
// Filled in parts, each a statement of its own, two at a time.
constexpr int kFillPart = 1'000'000;
// 2.5 million records a year: one every 12.6144 s.
constexpr char kRecordSpacing[] = "12614.4 milliseconds";
constexpr int kStations = 50;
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

// The process's peak resident memory, as /proc says it.
std::string PeakMemory(pid_t pid) {
  const auto kb = testing_support::PeakMemoryKb(pid);
  return kb ? std::to_string(*kb) + " kB" : "unknown";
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

// Runs `sql` in `db`; false, having said why, when it failed.
bool Ran(const std::string& db, const std::string& sql) {
  const std::string answer = PgServer::Query(db, sql);
  if (answer.rfind("ERROR", 0) != 0) return true;
  std::fprintf(stderr, "%s\n%s\n", sql.c_str(), answer.c_str());
  return false;
}

// Runs sw40913-cli with `words` `times` times, its median and 95th
// percentile in ms; none when a run failed.
std::optional<std::pair<double, double>> CliSpread(const std::vector<std::string>& words,
                                                   int times) {
  std::vector<double> spent;
  for (int i = 0; i < times; ++i) {
    std::vector<std::string> command{SW40913_CLI};
    command.insert(command.end(), words.begin(), words.end());
    const auto began = Clock::now();
    const testing_support::CliRun run = testing_support::RunProgram(command, {}, 60s);
    spent.push_back(Ms(Clock::now() - began));
    if (run.code != 0) {
      std::fprintf(stderr, "%s: %s\n", words[0].c_str(), run.err.c_str());
      return std::nullopt;
    }
  }
  return Spread(spent);
}

// A MAC and a USB serial of the nth record, as the fill writes them.
std::string MacOf(long long n) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%012llX", 0x001122340000LL + n);
  return text;
}
std::string SerialOf(long long n) {
  char text[16];
  std::snprintf(text, sizeof text, "FT%06llx", n);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : kRecords;
  if (records < 1000) {
    std::fprintf(stderr, "usage: line_page_bench [records, at least 1000]\n");
    return 2;
  }
  PgServer server;
  if (!server.Problem().empty()) {
    std::fprintf(stderr, "no PostgreSQL server: %s\n", server.Problem().c_str());
    return 1;
  }
  // The schema before the page index, as a line that has run for years
  // has it; db init adds the index below.
  const auto older = testing_support::SchemaDatabase(server, line::KnownSchemaVersion() - 1);
  if (!older) {
    std::fprintf(stderr, "schema: %s\n", older.error().text.c_str());
    return 1;
  }
  const std::string& db = *older;
  // Years of 50 stations' records, one in twelve failing, the newest now;
  // built by the server itself (generate_series), a million a statement.
  if (!Ran(db, "CREATE TABLE bench_clock AS SELECT now() AS t0")) return 1;
  const auto fillBegan = Clock::now();
  std::atomic<int> nextPart{0};
  std::atomic<bool> fillFailed{false};
  const auto fill = [&] {
    for (int part; (part = nextPart++) * kFillPart < records && !fillFailed;) {
      const std::string first = std::to_string(part * kFillPart + 1),
                        last = std::to_string(std::min(records, (part + 1) * kFillPart));
      fillFailed =
          fillFailed ||
          !Ran(db,
               "INSERT INTO adapter_record (id, record) SELECT gen_random_uuid(), "
               "jsonb_build_object('time', to_char(((SELECT t0 FROM bench_clock) - n * interval '" +
                   std::string(kRecordSpacing) +
                   "') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'station', 'line-pc' "
                   "|| (n % 50 + 1), 'port', '/dev/ttyUSB' || (n % 4), 'usbSerial', 'FT' || "
                   "lpad(to_hex(n), 6, '0'), 'image', 'Sim40913.sim', 'imageSha256', "
                   "repeat('3a1f', 16), 'status', CASE WHEN n % 12 = 0 THEN 'Write Firmware: no "
                   "answer' ELSE 'Update Done' END, 'exitCode', CASE WHEN n % 12 = 0 THEN 5 ELSE 0 "
                   "END, 'seconds', 38 + n % 9, 'macWritten', '0x' || upper(lpad(to_hex("
                   "x'001122340000'::bigint + n), 12, '0'))) FROM generate_series(" +
                   first + ", " + last + ") n");
    }
  };
  {
    std::thread second(fill);
    fill();
    second.join();
  }
  if (fillFailed) return 1;
  const double fillSeconds = Ms(Clock::now() - fillBegan) / 1000;
  const auto initBegan = Clock::now();
  const testing_support::CliRun init =
      testing_support::RunProgram({SW40913_CLI, "db", "init", "--db", db}, {}, 3600s);
  if (init.code != 0) {
    std::fprintf(stderr, "db init: %s\n", init.err.c_str());
    return 1;
  }
  const double initSeconds = Ms(Clock::now() - initBegan) / 1000;
  if (!Ran(db, "ANALYZE")) return 1;
  std::printf(
      "%d records filled in %.0f s (two statements at a time); db init added the page "
      "index to them in %.1f s (%s)\n",
      records, fillSeconds, initSeconds, init.out.substr(0, init.out.find('\n')).c_str());
  // Each index's use from here on, counted by the server.
  if (!Ran(server.SuperuserConninfo(db), "SELECT pg_stat_reset()")) return 1;

  std::vector<std::unique_ptr<line::LiveState>> stations;
  for (int i = 1; i <= kStations; ++i) {
    stations.push_back(std::make_unique<line::LiveState>("line-pc" + std::to_string(i),
                                                         std::make_shared<line::LineClient>(db)));
    for (int port = 0; port < 4; ++port) {
      stations.back()->Plugged("/dev/ttyUSB" + std::to_string(port),
                               "FT00000" + std::to_string(port));
      stations.back()->Stage("/dev/ttyUSB" + std::to_string(port), "Write Firmware", 40);
    }
  }
  // Served as the docs do, by a login of the viewers' group.
  if (!Ran(db, "CREATE ROLE shift LOGIN IN ROLE sw40913_viewer")) return 1;
  testing_support::ServeProcess serve(db + " user=shift");
  if (serve.Port() == 0) {
    std::fprintf(stderr, "db serve did not come up\n");
    return 1;
  }
  // A year in the middle of the records, the oldest page of it (past the
  // record before it, as the pages link it) and its page number.
  const std::string from =
      PgServer::Query(db, "SELECT to_char(t0 - interval '2 years', 'YYYY-MM-DD') FROM bench_clock");
  const std::string to =
      PgServer::Query(db, "SELECT to_char(t0 - interval '1 year', 'YYYY-MM-DD') FROM bench_clock");
  const std::string range = "from=" + from + "&to=" + to;
  const std::string inRange =
      " FROM unit_record WHERE time >= '" + from + "' AND time < '" + to + "'";
  const std::string beforeDeepest =
      PgServer::Query(db, "SELECT id" + inRange +
                              " ORDER BY coalesce(time, 'infinity'), id DESC OFFSET 50 LIMIT 1");
  const std::string yearRecords = PgServer::Query(db, "SELECT count(*)" + inRange);
  const int deepestPage = (std::stoi(yearRecords) - 1) / line::web::kPageSize;
  const std::string day =
      PgServer::Query(db,
                      "SELECT 'from=' || to_char(t0 - interval '1 day', 'YYYY-MM-DD') || '&to=' || "
                      "to_char(t0, 'YYYY-MM-DD') FROM bench_clock");
  const std::string month =
      PgServer::Query(db, "SELECT to_char(t0 - interval '30 days', 'YYYY-MM-DD') FROM bench_clock");
  // A unit from three years back (of four), by its MAC in the form people write
  // and by its USB serial.
  const long long unit = records * 3LL / 4;
  const std::string mac = MacOf(unit), serial = SerialOf(unit);
  std::string colons;
  for (std::size_t i = 2; i < mac.size(); i += 2) colons += (i > 2 ? ":" : "") + mac.substr(i, 2);

  std::printf("%d stations with 4 adapters each in work; a year's range %s holds %s records\n\n",
              kStations, range.c_str(), yearRecords.c_str());
  std::printf("%-40s %10s %10s %10s\n", "page", "median ms", "p95 ms", "bytes");
  const std::vector<std::pair<std::string, std::string>> pages{
      {"/", "/"},
      {"/api/line", "/api/line"},
      {"/yield", "/yield"},
      {"/api/yield", "/api/yield"},
      {"/units", "/units"},
      {"/api/units", "/api/units"},
      {"/units?q=MAC", "/units?q=" + colons},
      {"/api/units?q=MAC", "/api/units?q=" + colons},
      {"/units.csv?q=MAC", "/units.csv?q=" + mac},
      {"/units?q=SERIAL", "/units?q=" + serial},
      {"/api/units?q=SERIAL", "/api/units?q=" + serial},
      {"/units.csv?q=SERIAL", "/units.csv?q=" + serial},
      {"/units?YEAR&older= (deepest page)", "/units?" + range + "&older=" + beforeDeepest},
      {"/api/units?YEAR&older= (deepest page)", "/api/units?" + range + "&older=" + beforeDeepest},
      {"/units?YEAR&newer= (next to it)", "/units?" + range + "&newer=" + beforeDeepest},
      {"/units?YEAR&page=100 (an old link)",
       "/units?" + range + "&page=" + std::to_string(line::web::kDeepestPageNumber)},
      {"/units.csv?DAY (a day's records)", "/units.csv?" + day},
      {"/projects", "/projects"},
      {"/api/projects", "/api/projects"},
  };
  for (const auto& [name, page] : pages) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < kRequests; ++i) {
      const auto began = Clock::now();
      const auto reply = HttpRequest(serve.Port(), "GET", page);
      times.push_back(Ms(Clock::now() - began));
      bytes = reply.body.size();
      if (reply.status != 200) {
        std::fprintf(stderr, "%s: %u %s\n%s\n", page.c_str(), reply.status, reply.body.c_str(),
                     serve.Stop().err.c_str());
        return 1;
      }
    }
    const auto [median, p95] = Spread(times);
    std::printf("%-40s %10.1f %10.1f %10zu\n", name.c_str(), median, p95, bytes);
  }
  // An old link's page number, answered by an offset as far as it
  // reaches; the year's deepest page is refused at once.
  {
    const auto began = Clock::now();
    const auto reply = HttpRequest(serve.Port(), "GET",
                                   "/units?" + range + "&page=" + std::to_string(deepestPage));
    std::printf("%-40s %10.1f (once: %u)\n",
                ("/units?YEAR&page=" + std::to_string(deepestPage)).c_str(),
                Ms(Clock::now() - began), reply.status);
  }
  for (const auto& [name, words] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"db report --since (a month)", {"db", "report", "--db", db, "--since", month}},
           {"db report --json --since (a month)",
            {"--json", "db", "report", "--db", db, "--since", month}},
           {"db find MAC", {"db", "find", "--db", db, colons}}}) {
    const auto spread = CliSpread(words, 10);
    if (!spread) return 1;
    std::printf("%-40s %10.1f %10.1f (10 runs, the program's start included)\n", name.c_str(),
                spread->first, spread->second);
  }

  // The newest 200,000 records as one CSV, sent as it is read: the most
  // memory the server has held, before it and after.
  {
    const int wanted = std::min(records, kCsvRecords);
    const std::string since =
        PgServer::Query(db,
                        "SELECT to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') FROM "
                        "unit_record ORDER BY time DESC, id OFFSET " +
                            std::to_string(wanted - 1) + " LIMIT 1");
    const std::string before = PeakMemory(serve.Pid());
    const auto began = Clock::now();
    const auto csv = HttpRequest(serve.Port(), "GET", "/units.csv?from=" + since);
    const double ms = Ms(Clock::now() - began);
    long rows = -1;  // its header line aside
    for (const char c : csv.body) rows += c == '\n';
    std::printf(
        "\n/units.csv of the newest %d records: %u, %ld rows, %.1f ms, %zu bytes; server's "
        "peak memory %s before it, %s after\n",
        wanted, csv.status, rows, ms, csv.body.size(), before.c_str(),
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
  // Every adapter of every station a step further each second: 200
  // progress changes a second, as 50 busy stations make.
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
  std::printf("\n%zu live clients: server CPU %.1f %% idle, %.1f %% while %d stations work\n",
              listeners.Count(), idle, working, kStations);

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
  // The server counts an index's use when a session ends.
  std::this_thread::sleep_for(2s);
  std::printf("\nindex scans of the records during the run: %s; whole-table reads: %s\n",
              PgServer::Query(db,
                              "SELECT string_agg(indexrelname || ' ' || idx_scan, ', ' ORDER BY "
                              "indexrelname) FROM pg_stat_user_indexes WHERE relname = "
                              "'adapter_record'")
                  .c_str(),
              PgServer::Query(db,
                              "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = "
                              "'adapter_record'")
                  .c_str());
  return 0;
}
