// A thin hold on libpq for the line's database: one connection per thread
// that uses it, parameterised statements only, transactions that roll
// back unless committed, values read as checked types.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace line::pg {

// What the database's problems are shown about.
inline constexpr char kDatabaseSubject[] = "database";

// How often a station knocks while the server is away.
inline constexpr std::chrono::seconds kRetryPeriod{1};

// Attempts on a server that is away, at most one a kRetryPeriod; the
// first is due at once.
class RetryClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether an attempt is due now; when it is, it counts as made now.
  bool Due();
  // An attempt made now whether due or not.
  void Attempted() { last_ = Clock::now(); }
  // When the next attempt is due (in the past when it is already).
  Clock::time_point NextDue() const { return last_ ? *last_ + kRetryPeriod : Clock::time_point{}; }

 private:
  std::optional<Clock::time_point> last_;
};

// How long a connection attempt may take unless the connection string
// says otherwise: a server that accepts and never answers, or an address
// whose packets vanish, would otherwise hold a station for minutes.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// Why `conninfo` (a libpq connection string or URI) is not to be used:
// it does not parse, or it holds a password, which every user of the PC
// can read on a command line (both bad values). The password itself is
// never part of the text.
base::Status CheckConninfo(const std::string& conninfo);

// What a statement's failure means for its caller, by the SQLSTATE the
// server refused it with (base::ErrorKind says what each kind asks of the
// caller). Class 57P (the server shut down, crashed, is starting or
// stopping, dropped the database or ended an idle session) is unreachable,
// not resources: the connection is gone and only a new one, later, helps,
// as for class 08. A serialization failure or deadlock (class 40) and a
// lock not available (55P03) are a bad moment like a timeout: resources.
base::ErrorKind KindOf(std::string_view sqlstate);

// A statement's parameter: its text, or NULL.
using Param = std::optional<std::string>;

// A statement's outcome and rows. Columns are named by number, or by
// name (as the query's select list spells it, lower case unless quoted).
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  // No statement ran, for `problem`, which is of `kind`.
  static Result NotRun(base::ErrorKind kind, std::string problem);
  // Whether the statement ran; Problem() says why not.
  bool Ok() const;
  std::string Problem() const;
  // Why it did not run, by kind: its SQLSTATE's, or unreachable when the
  // connection was lost on the way (libpq then has no SQLSTATE).
  base::Error Failure() const;
  // The server's own sentence for a refused statement, without its
  // severity and context; Problem() when there is none.
  std::string Message() const;
  // The SQLSTATE the server refused it with; empty when there is none.
  std::string State() const;
  // Whether it failed on a constraint (SQLSTATE class 23).
  bool Violation() const;
  // Whether the role lacks the right (SQLSTATE 42501).
  bool Denied() const;
  int Rows() const { return PQntuples(result_.get()); }
  // The column called `name`; -1 when there is none.
  int Column(const char* name) const { return PQfnumber(result_.get(), name); }
  // Whether the value is NULL (or is not there at all).
  bool IsNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  bool IsNull(int row, const char* column) const { return IsNull(row, Column(column)); }
  // A value's text; empty for NULL and for a value that is not there.
  std::string Text(int row, int column) const;
  std::string Text(int row, const char* column) const { return Text(row, Column(column)); }
  // A value as a whole number of type T; none when it is NULL, not a
  // whole number's text, outside T's range, or not there. The database's
  // values are not trusted: a bad one is never read as 0.
  template <std::integral T = long long>
  std::optional<T> Integer(int row, int column) const {
    const std::optional<long long> value = WholeNumber(row, column);
    if (!value || !std::in_range<T>(*value)) return std::nullopt;
    return static_cast<T>(*value);
  }
  template <std::integral T = long long>
  std::optional<T> Integer(int row, const char* column) const {
    return Integer<T>(row, Column(column));
  }
  // A bytea value's bytes; none when it is NULL, not bytea text, or not
  // there.
  std::optional<std::string> Bytes(int row, int column) const;
  std::optional<std::string> Bytes(int row, const char* column) const {
    return Bytes(row, Column(column));
  }

 private:
  std::optional<long long> WholeNumber(int row, int column) const;

  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
  friend class Connection;
  std::string notRun_;                                       // why no statement ran, for NotRun()
  base::ErrorKind notRunKind_ = base::ErrorKind::resources;  // a null result: out of memory
  bool lost_ = false;                                        // the connection was lost on the way
};

// Statements of the program's own, several in one text and without
// parameters (a step of the schema). consteval, so that no text made at
// run time, a value from outside among it, is ever run as a script.
class Script {
 public:
  consteval explicit Script(std::string_view sql) : sql_(sql) {}
  std::string_view Sql() const { return sql_; }

 private:
  std::string_view sql_;
};

// What is said of a value that Result's checked getters refused.
std::string UnexpectedValue(const std::string& column);

// Which of the servers that a connection string names a connection is for.
enum class Server {
  // The first that answers, as libpq picks it.
  any,
  // The one that takes writes, the line's primary: a station's clients,
  // which write and LISTEN. Unless the string says otherwise, libpq skips
  // the others (target_session_attrs=read-write) and TCP keepalives find
  // a server whose host is gone (a failover) within seconds rather than
  // the system's two hours. A statement refused as read-only (a server
  // that turned into a standby behind a proxy, say) loses the
  // connection, so that its user connects again to the new primary.
  primary,
};

// How a connection crosses to its server.
struct Transport {
  enum class Path {
    localSocket,  // a Unix socket: nothing crosses a network
    loopback,     // TCP to this PC's own address
    network,
  };
  Path path;
  bool encrypted;  // TLS
  // TLS's protocol and cipher ("TLSv1.3", "TLS_AES_256_GCM_SHA384") when
  // encrypted.
  std::string protocol, cipher;
  // The sslmode in effect ("prefer" unless told): verify-ca checks the
  // server's certificate against sslrootcert, verify-full its name too.
  std::string sslmode, sslrootcert;
};

// The path to a server at `address`, its numeric address as libpq gives it
// (PQhostaddr): empty for a Unix socket, 127.0.0.0/8 or ::1 (plain or
// IPv4-mapped) for loopback.
Transport::Path PathTo(const std::string& address);

class Connection {
 public:
  // Connects at once, within kConnectTimeout unless `conninfo` or
  // PGCONNECT_TIMEOUT names its own bound; Problem() says why it did not.
  explicit Connection(const std::string& conninfo, Server server = Server::any);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return lost_.empty() && PQstatus(connection_.get()) == CONNECTION_OK; }
  // libpq's last message, on one line; or why the connection counts as
  // lost although libpq keeps it.
  std::string Problem() const;
  // Problem() as an error: a connection that is not up cannot reach its
  // server.
  base::Error Failure() const { return {base::ErrorKind::unreachable, Problem()}; }
  // Tries once to connect again after the server went away.
  bool Reset();
  // Runs one statement, its parameters passed apart from its text.
  Result Exec(const std::string& sql, const std::vector<Param>& params = {});
  // The payloads of the notifications that arrived, read from the socket
  // without a statement; empty when none did (or the connection is lost).
  std::vector<std::string> TakeNotifications();
  // The connection's socket, to wait on for notifications; -1 when none.
  int Socket() const { return PQsocket(connection_.get()); }
  // Whether it is up and outside any transaction: fit to be lent again.
  bool Idle() const;
  // The server it reached: its host (or socket folder) and port.
  std::string Where() const;
  // How it reaches that server; meaningful while Ok().
  pg::Transport Transport() const;

 private:
  friend class Transaction;
  // A statement's outcome, as Exec gives it: a primary's refusal as a
  // standby loses the connection.
  Result Outcome(PGresult* result);
  struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
  };
  std::unique_ptr<PGconn, Finish> connection_;
  Server server_;
  std::string lost_;  // why a primary's connection counts as lost; empty while
                      // it does not
};

// A transaction on one connection that rolls back unless committed: when
// it ends (its object goes), on a return or an exception alike.
class Transaction {
 public:
  enum class Mode {
    readWrite,
    // One snapshot for all its statements, which change nothing: queries
    // whose answers must agree with each other.
    readOnlySnapshot,
  };
  // Begins at once; Begun() says whether it did.
  explicit Transaction(Connection& connection, Mode mode = Mode::readWrite);
  // Rolls back unless committed; never throws.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // BEGIN's outcome; Exec and Commit refuse when it failed.
  const Result& Begun() const { return begun_; }
  // Runs one statement inside it; refused once it has ended, so that
  // nothing runs outside it by mistake.
  Result Exec(const std::string& sql, const std::vector<Param>& params = {});
  // Runs a script's statements in order inside it; the first that fails
  // ends the script, and its failure is the result. Refused as Exec is.
  Result Run(const Script& script);
  // Commits; a failure when a statement in it failed (the server rolls
  // that back, and says so only in passing). It has ended either way.
  Result Commit();

 private:
  // Why nothing runs once it has ended, or when it never began.
  Result NotOpen() const;
  // `result`, its kind kept when it is the first failure in it.
  Result Failing(Result result);

  Connection& connection_;
  Result begun_;
  bool open_;
  // The kind of the first statement in it that failed, which Commit
  // reports; none while none failed.
  std::optional<base::ErrorKind> failed_;
};

// Connections to one database, each lent to one thread at a time: an idle
// one still up, or a new one with the setup statements run on it.
class Pool {
 public:
  // A lent connection, given back when the lease ends unless it was lost
  // or left inside a transaction. One lost takes the idle ones with it:
  // their server is most likely gone too (a failover), and each would
  // cost its borrower a failed statement to find out. The pool outlives
  // its leases.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // Whether a connection is lent and up; Problem() says why not.
    bool Ok() const { return connection_ && !setup_ && connection_->Ok(); }
    std::string Problem() const;
    base::Error Failure() const;
    // The connection lent, also when lost (it says why).
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class Pool;
    Lease(Pool& pool, std::unique_ptr<Connection> connection, std::optional<base::Error> setup)
        : pool_(&pool), connection_(std::move(connection)), setup_(std::move(setup)) {}
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
    std::optional<base::Error> setup_;  // a setup statement's failure
  };

  // `setup`: statements run once on each new connection before it is
  // lent (a role, session settings).
  explicit Pool(std::string conninfo, std::vector<std::string> setup = {},
                Server server = Server::any);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Connects when no idle connection is up; the lease says whether it could.
  Lease Borrow();

 private:
  const std::string conninfo_;
  const std::vector<std::string> setup_;
  const Server server_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// libpq's message text on one line: lines joined, blanks trimmed.
std::string OneLine(const char* message);

}  // namespace line::pg
