#include "tests/pg_server.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/cli_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
// The role initdb creates, used by the connection strings for the socket.
constexpr char kSuperuser[] = "sw40913";

// Gives the folder to `user`, so the server can write its files there.
bool GiveTo(const fs::path& folder, const passwd* user) {
  if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) return false;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // lchown changes a symbolic link itself and not the file it points to, which may lie outside
    // the folder.
    if (::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) return false;
  }
  return true;
}

// A port on 127.0.0.1 that nobody listens on now; 0 when none is found.
int FreeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  // The braces leave the port at 0, which asks the kernel to choose a free one; getsockname then
  // writes the choice back into this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool found = ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  return found ? ntohs(address.sin_port) : 0;
}

}  // namespace

std::string ConninfoValue(const std::string& value) {
  std::string quoted = "'";
  for (const char c : value)
    quoted += c == '\\' || c == '\'' ? std::string{'\\', c} : std::string{c};
  return quoted + "'";
}

PgServer::PgServer(PgListen listen) {
  const fs::path tls = dir_.Path() / "tls";
  if (listen == PgListen::tls) {
    fs::create_directories(tls);
    ca_.emplace(dir_.Path() / "ca", "plant-ca");
    if (!ca_->Issue("localhost", tls / "server.key", tls / "server.crt")) {
      problem_ = "the server's certificate: " + ca_->Problem();
      return;
    }
  }
  if (::getuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || !GiveTo(dir_.Path(), nobody)) {
      problem_ = "cannot hand the server's folder to the user nobody";
      return;
    }
  }
  std::string addresses;
  if (listen != PgListen::socketOnly) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      problem_ = "no free port on 127.0.0.1";
      return;
    }
    addresses = "127.0.0.1";
  }
  if (!Run({PG_BIN "/initdb", "-D", (dir_.Path() / "data").string(), "-U", kSuperuser,
            "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C",
            "--no-sync"})) {
    return;
  }
  // The socket in the folder; no fsync: a test's data need not outlive a
  // power cut.
  std::ofstream(dir_.Path() / "data" / "postgresql.conf", std::ios::app)
      << "listen_addresses = '" << addresses << "'\nport = " << port_
      << "\nunix_socket_directories = '" << dir_.Path().string()
      << "'\nfsync = off\nmax_connections = 100\n";
  if (listen == PgListen::tls) {
    std::ofstream(dir_.Path() / "data" / "postgresql.conf", std::ios::app)
        << "ssl = on\nssl_cert_file = '" << (tls / "server.crt").string() << "'\nssl_key_file = '"
        << (tls / "server.key").string() << "'\n";
    // The superuser's socket as before; over TCP only TLS, and a password.
    std::ofstream(dir_.Path() / "data" / "pg_hba.conf")
        << "local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n";
  }
  Start();
}

PgServer::~PgServer() {
  if (problem_.empty()) Stop();
}

bool PgServer::Run(std::vector<std::string> words) {
  // The double dash ends runuser's own options, so that those of the tool, such as -D, reach the
  // tool.
  if (::getuid() == 0) words.insert(words.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  const CliRun run = RunProgram(words, {}, std::chrono::seconds(60));
  if (run.code != 0) problem_ = words[words.size() > 4 ? 4 : 0] + ": " + run.out + run.err;
  return run.code == 0;
}

bool PgServer::Start() {
  // With -w the call returns only once the server is ready or the start has failed, so a query may
  // follow at once.
  return Run({PG_BIN "/pg_ctl", "-D", (dir_.Path() / "data").string(), "-l",
              (dir_.Path() / "log").string(), "-w", "start"});
}

bool PgServer::Stop() {
  // A fast stop ends open sessions instead of waiting for clients to leave, so a connection a test
  // still holds does not delay it.
  return Run({PG_BIN "/pg_ctl", "-D", (dir_.Path() / "data").string(), "-m", "fast", "-w", "stop"});
}

std::string PgServer::Conninfo(const std::string& database, const char* user) const {
  return "host=" + dir_.Path().string() + " port=" + std::to_string(port_) + " user=" + user +
         " dbname=" + database;
}

namespace {

// One keyword's value in `conninfo`; empty when it has none.
std::string OptionOf(const std::string& conninfo, std::string_view keyword) {
  std::string value;
  if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (option->keyword == keyword && option->val) value = option->val;
    }
    PQconninfoFree(options);
  }
  return value;
}

std::string DatabaseOf(const std::string& conninfo) { return OptionOf(conninfo, "dbname"); }

}  // namespace

std::string PgServer::SuperuserConninfo(const std::string& conninfo) const {
  return Conninfo(DatabaseOf(conninfo), kSuperuser);
}

std::string PgServer::LoopbackConninfo(const std::string& conninfo) const {
  // Names no user, so libpq falls back to its default unless the caller adds one.
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + DatabaseOf(conninfo);
}

std::string PgServer::ListConninfo(const std::vector<const PgServer*>& servers,
                                   const std::string& conninfo) {
  std::string hosts, ports;
  for (const PgServer* server : servers) {
    hosts += (hosts.empty() ? "" : ",") + server->Host();
    ports += (ports.empty() ? "" : ",") + std::to_string(server->port_);
  }
  return "host=" + hosts + " port=" + ports + " user=" + OptionOf(conninfo, "user") +
         " dbname=" + DatabaseOf(conninfo);
}

std::string PgServer::SocketPath() const {
  return (dir_.Path() / (".s.PGSQL." + std::to_string(port_))).string();
}

pid_t PgServer::Pid() const {
  // The first line of the server's own pid file.
  pid_t pid = 0;
  // Without the file nothing is read and the pid stays 0. Signal 0, sent below, delivers nothing
  // and only asks whether the process exists.
  std::ifstream(dir_.Path() / "data" / "postmaster.pid") >> pid;
  // A killed server leaves its file behind.
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

bool PgServer::Follow(const PgServer& primary, const std::string& name) {
  if (Pid() != 0) Stop();
  const fs::path data = dir_.Path() / "data";
  std::error_code error;
  fs::remove_all(data, error);
  // A fast checkpoint: a spread one would take minutes to begin the copy.
  const std::string source =
      "host=" + primary.Host() + " port=" + std::to_string(primary.port_) + " user=" + kSuperuser;
  if (!Run({PG_BIN "/pg_basebackup", "-D", data.string(), "-d", source, "-X", "stream", "--no-sync",
            "--checkpoint=fast"})) {
    return false;
  }
  // The copy holds the primary's settings: this server's own come after.
  std::ofstream(data / "postgresql.conf", std::ios::app)
      << "port = " << port_ << "\nunix_socket_directories = '" << dir_.Path().string()
      << "'\nprimary_conninfo = '" << source << " application_name="
      << name
      // A standby whose primary is gone waits this long between attempts
      // to find its WAL (5 s by default), and a promotion may wait for it.
      << "'\nwal_retrieve_retry_interval = '200ms'\n";
  std::ofstream(data / "standby.signal").flush();
  if (::getuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || !GiveTo(data, nobody)) {
      problem_ = "cannot hand the standby's folder to the user nobody";
      return false;
    }
  }
  return Start();
}

bool PgServer::Promote() {
  return Run({PG_BIN "/pg_ctl", "-D", (dir_.Path() / "data").string(), "-w", "promote"});
}

namespace {

// The processes `parent` started, with their command lines (the server
// names each by its task there: "postgres: walreceiver ...").
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // An entry that is no process, or whose process has just ended, gives no line with a closing
    // bracket and is passed over.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The parent's id is the second field after the command's name.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // The search ran from the end because a command's name may itself contain brackets. For 42
    // (postgres) S 40 the text from two past the bracket is S 40: the state, then the parent's id
    // 40.
    std::istringstream fields(line.substr(close + 2));
    std::string state, command;
    pid_t of = 0;
    if (!(fields >> state >> of) || of != parent) continue;
    // Arguments in cmdline are separated by zero bytes, so this reads the first one.
    std::getline(std::ifstream(entry.path() / "cmdline"), command, '\0');
    children.emplace_back(std::atoi(entry.path().filename().c_str()), command);
  }
  return children;
}

}  // namespace

void PgServer::Kill() {
  const pid_t postmaster = Pid();
  if (postmaster <= 0) return;
  // Stopped first, so that it forks no process after its children are
  // listed.
  ::kill(postmaster, SIGSTOP);
  // Listed before the postmaster is killed, as its orphans would get another parent and no longer
  // be found by its id.
  const auto children = ChildrenOf(postmaster);
  ::kill(postmaster, SIGKILL);
  // Killing the parent does not kill the children, and a replication process left over could still
  // run for a moment.
  for (const auto& [child, command] : children) ::kill(child, SIGKILL);
}

// A stopped sender keeps its connection open but passes nothing on, so the standby falls behind
// without being cut off. Calling again with false lets it go on.
bool PgServer::HoldWalSenders(bool hold) {
  const pid_t postmaster = Pid();
  if (postmaster <= 0) return false;
  bool found = false;
  for (const auto& [child, command] : ChildrenOf(postmaster)) {
    if (command.find("walsender") == std::string::npos) continue;
    found = ::kill(child, hold ? SIGSTOP : SIGCONT) == 0;
  }
  return found;
}

bool PgServer::SynchronousStandbys(const std::string& names) {
  const std::string postgres = Conninfo("postgres", kSuperuser);
  return Query(postgres, "ALTER SYSTEM SET synchronous_standby_names = '" + names + "'")
                 .rfind("ERROR", 0) != 0 &&
         Query(postgres, "SELECT pg_reload_conf()") == "t";
}

bool PgServer::WaitForStandbys(int count, const std::string& state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (Query(Conninfo("postgres", kSuperuser),
              "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' AND sync_state"
              " = '" +
                  state + "'") == std::to_string(count)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  problem_ = "no " + std::to_string(count) + " " + state + " standby(s) within a minute";
  return false;
}

std::string PgServer::NewDatabase() {
  const std::string name = "test" + std::to_string(++databases_);
  const std::string postgres = Conninfo("postgres", kSuperuser);
  // The owner is the server's, so made once; its password for logins over
  // TCP is its name.
  for (const std::string& sql :
       {std::string("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '") +
            kLineOwner + "') THEN CREATE ROLE " + kLineOwner + " LOGIN CREATEROLE PASSWORD '" +
            kLineOwner + "'; END IF; END$$",
        "CREATE DATABASE " + name + " OWNER " + kLineOwner}) {
    const std::string made = Query(postgres, sql);
    if (made.rfind("ERROR", 0) == 0) {
      problem_ = made;
      break;
    }
  }
  return Conninfo(name, kLineOwner);
}

// Gives the first column of the first row as text, or a text beginning with ERROR if the
// connection or the statement fails. No rows and an SQL null both come back as an empty string.
std::string PgServer::Query(const std::string& conninfo, const std::string& sql) {
  // A failed connection still yields an object that holds the message and has to be released with
  // PQfinish.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> db(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(db.get()) != CONNECTION_OK) return std::string("ERROR: ") + PQerrorMessage(db.get());
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(db.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0), PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    return std::string("ERROR: ") + PQresultErrorMessage(result.get());
  }
  if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0) return {};
  return PQgetvalue(result.get(), 0, 0);
}

CliRun PgServer::Client(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{PG_BIN "/" + program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunProgram(words, {}, std::chrono::seconds(60));
}

std::string PgServer::SchemaDump(const std::string& conninfo) {
  const CliRun dump = Client("pg_dump", {"--schema-only", conninfo});
  return dump.code == 0 ? dump.out : "ERROR: " + dump.err;
}

}  // namespace testing_support
