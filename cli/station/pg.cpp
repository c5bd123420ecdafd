/*
 * A thin layer over libpq: a Connection runs statements and returns each outcome as a Result, and
 * both report problems as a single line of text. Connecting, resetting and executing all wait for
 * the server, so they suit only threads that may block.
 */
#include "cli/station/pg.h"

#include <cstdlib>
#include <cstring>

namespace cli::pg {

// Joins libpq's several lines: "ERROR: a\n  DETAIL: b\n" becomes "ERROR: a; DETAIL: b". Null gives
// an empty string.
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
    // Only a non-empty password in the string itself counts; PQconninfoParse does not fill in
    // defaults from the environment.
    password =
        password || (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val);
  }
  PQconninfoFree(options);
  if (!password) return {};
  return "holds a password, which every user of this PC can read on a command line; put it in "
         "the password file (~/.pgpass, or the file PGPASSFILE names) instead";
}

bool Result::Ok() const {
  // libpq reports a null result as a fatal error, so running out of memory is not Ok either.
  const ExecStatusType status = PQresultStatus(result_.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string Result::Problem() const {
  if (!result_) return "out of memory";
  return OneLine(PQresultErrorMessage(result_.get()));
}

bool Result::Violation() const {
  const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  // SQLSTATE class 23 is the integrity constraint violations, such as 23505 for a duplicate key.
  return state != nullptr && std::strncmp(state, "23", 2) == 0;
}

long long Result::Integer(int row, int column) const {
  // Exec asks for results in text format, hence the parsing. An SQL NULL arrives as an empty
  // string and reads as 0; row and column must exist.
  return std::strtoll(PQgetvalue(result_.get(), row, column), nullptr, 10);
}

Connection::Connection(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {}

std::string Connection::Problem() const {
  if (!connection_) return "out of memory";
  return OneLine(PQerrorMessage(connection_.get()));
}

bool Connection::Reset() {
  PQreset(connection_.get());
  return Ok();
}

Result Connection::Exec(const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  // The pointers borrow from params, which outlives this blocking call. A parameter without a
  // value is sent as SQL NULL.
  for (const Param& param : params) values.push_back(param ? param->c_str() : nullptr);
  return Result(PQexecParams(connection_.get(), sql, static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
}

}  // namespace cli::pg
