#include "line/pg.h"

#include <cstdlib>
#include <cstring>

namespace cli::pg {

std::string OneLine(const char* message) {
  std::string line;
  bool lineStart = true;
  for (const char* c = message ? message : ""; *c; ++c) {
    if (*c == '\n') {
      if (c[1] != '\0') line += "; ";
      lineStart = true;
    } else if (!lineStart || (*c != ' ' && *c != '\t')) {
      line += *c;
      lineStart = false;
    }
  }
  const auto end = line.find_last_not_of(" \t");
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

std::string ConninfoProblem(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    std::string problem = "not a connection string or URI: " + OneLine(error);
    PQfreemem(error);
    return problem;
  }
  bool password = false;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    password =
        password || (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val);
  }
  PQconninfoFree(options);
  if (!password) return {};
  return "holds a password, which every user of this PC can read on a command line; put it in "
         "the password file (~/.pgpass, on Windows %APPDATA%\\postgresql\\pgpass.conf, or the "
         "file PGPASSFILE names) instead";
}

bool Result::Ok() const {
  const ExecStatusType status = PQresultStatus(result_.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string Result::Problem() const {
  if (!result_) return "out of memory";
  return OneLine(PQresultErrorMessage(result_.get()));
}

std::string Result::Message() const {
  const char* primary =
      result_ ? PQresultErrorField(result_.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return primary ? OneLine(primary) : Problem();
}

bool Result::Violation() const {
  const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && std::strncmp(state, "23", 2) == 0;
}

bool Result::Denied() const {
  const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return state != nullptr && std::strcmp(state, "42501") == 0;
}

long long Result::Integer(int row, int column) const {
  return std::strtoll(PQgetvalue(result_.get(), row, column), nullptr, 10);
}

std::optional<std::string> Result::Bytes(int row, int column) const {
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
  if (bytes == nullptr) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return value;
}

namespace {

// Keywords are read in order and the last wins, so a connect_timeout in
// the user's string, expanded from dbname, overrides ours; so does
// PGCONNECT_TIMEOUT, which an explicit keyword would hide.
PGconn* Connect(const std::string& conninfo) {
  const char* fromEnvironment = std::getenv("PGCONNECT_TIMEOUT");
  const std::string timeout = fromEnvironment != nullptr && *fromEnvironment != '\0'
                                  ? fromEnvironment
                                  : std::to_string(kConnectTimeout.count());
  const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {timeout.c_str(), conninfo.c_str(), nullptr};
  return PQconnectdbParams(keywords, values, 1);
}

}  // namespace

Connection::Connection(const std::string& conninfo) : connection_(Connect(conninfo)) {
  // The server's notices ("already exists, skipping") are not the user's
  // business; libpq would print them on standard error.
  PQsetNoticeProcessor(
      connection_.get(), [](void*, const char*) {}, nullptr);
}

std::string Connection::Problem() const {
  if (!connection_) return "out of memory";
  return OneLine(PQerrorMessage(connection_.get()));
}

bool Connection::Reset() {
  PQreset(connection_.get());
  return Ok();
}

Result Connection::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  for (const Param& param : params) values.push_back(param ? param->c_str() : nullptr);
  return Result(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()),
                             nullptr, values.data(), nullptr, nullptr, 0));
}

std::vector<std::string> Connection::TakeNotifications() {
  std::vector<std::string> payloads;
  if (PQconsumeInput(connection_.get()) == 0) return payloads;
  while (PGnotify* notify = PQnotifies(connection_.get())) {
    payloads.emplace_back(notify->extra);
    PQfreemem(notify);
  }
  return payloads;
}

}  // namespace cli::pg
