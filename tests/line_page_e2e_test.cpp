// The line's web page (db serve) against the tests' PostgreSQL: a station
// at work seen live in headless Chromium, the yield against db report,
// hostile values shown as text, the refusals, and the CSV of a search.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "line/db_schema.h"
#include "line/pg.h"
#include "line/web/queries.h"
#include "tests/db_fixture.h"
#include "tests/web_client.h"

namespace {

using namespace station_testing;
using testing_support::Browser;
using testing_support::Connected;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::ParseJson;
using testing_support::ServeProcess;

// Rows of CSV text (RFC 4180: quoted fields, doubled quotes, CRLF).
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

// What `fd` received until it held `until`, was closed, or `bound` passed.
std::string ReadUntil(int fd, const std::string& until, std::chrono::seconds bound) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

class LinePageTest : public DbTest {
 protected:
  // The texts of a table body's rows, cells joined by " | ", rows by "\n".
  static std::string RowsOf(const std::string& id) {
    return "[...document.querySelectorAll('#" + id +
           " tr')].map(r => [...r.cells].map(c => c.textContent.trim()).join(' | '))"
           ".join('\\n')";
  }
};

// A station at work: the open Line page shows the adapter in work and then
// its result, by live events alone; the Yield page's bars count what db
// report counts; db find takes the unit's MAC in each form people write.
TEST_F(LinePageTest, BrowserFollowsTheStationLiveAndYieldMatchesTheReport) {
  MakePool();
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0) << "db serve did not come up";
  Browser browser(serve.Url("/"));
  ASSERT_EQ(browser.Problem(), "");
  // Gone if the page were loaded again.
  ASSERT_EQ(browser.Evaluate("window.kept = 'same page'"), "same page");

  std::unique_ptr<sim::SimProcess> slow, refusing;
  std::string barsInWork;
  int step = 0;
  const CliRun station = RunCli(
      DbStationArguments(Link("*")),
      [&](pid_t pid, const CliRun& sofar) {
        if (step == 0 && sofar.err.find("Station ready") != std::string::npos) {
          slow = Plug("slow", {"--flash-ms", "3000"});
          step = 1;
        } else if (step == 1) {
          const std::string adapters = browser.Evaluate(RowsOf("adapters"));
          if (adapters.find(Link("slow") + " |  | Write Firmware") != std::string::npos) {
            barsInWork = browser.Evaluate("document.querySelectorAll('#adapters progress').length");
            refusing = Plug("refusing", {"--refuse-write-every", "1"});
            step = 2;
          }
        } else if (step == 2 && DoneEvents(sofar.out) == 2) {
          ::kill(pid, SIGINT);
          step = 3;
        }
      },
      120s);
  ASSERT_EQ(step, 3) << station.err;
  EXPECT_EQ(barsInWork, "1");

  // The results arrive, the adapters leave, the station shows as stopped.
  const std::string recent = browser.WaitFor(RowsOf("recent") + ".split('\\n').length", "2", 20s);
  EXPECT_EQ(recent, "2");
  const std::string results = browser.Evaluate(RowsOf("recent"));
  EXPECT_NE(results.find(Link("slow")), std::string::npos) << results;
  EXPECT_NE(results.find("Update Done"), std::string::npos) << results;
  EXPECT_EQ(browser.WaitFor(RowsOf("adapters"), "", 20s), "");
  EXPECT_NE(browser.WaitFor(RowsOf("stations") + ".includes('stopped')", "true", 20s), "false");
  EXPECT_EQ(browser.Evaluate("window.kept"), "same page");

  const CliRun report = Db({"--json", "db", "report"});
  ASSERT_EQ(report.code, 0) << report.err;
  const auto reported = ParseJson(report.out);
  ASSERT_TRUE(reported) << report.out;
  std::map<std::string, std::string> expected;
  for (const auto& entry : (*reported)["report"]) {
    const long long units = entry["units"], passed = entry["passed"];
    expected[entry["station"]] = std::to_string(passed) + "/" + std::to_string(units - passed);
  }
  ASSERT_EQ(expected.size(), 1u) << report.out;
  ASSERT_TRUE(browser.Open(serve.Url("/yield")));
  const std::string bars = browser.Evaluate(
      "[...document.querySelectorAll('#stations g.bar')].map(g => g.dataset.label + '=' + "
      "g.dataset.passed + '/' + g.dataset.failed).join(',')");
  EXPECT_EQ(bars, expected.begin()->first + "=" + expected.begin()->second);
  EXPECT_EQ(expected.begin()->second, "1/1");
  // Drawn: a green and a red bar, each half the chart.
  EXPECT_EQ(browser.Evaluate("[...document.querySelectorAll('#stations g.bar rect')].map(r => "
                             "r.getAttribute('fill') + ' ' + r.getBBox().height.toFixed(0))"
                             ".join(', ')"),
            "#2e7d32 95, #c62828 95");
  const std::string hours = browser.Evaluate(
      "[...document.querySelectorAll('#hours g.bar')].reduce((n, g) => n + "
      "Number(g.dataset.passed) + Number(g.dataset.failed), 0) + ' in ' + "
      "document.querySelectorAll('#hours g.bar').length");
  EXPECT_EQ(hours, "2 in 24");

  const std::string mac = Query(
      "SELECT record->>'macWritten' FROM adapter_record "
      "WHERE record->>'macWritten' IS NOT NULL");
  ASSERT_EQ(mac.size(), 14u) << mac;
  const std::string digits = mac.substr(2);
  std::string colons, dashes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    colons += (i ? ":" : "") + digits.substr(i, 2);
    dashes += (i ? "-" : "") + digits.substr(i, 2);
  }
  for (const std::string& form : {mac, digits, colons, dashes}) {
    const CliRun found = Db({"--json", "db", "find", form});
    EXPECT_EQ(found.code, 0) << found.err;
    const auto records = ParseJson(found.out);
    ASSERT_TRUE(records) << found.out;
    EXPECT_EQ((*records)["records"].size(), 1u) << form;
  }
  const CliRun stopped = serve.Stop();
  EXPECT_EQ(stopped.code, 0) << stopped.err;
}

// What a unit, a station or a person could put into the database.
constexpr char kHostileSerial[] = "<script>window.ran=1</script>\"quoted\", 'single' Grüße";
constexpr char kHostileResult[] =
    "Write Firmware: <img src=x onerror=\"window.ran=2\">, \"no\"\nline";
constexpr char kHostileStation[] = "<b>st&tion</b>";

class HostileTest : public LinePageTest {
 protected:
  void SetUp() override {
    LinePageTest::SetUp();
    MakePool();
    const auto text = [](const std::string& value) {
      std::string quoted = "'";
      for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      return quoted + "'";
    };
    const std::string record =
        "jsonb_build_object('time', '2026-12-16T10:00:00Z', 'station', " + text(kHostileStation) +
        ", 'port', '/dev/ttyUSB0', 'usbSerial', " + text(kHostileSerial) +
        ", 'image', 'a,b.sim', 'imageSha256', 'ab', 'status', " + text(kHostileResult) +
        ", 'exitCode', 2, 'seconds', 1.5, 'macUnused', '0x02AB00001000')";
    ASSERT_EQ(Query("INSERT INTO adapter_record (id, record) VALUES "
                    "('6f1c1b8e-3c4e-4d6a-9a7e-0c1d2e3f4a5b', " +
                    record + ") RETURNING 1"),
              "1");
    ASSERT_EQ(Query("INSERT INTO station_state (station, started_at, heartbeat_at) VALUES (" +
                    text(kHostileStation) + ", now(), now() - interval '1 hour') RETURNING 1"),
              "1");
    ASSERT_EQ(Query("INSERT INTO adapter_in_work (station, port, usb_serial, stage, percent) "
                    "VALUES (" +
                    text(kHostileStation) + ", '/dev/ttyUSB1', " + text(kHostileSerial) +
                    ", 'Write Firmware', 40) RETURNING 1"),
              "1");
  }
};

// Every page shows the hostile values escaped, the JSON gives them back
// exactly, and in the browser they are text that never runs.
TEST_F(HostileTest, ValuesShowAsTextAndNeverRun) {
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  for (const char* page : {"/", "/yield", "/units", "/units?q=02:AB:00:00:10:00", "/projects"}) {
    const HttpReply reply = HttpRequest(serve.Port(), "GET", page);
    EXPECT_EQ(reply.status, 200u) << page;
    EXPECT_EQ(reply.body.find("<script>window"), std::string::npos) << page;
    EXPECT_EQ(reply.body.find("<img src=x"), std::string::npos) << page;
    EXPECT_EQ(reply.body.find("<b>st&tion"), std::string::npos) << page;
    EXPECT_EQ(reply.Header("content-security-policy").find("default-src 'self'"), 0u) << page;
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.Header("referrer-policy"), "no-referrer");
  }
  const HttpReply units = HttpRequest(serve.Port(), "GET", "/api/units?q=0x02AB00001000");
  EXPECT_EQ(units.Header("content-type"), "application/json");
  const auto json = ParseJson(units.body);
  ASSERT_TRUE(json) << units.body;
  ASSERT_EQ((*json)["records"].size(), 1u) << units.body;
  EXPECT_EQ((*json)["records"][0]["usbSerial"], kHostileSerial);
  EXPECT_EQ((*json)["records"][0]["result"], kHostileResult);
  const auto line = ParseJson(HttpRequest(serve.Port(), "GET", "/api/line").body);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["stations"][0]["state"], "not responding");

  Browser browser(serve.Url("/units?q=02ab00001000"));
  ASSERT_EQ(browser.Problem(), "");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#units td:nth-child(4)').textContent"),
            kHostileSerial);
  ASSERT_TRUE(browser.Open(serve.Url("/")));
  // The live event has filled the tables again, with text.
  EXPECT_EQ(browser.WaitFor("document.querySelector('#adapters td:nth-child(3)')?.textContent",
                            kHostileSerial, 20s),
            kHostileSerial);
  EXPECT_EQ(browser.Evaluate("document.querySelector('#stations td').textContent"),
            kHostileStation);
  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('#stations b, #recent img').length"), "0");
  EXPECT_EQ(browser.Evaluate("String(window.ran)"), "undefined");
}

// A search with SQL in it finds nothing and harms nothing; what the site
// does not serve is refused with the status that says why.
TEST_F(HostileTest, SqlInASearchAndRequestsOutsideTheSiteAreRefused) {
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  for (const char* search : {"/api/units?q=%27%3B%20DROP%20TABLE%20adapter_record%3B%20--",
                             "/api/units?q=x%27%20OR%20%271%27%3D%271"}) {
    const HttpReply reply = HttpRequest(serve.Port(), "GET", search);
    EXPECT_EQ(reply.status, 200u) << search;
    EXPECT_EQ(reply.body, R"({"page":0,"more":false,"records":[]})") << search;
  }
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_record"), "1");

  struct Refusal {
    const char* method;
    const char* target;
    testing_support::Headers headers;
    unsigned status;
  };
  const std::vector<Refusal> refusals{
      {"GET", "/", {{"Host", "evil.example:8040"}}, 421},
      {"GET", "/", {{"Host", "127.0.0.1.evil.example"}}, 421},
      {"POST", "/api/units", {}, 405},
      {"DELETE", "/", {}, 405},
      {"GET", "/../../etc/passwd", {}, 404},
      {"GET", "/api/../etc/passwd", {}, 404},
      {"GET", "/units.csv/../../x", {}, 404},
      {"GET", "http://127.0.0.1/", {}, 400},
      {"GET", "/api/units?from=yesterday%27", {}, 400},
  };
  for (const Refusal& refusal : refusals) {
    const HttpReply reply =
        HttpRequest(serve.Port(), refusal.method, refusal.target, refusal.headers);
    EXPECT_EQ(reply.status, refusal.status) << refusal.method << " " << refusal.target;
  }
  EXPECT_EQ(HttpRequest(serve.Port(), "POST", "/").Header("allow"), "GET, HEAD");
  const HttpReply head = HttpRequest(serve.Port(), "HEAD", "/units");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.Header("content-length"), "0");
}

// Beyond the loopback only with a token, which is taken from the header or
// the cookie and never written out.
TEST_F(HostileTest, ATokenGuardsEveryOtherAddress) {
  const CliRun refused = Db({"db", "serve", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("--token-file"), std::string::npos) << refused.err;

  constexpr char kToken[] = "line-token-0123456789abcdef";
  const fs::path file = dir_.Path() / "token";
  std::ofstream(file) << kToken << "\n";
  ServeProcess serve(
      Viewer(), {"--listen", "0.0.0.0:0", "--token-file", file.string(), "--host", "127.0.0.1"});
  ASSERT_NE(serve.Port(), 0);
  struct Access {
    testing_support::Headers headers;
    unsigned status;
  };
  const std::vector<Access> accesses{
      {{}, 401},
      {{{"Authorization", "Bearer wrong-token-0123456789abcdef"}}, 401},
      {{{"Authorization", std::string("Bearer ") + kToken}}, 200},
      {{{"Cookie", std::string("other=1; sw40913_token=") + kToken}}, 200},
      {{{"Cookie", "sw40913_token=line-token"}}, 401},
  };
  for (const Access& access : accesses) {
    const HttpReply reply = HttpRequest(serve.Port(), "GET", "/api/line", access.headers);
    EXPECT_EQ(reply.status, access.status)
        << (access.headers.empty() ? "none" : access.headers[0].second);
  }
  // The sign-in form needs the script before the token is there.
  EXPECT_EQ(HttpRequest(serve.Port(), "GET", "/app.js").status, 200u);
  const CliRun stopped = serve.Stop();
  EXPECT_EQ((stopped.out + stopped.err).find(kToken), std::string::npos);
}

// The CSV of a search reads back as the same records, commas, quotes and
// line ends inside fields kept.
TEST_F(HostileTest, CsvOfASearchReadsBackAsTheRecords) {
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const HttpReply csv = HttpRequest(serve.Port(), "GET", "/units.csv?q=02-ab-00-00-10-00");
  EXPECT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.Header("content-disposition"), "attachment; filename=\"units.csv\"");
  const auto json =
      ParseJson(HttpRequest(serve.Port(), "GET", "/api/units?q=02-ab-00-00-10-00").body);
  ASSERT_TRUE(json);
  const auto rows = CsvRows(csv.body);
  ASSERT_EQ(rows.size(), 2u) << csv.body;
  const auto& record = (*json)["records"][0];
  ASSERT_EQ(rows[0].size(), record.size());
  std::size_t column = 0;
  for (const auto& [key, value] : record.items()) {
    EXPECT_EQ(rows[0][column], key);
    const std::string text = value.is_null()      ? ""
                             : value.is_string()  ? value.get<std::string>()
                             : value.is_boolean() ? (value.get<bool>() ? "yes" : "no")
                                                  : value.dump();
    EXPECT_EQ(rows[1][column], text) << key;
    ++column;
  }
  EXPECT_EQ(rows[1][3], kHostileSerial);
  EXPECT_EQ(rows[1][8], kHostileResult);
}

// Hundreds of sockets that never send a request and live clients that
// never read take none of the pages' places: a page loads while they are
// open. Each kind is let go in its time: a silent socket after its first
// request's bound, and live connections beyond their cap at once; the
// live ones kept get a comment now and then, which finds a peer gone.
TEST_F(HostileTest, IdleSocketsAndSilentLiveClientsLeaveThePagesReachable) {
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  std::vector<int> idle, live;
  for (int i = 0; i < 300; ++i) idle.push_back(Connected(serve.Port()));
  const std::string events =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.Port()) + "\r\n\r\n";
  for (int i = 0; i < 200; ++i) live.push_back(Connected(serve.Port(), events));
  EXPECT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
  EXPECT_EQ(std::count(live.begin(), live.end(), -1), 0);

  Browser browser(serve.Url("/"));
  ASSERT_EQ(browser.Problem(), "");
  EXPECT_EQ(
      browser.WaitFor("document.querySelector('#stations td')?.textContent", kHostileStation, 20s),
      kHostileStation);
  const HttpReply page = HttpRequest(serve.Port(), "GET", "/units");
  EXPECT_EQ(page.status, 200u) << page.body;

  int kept = 0, refused = 0, keptFd = -1;
  for (const int fd : live) {
    const std::string answer = ReadUntil(fd, "\r\n\r\n", 5s);
    if (answer.starts_with("HTTP/1.1 200") && kept++ == 0) keptFd = fd;
    refused += answer.starts_with("HTTP/1.1 503");
  }
  // 64 from one address at most.
  EXPECT_EQ(kept, 64);
  EXPECT_GT(refused, 0);
  // A socket that sends nothing is closed long before the 30 s a kept
  // connection may wait.
  const int silent = Connected(serve.Port());
  const auto closed = [](int fd) {
    char byte;
    return ReadUntil(fd, "HTTP", 20s).empty() && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(closed(silent));
  ASSERT_GE(keptFd, 0);
  EXPECT_NE(ReadUntil(keptFd, ": keep-alive\n\n", 30s).find(": keep-alive\n\n"), std::string::npos);
  EXPECT_TRUE(closed(idle[0]));
  ::close(silent);
  for (const int fd : idle) ::close(fd);
  for (const int fd : live) ::close(fd);
}

// A search's bad values answer 400 with our words, never the database's;
// its times are UTC whatever the database's own time zone.
TEST_F(HostileTest, BadSearchValuesAnswer400AndTimesAreUtc) {
  ASSERT_EQ(Query("DO $$BEGIN EXECUTE format('ALTER DATABASE %I SET timezone = %L', "
                  "current_database(), 'Pacific/Kiritimati'); END$$"),
            "");
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const struct {
    const char* target;
    const char* text;
  } bad[] = {
      {"/api/units?from=2026-13-45", "from and to: a date or a time\n"},
      {"/units?to=2026-02-30", "from and to: a date or a time\n"},
      {"/units.csv?from=2026-12-01T25:00", "from and to: a date or a time\n"},
      {"/units?page=x", "page: a number\n"},
      {"/api/units?page=101", "page: 100 at most; the Older links go on from there\n"},
      {"/api/units?q=%FF", "q: UTF-8 text\n"},
      {"/units?q=a%00b", "q: UTF-8 text\n"},
      {"/units?older=1%27%20OR%201=1", "older and newer: a record's id\n"},
      {"/api/units?newer=6f1c1b8e-3c4e-4d6a-9a7e-0c1d2e3f4a5", "older and newer: a record's id\n"},
      {"/units?page=1&older=6f1c1b8e-3c4e-4d6a-9a7e-0c1d2e3f4a5b",
       "page, older and newer: one at most\n"},
  };
  for (const auto& c : bad) {
    const HttpReply reply = HttpRequest(serve.Port(), "GET", c.target);
    EXPECT_EQ(reply.status, 400u) << c.target;
    EXPECT_EQ(reply.body, c.text) << c.target;
  }
  // The record is at 2026-12-16T10:00:00Z: 20:00 the same day is after it
  // in UTC, though before it on Kiritimati (UTC+14).
  const auto count = [&](const std::string& query) {
    const auto json = ParseJson(HttpRequest(serve.Port(), "GET", "/api/units?" + query).body);
    return json ? (*json)["records"].size() : 99u;
  };
  EXPECT_EQ(count("from=2026-12-16T20:00"), 0u);
  EXPECT_EQ(count("from=2026-12-16T09:59"), 1u);
  EXPECT_EQ(count("to=2026-12-16T10:00"), 0u);
  EXPECT_EQ(count("from=2026-12-16T20:00%2B14:00"), 1u);
  const auto line = ParseJson(HttpRequest(serve.Port(), "GET", "/api/units").body);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["records"][0]["time"], "2026-12-16T10:00:00Z");
}

// A text that would run as a formula in a spreadsheet is written as text
// in the CSV, and exactly as it is in the JSON.
TEST_F(HostileTest, CsvGuardsFormulasAndTheJsonKeepsThem) {
  ASSERT_EQ(Query("INSERT INTO adapter_record (id, record) VALUES (gen_random_uuid(), "
                  "jsonb_build_object('time', '2026-12-16T11:00:00Z', 'station', "
                  "'=HYPERLINK(\"http://evil.example\")', 'port', '@SUM(A1)', 'usbSerial', "
                  "'FTFORMULA', 'image', 'a.sim', 'imageSha256', 'ab', 'status', '-1+2', "
                  "'exitCode', 2, 'seconds', 1.5)) RETURNING 1"),
            "1");
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const auto rows = CsvRows(HttpRequest(serve.Port(), "GET", "/units.csv?q=FTFORMULA").body);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "'=HYPERLINK(\"http://evil.example\")");
  EXPECT_EQ(rows[1][2], "'@SUM(A1)");
  EXPECT_EQ(rows[1][8], "'-1+2");
  EXPECT_EQ(rows[1][11], "1.5");
  const auto json = ParseJson(HttpRequest(serve.Port(), "GET", "/api/units?q=FTFORMULA").body);
  ASSERT_TRUE(json);
  ASSERT_EQ((*json)["records"].size(), 1u);
  EXPECT_EQ((*json)["records"][0]["station"], "=HYPERLINK(\"http://evil.example\")");
  EXPECT_EQ((*json)["records"][0]["result"], "-1+2");
}

// A download's records come up to its bound and no further, and at the
// end it knows whether the search had more; exactly the bound is no cut.
TEST_F(HostileTest, ADownloadStopsAtItsBoundAndSaysWhetherItLeftRecordsOut) {
  ASSERT_EQ(Query("WITH added AS (INSERT INTO adapter_record (id, record) SELECT "
                  "gen_random_uuid(), jsonb_build_object('time', '2026-12-16T11:00:00Z', "
                  "'station', 'bound', 'usbSerial', 'FTBOUND' || n, 'status', 'Update Done', "
                  "'exitCode', 0) FROM generate_series(1, 4) n RETURNING 1) SELECT count(*) "
                  "FROM added"),
            "4");
  line::pg::Connection db(db_);
  ASSERT_TRUE(db.Ok()) << db.Problem();
  const struct {
    long long bound;
    std::size_t given;
    bool cut;
  } cases[] = {{3, 3, true}, {5, 5, false}, {6, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    line::web::UnitRecords records(db, line::web::UnitSearch{}, c.bound);
    std::size_t given = 0;
    for (int batches = 0; !records.Ended() && batches < 10; ++batches) {
      const auto next = records.Next();
      ASSERT_TRUE(next.ok()) << next.error().text;
      given += next->size();
    }
    EXPECT_TRUE(records.Ended());
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(records.Cut(), c.cut);
  }
}

// Records enough that their CSV outgrows what the kernel's buffers hold
// of a download, at one a second from 2026-12-16 12:00.
constexpr int kBulkRecords = 50000;

class CsvDownloadTest : public HostileTest {
 protected:
  void SetUp() override {
    HostileTest::SetUp();
    ASSERT_EQ(Query("WITH added AS (INSERT INTO adapter_record (id, record) SELECT "
                    "gen_random_uuid(), jsonb_build_object('time', to_char(timestamp "
                    "'2026-12-16 12:00' + n * interval '1 second', "
                    "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'station', 'bulk', 'port', "
                    "'/dev/ttyUSB0', 'usbSerial', 'FTBULK' || n, 'image', 'a.sim', "
                    "'imageSha256', 'ab', 'status', 'Update Done', 'exitCode', 0, 'seconds', 1) "
                    "FROM generate_series(1, " +
                    std::to_string(kBulkRecords) + ") n RETURNING 1) SELECT count(*) FROM added"),
              std::to_string(kBulkRecords));
  }

  // A download whose client takes nothing after the header: with a small
  // receive buffer, the server soon waits on it with the rest unsent.
  int StalledDownload(unsigned short port) {
    const int fd = Connected(
        port, "GET /units.csv HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
        4096);
    EXPECT_NE(ReadUntil(fd, "\r\n\r\n", 20s).find("HTTP/1.1 200"), std::string::npos);
    return fd;
  }
};

// Every record of a search goes out, newest first, in chunks as it is
// read, however long the first part took to come.
TEST_F(CsvDownloadTest, AHugeSearchStreamsEveryRecord) {
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  // The page is slower to make than a new connection may take to ask for
  // it (a lock on the records holds it), and too large to go out at once:
  // it must still reach the browser whole.
  line::pg::Connection owner(db_);
  ASSERT_TRUE(owner.Ok()) << owner.Problem();
  auto locked = std::make_unique<line::pg::Transaction>(owner);
  ASSERT_TRUE(locked->Exec("LOCK TABLE adapter_record IN ACCESS EXCLUSIVE MODE").Ok());
  std::thread release([&locked] {
    std::this_thread::sleep_for(7s);
    locked.reset();
  });
  const HttpReply csv = HttpRequest(serve.Port(), "GET", "/units.csv");
  release.join();
  EXPECT_EQ(csv.status, 200u) << csv.body;
  EXPECT_EQ(csv.Header("transfer-encoding"), "chunked");
  const auto rows = CsvRows(csv.body);
  ASSERT_EQ(rows.size(), 1u + kBulkRecords + 1u);
  EXPECT_EQ(rows[1][3], "FTBULK50000");
  EXPECT_EQ(rows[kBulkRecords][3], "FTBULK1");
  // The hostile record of the morning, the oldest, comes last.
  EXPECT_EQ(rows.back()[3], kHostileSerial);
  const auto narrowed = CsvRows(HttpRequest(serve.Port(), "GET", "/units.csv?q=FTBULK7").body);
  EXPECT_EQ(narrowed.size(), 2u);
}

// Downloads hold a database connection each, so only a few run at once;
// one whose reading the database ends midway is cut off unfinished, never
// sent as a whole file; and their places come free for the next.
TEST_F(CsvDownloadTest, DownloadsAreBoundedAndOneCutByTheDatabaseEndsUnfinished) {
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(StalledDownload(serve.Port()));
  const HttpReply fifth = HttpRequest(serve.Port(), "GET", "/units.csv");
  EXPECT_EQ(fifth.status, 503u);
  EXPECT_EQ(fifth.body, "too many downloads at once; try again when one has ended\n");
  // The pages go on meanwhile.
  EXPECT_EQ(HttpRequest(serve.Port(), "GET", "/units").status, 200u);

  ASSERT_EQ(
      PgServer::Query(server_->SuperuserConninfo(db_),
                      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query "
                      "LIKE 'FETCH%'"),
      "4");
  // All of the first, up to where the server lets it go.
  const std::string cut = ReadUntil(stalled[0], "\r\n0\r\n\r\n", 60s);
  EXPECT_NE(cut.find("FTBULK"), std::string::npos);
  EXPECT_FALSE(cut.ends_with("\r\n0\r\n\r\n"));
  char byte;
  EXPECT_EQ(::recv(stalled[0], &byte, 1, 0), 0);  // closed
  for (const int fd : stalled) ::close(fd);

  // The places free once the server has seen its clients go.
  HttpReply next;
  for (int tries = 0; tries < 100 && next.status != 200; ++tries) {
    std::this_thread::sleep_for(100ms);
    next = HttpRequest(serve.Port(), "GET", "/units.csv?q=FTBULK7");
  }
  EXPECT_EQ(next.status, 200u) << next.body;
  EXPECT_NE(serve.Stop().err.find("db serve: /units.csv failed: the database: "),
            std::string::npos);
}

// The record ids of a Units page, in the order shown, and its links to
// the newer and the older page ("" when it has none).
struct ShownPage {
  std::vector<std::string> ids;
  std::string newer, older;
};

ShownPage Shown(const std::string& html) {
  ShownPage page;
  const std::size_t body = html.find("<tbody id=\"units\">");
  const std::size_t end = html.find("</tbody>", body);
  // The record id is each row's last cell.
  for (std::size_t row = html.find("</td></tr>", body); row < end;
       row = html.find("</td></tr>", row + 1)) {
    const std::size_t cell = html.rfind("<td>", row) + 4;
    page.ids.push_back(html.substr(cell, row - cell));
  }
  const auto link = [&html](const std::string& name) {
    const std::size_t at = html.find("\">" + name + "</a>");
    if (at == std::string::npos) return std::string();
    const std::size_t href = html.rfind("href=\"", at) + 6;
    std::string target = html.substr(href, at - href);
    for (std::size_t amp; (amp = target.find("&amp;")) != std::string::npos;) {
      target.replace(amp, 5, "&");
    }
    return target;
  };
  page.newer = link("Newer");
  page.older = link("Older");
  return page;
}

// The peak memory db serve may reach below: its own, the Line's rows at
// their bounds, and the backlogs. A sanitizer's build holds far more of
// its own (its shadow memory, AddressSanitizer's quarantine of freed
// blocks, 256 MB), and the same of ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long long kServePeakKb = 1024 * 1024;
#else
constexpr long long kServePeakKb = 200 * 1024;
#endif

// A line that station logins made up (2,000 stations, 20,000 adapters in
// work with 2 KB stages) is cut on the page and in each live event: its
// first rows, how many more, each text bounded; the note follows the
// line in the browser. While it changes, a live client that reads is
// sent every change and those that never read are let go past their
// backlog's bytes, and the server's memory stays within a bound that
// one copy of the whole line would pass.
TEST_F(LinePageTest, AMadeUpLineIsCutAndClientsThatNeverReadAreLetGo) {
  using line::web::kLineAdapterBound;
  using line::web::kStationBound;
  ASSERT_EQ(Db({"db", "init"}).code, 0);
  ASSERT_EQ(testing_support::MadeUpLine(db_, 2000, 20000, 2048), "20000");
  // The plant's own station, first in the Line's order; its count changes.
  ASSERT_EQ(Query("INSERT INTO station_state (station, started_at, heartbeat_at) VALUES "
                  "('a-watched', now(), now()) RETURNING 1"),
            "1");
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const HttpReply api = HttpRequest(serve.Port(), "GET", "/api/line");
  ASSERT_EQ(api.status, 200u) << api.body;
  EXPECT_LT(api.body.size(), 1'000'000u);
  const auto line = ParseJson(api.body);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["stations"].size(), std::size_t(kStationBound));
  EXPECT_EQ((*line)["stations"][0]["station"], "a-watched");
  EXPECT_EQ((*line)["moreStations"], 2001 - kStationBound);
  EXPECT_EQ((*line)["adapters"].size(), std::size_t(kLineAdapterBound));
  EXPECT_EQ((*line)["moreAdapters"], 20000 - kLineAdapterBound);
  EXPECT_EQ((*line)["adapters"][0]["stage"], std::string(499, 'x') + "\u2026");
  const std::string more = "and " + std::to_string(2001 - kStationBound) + " more not shown";
  EXPECT_NE(HttpRequest(serve.Port(), "GET", "/").body.find("id=\"stations-more\">" + more),
            std::string::npos);

  {
    Browser browser(serve.Url("/"));
    ASSERT_EQ(browser.Problem(), "");
    const std::string note = "document.getElementById('stations-more')?.textContent";
    EXPECT_EQ(browser.Evaluate(note), more);
    ASSERT_EQ(Query("INSERT INTO station_state (station, started_at, heartbeat_at) VALUES "
                    "('a-second', now(), now()) RETURNING 1"),
              "1");
    EXPECT_EQ(browser.WaitFor(
                  note, "and " + std::to_string(2002 - kStationBound) + " more not shown", 20s),
              "and " + std::to_string(2002 - kStationBound) + " more not shown");
  }

  const std::string events =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.Port()) + "\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(Connected(serve.Port(), events, 4096));
  const int reader = Connected(serve.Port(), events);
  ASSERT_GE(reader, 0);
  // Each change waited for: the reader is sent every one.
  int seen = 0;
  for (int change = 1; change <= 40; ++change) {
    const std::string passed = std::to_string(change);
    ASSERT_EQ(Query("UPDATE station_state SET passed = " + passed +
                    " WHERE station = 'a-watched' RETURNING 1"),
              "1");
    const std::string event = "\"passed\":" + passed + ",";
    seen += ReadUntil(reader, event, 20s).find(event) != std::string::npos;
  }
  EXPECT_EQ(seen, 40);
  // A client that never read, read now: what it was sent, then its end.
  int letGo = 0;
  for (const int fd : slow) {
    while (!ReadUntil(fd, "\n\n", 2s).empty()) {
    }
    char byte;
    letGo += ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    ::close(fd);
  }
  ::close(reader);
  EXPECT_EQ(letGo, 20);
  const auto peak = testing_support::PeakMemoryKb(serve.Pid());
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak, kServePeakKb);
}

// A day of records from made-up stations, each failing with a text of its
// own, 2 KB long: the Yield shows the first stations and the commonest
// texts, each cut, and how many more there are.
TEST_F(LinePageTest, AYieldOfMadeUpRecordsIsCut) {
  using line::web::kFailureTextBound;
  using line::web::kStationBound;
  ASSERT_EQ(Db({"db", "init"}).code, 0);
  ASSERT_EQ(
      Query("WITH added AS (INSERT INTO adapter_record (id, record) SELECT "
            "gen_random_uuid(), jsonb_build_object('time', to_char(now() AT TIME ZONE "
            "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), 'station', 'made-up-' || lpad(n::text, "
            "3, '0'), 'status', n || repeat('y', 2048), 'exitCode', 5) FROM "
            "generate_series(1, 400) n RETURNING 1) SELECT count(*) FROM added"),
      "400");
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const auto yield = ParseJson(HttpRequest(serve.Port(), "GET", "/api/yield").body);
  ASSERT_TRUE(yield);
  EXPECT_EQ((*yield)["stations"].size(), std::size_t(kStationBound));
  EXPECT_EQ((*yield)["moreStations"], 400 - kStationBound);
  EXPECT_EQ((*yield)["failures"].size(), std::size_t(kFailureTextBound));
  EXPECT_EQ((*yield)["moreFailures"], 400 - kFailureTextBound);
  const std::string text = (*yield)["failures"][0]["result"];
  EXPECT_EQ(text.size(), 499 + std::string("\u2026").size());
  const std::string page = HttpRequest(serve.Port(), "GET", "/yield").body;
  for (const auto& [id, more] : {std::pair{"station-yield", 400 - kStationBound},
                                 std::pair{"failures", 400 - kFailureTextBound}}) {
    EXPECT_NE(page.find(std::string("id=\"") + id + "-more\">and " + std::to_string(more) +
                        " more not shown"),
              std::string::npos)
        << id;
  }
}

// Many records in each second: the pages, followed by their links to the
// oldest and back to the newest, show every record of the search once,
// in the order the first page always had (newest first, then by id;
// records without a time first), however the seconds fall across pages.
// An old link's page number answers the same records as before.
TEST_F(LinePageTest, PagesWalkedBothWaysShowEveryRecordOnceAcrossEqualTimes) {
  ASSERT_EQ(Db({"db", "init"}).code, 0);
  // 131 records in three seconds (43 or 44 in each) and two, from an
  // older program, without a time.
  ASSERT_EQ(
      Query("WITH added AS (INSERT INTO adapter_record (id, record) SELECT "
            "gen_random_uuid(), jsonb_build_object('station', 'walk', 'usbSerial', 'FTWALK' "
            "|| n, 'status', 'Update Done', 'exitCode', 0) || CASE WHEN n <= 2 THEN "
            "'{}'::jsonb ELSE jsonb_build_object('time', '2026-12-16T10:00:0' || n % 3 || "
            "'Z') END FROM generate_series(1, 133) n RETURNING 1) SELECT count(*) FROM added"),
      "133");
  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const struct {
    std::string search, where;
  } searches[] = {
      {"", "true"},
      {"from=2026-12-16T10:00:01", "time >= '2026-12-16T10:00:01Z'"},
      {"to=2026-12-16T10:00:02", "time < '2026-12-16T10:00:02Z'"},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE(c.search);
    std::vector<std::string> expected;
    std::istringstream listed(
        Query("SELECT string_agg(id::text, ',' ORDER BY time DESC, id) FROM "
              "unit_record WHERE " +
              c.where));
    for (std::string id; std::getline(listed, id, ',');) expected.push_back(id);
    ASSERT_GT(expected.size(), 80u);

    const HttpReply first = HttpRequest(serve.Port(), "GET", "/units?" + c.search);
    ASSERT_EQ(first.status, 200u);
    std::vector<ShownPage> pages{Shown(first.body)};
    while (!pages.back().older.empty() && pages.size() < 10) {
      pages.push_back(Shown(HttpRequest(serve.Port(), "GET", pages.back().older).body));
    }
    std::vector<std::string> walked;
    for (const ShownPage& page : pages)
      walked.insert(walked.end(), page.ids.begin(), page.ids.end());
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(pages.front().newer, "");

    // Back from the oldest page: the same pages, and the first one to the
    // byte.
    std::string back = pages.back().newer;
    for (std::size_t i = pages.size() - 1; i-- > 0;) {
      ASSERT_NE(back, "") << "page " << i;
      const HttpReply reply = HttpRequest(serve.Port(), "GET", back);
      EXPECT_EQ(Shown(reply.body).ids, pages[i].ids) << "page " << i;
      if (i == 0) {
        EXPECT_EQ(reply.body, first.body);
      }
      back = Shown(reply.body).newer;
    }
    EXPECT_EQ(back, "");

    const auto old =
        ParseJson(HttpRequest(serve.Port(), "GET", "/api/units?page=1&" + c.search).body);
    ASSERT_TRUE(old);
    ASSERT_EQ((*old)["records"].size(), pages[1].ids.size());
    for (std::size_t i = 0; i < pages[1].ids.size(); ++i) {
      EXPECT_EQ((*old)["records"][i]["id"], pages[1].ids[i]);
    }
  }
  // A page past a record says which way more records lie.
  const auto json = ParseJson(HttpRequest(serve.Port(), "GET",
                                          "/api/units?older=" + Query("SELECT id FROM "
                                                                      "unit_record ORDER BY time "
                                                                      "DESC, id OFFSET 49 LIMIT 1"))
                                  .body);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["records"].size(), 50u);
  EXPECT_EQ((*json)["moreNewer"], true);
  EXPECT_EQ((*json)["more"], true);
}

// A database of the program before gets the page index from db init, its
// records kept, and a deep page of a search is read through it.
TEST_F(LinePageTest, AnUpgradedDatabaseGetsThePageIndexAndItsDeepPagesUseIt) {
  {
    line::pg::Connection owner(db_);
    const base::Result<line::Migrated> older = line::MigrateSchema(owner, 4);
    ASSERT_TRUE(older) << older.error().text;
    ASSERT_EQ(older->version, 4);
  }
  ASSERT_EQ(Query("WITH added AS (INSERT INTO adapter_record (id, record) SELECT "
                  "gen_random_uuid(), jsonb_build_object('time', to_char(timestamp '2026-12-16 "
                  "12:00' - n * interval '1 second', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
                  "'station', 'old', 'usbSerial', 'FTOLD' || n, 'status', 'Update Done', "
                  "'exitCode', 0) FROM generate_series(1, 20000) n RETURNING 1) SELECT count(*) "
                  "FROM added"),
            "20000");
  const CliRun upgraded = Db({"db", "init"});
  ASSERT_EQ(upgraded.code, 0) << upgraded.err;
  const int version = line::KnownSchemaVersion();
  EXPECT_NE(upgraded.out.find("schema version " + std::to_string(version) + ": " +
                              std::to_string(version - 4) + " step(s) applied"),
            std::string::npos)
      << upgraded.out;
  EXPECT_EQ(Query("SELECT count(*) FROM pg_indexes WHERE indexname = 'adapter_record_newest'"),
            "1");
  EXPECT_EQ(Query("SELECT count(*) FROM adapter_record"), "20000");

  ServeProcess serve(Viewer());
  ASSERT_NE(serve.Port(), 0);
  const std::string past = Query("SELECT id FROM unit_record WHERE usb_serial = 'FTOLD15000'");
  const auto json =
      ParseJson(HttpRequest(serve.Port(), "GET", "/api/units?from=2026-12-16&older=" + past).body);
  ASSERT_TRUE(json);
  ASSERT_EQ((*json)["records"].size(), 50u);
  EXPECT_EQ((*json)["records"][0]["usbSerial"], "FTOLD15001");
  EXPECT_EQ((*json)["records"][49]["usbSerial"], "FTOLD15050");
  // The server counts an index's use when the session that used it ends.
  EXPECT_EQ(serve.Stop().code, 0);
  std::string scans;
  for (int i = 0; i < 50 && (scans.empty() || scans == "0"); ++i) {
    std::this_thread::sleep_for(100ms);
    scans = Query(
        "SELECT idx_scan FROM pg_stat_user_indexes WHERE indexrelname = 'adapter_record_newest'");
  }
  EXPECT_NE(scans, "0");
}

}  // namespace
