#include "tests/pg_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "tests/cli_process.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
constexpr char kSuperuser[] = "sw40913";

// Gives the folder to `user`, so the server can write its files there.
bool GiveTo(const fs::path& folder, const passwd* user) {
  if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) return false;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) return false;
  }
  return true;
}

}  // namespace

PgServer::PgServer() {
  if (::getuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || !GiveTo(dir_.Path(), nobody)) {
      problem_ = "cannot hand the server's folder to the user nobody";
      return;
    }
  }
  if (!Run({PG_BIN "/initdb", "-D", (dir_.Path() / "data").string(), "-U", kSuperuser, "-A",
            "trust", "-E", "UTF8", "--locale=C", "--no-sync"})) {
    return;
  }
  // Unix socket only, in the folder; no fsync: a test's data need not
  // outlive a power cut.
  std::ofstream(dir_.Path() / "data" / "postgresql.conf", std::ios::app)
      << "listen_addresses = ''\nunix_socket_directories = '" << dir_.Path().string()
      << "'\nfsync = off\nmax_connections = 100\n";
  Start();
}

PgServer::~PgServer() {
  if (problem_.empty()) Stop();
}

bool PgServer::Run(std::vector<std::string> words) {
  if (::getuid() == 0) words.insert(words.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
  const CliRun run = RunProgram(words, {}, std::chrono::seconds(60));
  if (run.code != 0) problem_ = words[words.size() > 4 ? 4 : 0] + ": " + run.out + run.err;
  return run.code == 0;
}

bool PgServer::Start() {
  return Run({PG_BIN "/pg_ctl", "-D", (dir_.Path() / "data").string(), "-l",
              (dir_.Path() / "log").string(), "-w", "start"});
}

bool PgServer::Stop() {
  return Run({PG_BIN "/pg_ctl", "-D", (dir_.Path() / "data").string(), "-m", "fast", "-w", "stop"});
}

std::string PgServer::Conninfo(const std::string& database) const {
  return "host=" + dir_.Path().string() + " user=" + kSuperuser + " dbname=" + database;
}

std::string PgServer::NewDatabase() {
  const std::string name = "test" + std::to_string(++databases_);
  const std::string made = Query(Conninfo("postgres"), "CREATE DATABASE " + name);
  if (made.rfind("ERROR", 0) == 0) problem_ = made;
  return Conninfo(name);
}

std::string PgServer::Query(const std::string& conninfo, const std::string& sql) {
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

}  // namespace testing_support
