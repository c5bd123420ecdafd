// A thin hold on libpq for the line's database: one connection per thread
// that uses it, parameterised statements only.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cli::pg {

// What the database's problems are shown about.
inline constexpr char kDatabaseSubject[] = "database";

// How often a station knocks while the server is away.
inline constexpr std::chrono::seconds kRetryPeriod{1};
// How long a connection attempt may take unless the connection string
// says otherwise: a server that accepts and never answers, or an address
// whose packets vanish, would otherwise hold a station for minutes.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// Why `conninfo` (a libpq connection string or URI) is not to be used:
// it does not parse, or it holds a password, which every user of the PC
// can read on a command line. Empty when it may be used. The password
// itself is never part of the text.
std::string ConninfoProblem(const std::string& conninfo);

// A statement's parameter: its text, or NULL.
using Param = std::optional<std::string>;

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  // Whether the statement ran; Problem() says why not.
  bool Ok() const;
  std::string Problem() const;
  // The server's own sentence for a refused statement, without its
  // severity and context; Problem() when there is none.
  std::string Message() const;
  // Whether it failed on a constraint (SQLSTATE class 23).
  bool Violation() const;
  // Whether the role lacks the right (SQLSTATE 42501).
  bool Denied() const;
  int Rows() const { return PQntuples(result_.get()); }
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string Text(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
  long long Integer(int row, int column) const;
  // A bytea value's bytes; empty when the value is not bytea text.
  std::optional<std::string> Bytes(int row, int column) const;

 private:
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
};

class Connection {
 public:
  // Connects at once, within kConnectTimeout unless `conninfo` or
  // PGCONNECT_TIMEOUT names its own bound; Problem() says why it did not.
  explicit Connection(const std::string& conninfo);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return PQstatus(connection_.get()) == CONNECTION_OK; }
  // libpq's last message, on one line.
  std::string Problem() const;
  // Tries once to connect again after the server went away.
  bool Reset();
  // Runs one statement, its parameters passed apart from its text.
  Result Exec(const std::string& sql, const std::vector<Param>& params = {});
  // The payloads of the notifications that arrived, read from the socket
  // without a statement; empty when none did (or the connection is lost).
  std::vector<std::string> TakeNotifications();
  // The connection's socket, to wait on for notifications; -1 when none.
  int Socket() const { return PQsocket(connection_.get()); }

 private:
  struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
  };
  std::unique_ptr<PGconn, Finish> connection_;
};

// libpq's message text on one line: lines joined, blanks trimmed.
std::string OneLine(const char* message);

}  // namespace cli::pg
