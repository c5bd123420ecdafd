// What the tests and benchmarks of the line's web page use to reach it: a
// plain HTTP client, a program kept running in the background, and
// Debian's Chromium, headless, driven through its DevTools protocol.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tests/cli_process.h"
#include "tests/pg_server.h"
#include "tests/test_files.h"

namespace testing_support {

struct HttpReply {
  unsigned status = 0;                         // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // A header's value; empty when absent.
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to 127.0.0.1:`port`, the connection closed after it. The
// Host header is "127.0.0.1:port" unless `headers` names one.
HttpReply HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const Headers& headers = {});

// A socket connected to 127.0.0.1:`port` that has sent `text` and never
// reads, as an idle or hostile client; -1 when it could not connect. The
// caller closes it. `receiveBuffer`: the socket's receive buffer in bytes,
// when not the system's; `from`: the loopback address it comes from
// (127.0.0.0/8), when not 127.0.0.1.
int Connected(unsigned short port, const std::string& text = {}, int receiveBuffer = 0,
              const std::string& from = {});

// A process's peak resident memory in kB (VmHWM of /proc); none when
// /proc does not say.
std::optional<long long> PeakMemoryKb(pid_t pid);

// A new database of `server` holding the line's schema up to step
// `version`: its conninfo, or why not.
base::Result<std::string> SchemaDatabase(PgServer& server, int version);

// A line the stations' logins could have made up, written into `db` as
// its owner still may: `stations` stations and `adapters` adapters in work
// shared among them, each stage `stageBytes` long (the schema's checks of
// length dropped, which an owner can). The adapters in work then, as the
// database counts them, or its error.
std::string MadeUpLine(const std::string& db, int stations, int adapters, int stageBytes);

// A program that runs until Stop (or the end of the object): SIGTERM,
// then its status and output.
class Background {
 public:
  explicit Background(std::vector<std::string> words,
                      std::chrono::seconds bound = std::chrono::seconds(300));
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until standard error holds `text`; false when the program ended
  // or `bound` passed first.
  bool WaitFor(const std::string& text, std::chrono::seconds bound);
  std::string Err() const;
  pid_t Pid() const { return pid_; }
  CliRun Stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> pid_{0};
  mutable std::mutex mutex_;
  CliRun sofar_;
  bool ended_ = false;
  std::thread thread_;
};

// `db serve` on a free port of the loopback (or `listen`); Port() is 0
// when it did not come up.
class ServeProcess {
 public:
  ServeProcess(const std::string& conninfo, std::vector<std::string> more = {});
  unsigned short Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  pid_t Pid() const { return process_.Pid(); }
  CliRun Stop() { return process_.Stop(); }

 private:
  Background process_;
  unsigned short port_ = 0;
};

// Debian's chromium, headless, with one page open at `url`.
class Browser {
 public:
  explicit Browser(const std::string& url);
  ~Browser();
  // Empty once the page at `url` has loaded and can be driven; else why not.
  const std::string& Problem() const { return problem_; }
  // The value of a JavaScript expression in the page, as text (JSON for
  // what is not a string); "ERROR: ..." when it threw.
  std::string Evaluate(const std::string& expression);
  // Evaluates until the value is `expected` or `bound` passed; the last value.
  std::string WaitFor(const std::string& expression, const std::string& expected,
                      std::chrono::seconds bound);
  // Opens `url` in the page; false when it did not load.
  bool Open(const std::string& url);

 private:
  bool Loaded(const std::string& url);
  struct Socket;
  TempDir profile_;
  std::unique_ptr<Background> process_;
  std::unique_ptr<Socket> socket_;
  std::string problem_;
  int sent_ = 0;
};

}  // namespace testing_support
