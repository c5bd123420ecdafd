#include "line/pg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <openssl/crypto.h>
#endif

namespace line::pg {

bool RetryClock::Due() {
  const Clock::time_point now = Clock::now();
  if (now < NextDue()) return false;
  last_ = now;
  return true;
}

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

base::Status CheckConninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    base::Error problem{base::ErrorKind::bad_value,
                        "not a connection string or URI: " + OneLine(error)};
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
  return base::Error{
      base::ErrorKind::bad_value,
      "holds a password, which every user of this PC can read on a command line; put it in "
      "the password file (~/.pgpass, on Windows %APPDATA%\\postgresql\\pgpass.conf, or the "
      "file PGPASSFILE names) instead"};
}

base::ErrorKind KindOf(std::string_view sqlstate) {
  using base::ErrorKind;
  const std::string_view group = sqlstate.substr(0, 2);
  if (sqlstate == "42501") return ErrorKind::rights;
  if (group == "08" || sqlstate.starts_with("57P")) return ErrorKind::unreachable;
  if (group == "23" || group == "42") return ErrorKind::rules;
  if (group == "22") return ErrorKind::bad_value;
  if (group == "53" || group == "57" || group == "40" || sqlstate == "55P03") {
    return ErrorKind::resources;
  }
  return ErrorKind::io;
}

Result Result::NotRun(base::ErrorKind kind, std::string problem) {
  Result result(nullptr);
  result.notRun_ = std::move(problem);
  result.notRunKind_ = kind;
  return result;
}

bool Result::Ok() const {
  const ExecStatusType status = PQresultStatus(result_.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string Result::Problem() const {
  if (!result_) return notRun_.empty() ? "out of memory" : notRun_;
  return OneLine(PQresultErrorMessage(result_.get()));
}

base::Error Result::Failure() const {
  if (lost_) return {base::ErrorKind::unreachable, Problem()};
  if (!result_) return {notRunKind_, Problem()};
  return {KindOf(State()), Problem()};
}

std::string Result::Message() const {
  const char* primary =
      result_ ? PQresultErrorField(result_.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  return primary ? OneLine(primary) : Problem();
}

std::string Result::State() const {
  const char* state = result_ ? PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

bool Result::Violation() const { return State().rfind("23", 0) == 0; }

bool Result::Denied() const { return State() == "42501"; }

std::string Result::Text(int row, int column) const {
  // libpq gives no text (a null pointer) for a value that is not there.
  const char* value = PQgetvalue(result_.get(), row, column);
  return value ? value : "";
}

std::optional<long long> Result::WholeNumber(int row, int column) const {
  if (IsNull(row, column)) return std::nullopt;
  const char* text = PQgetvalue(result_.get(), row, column);
  // The server writes integers as an optional minus and digits only;
  // strtoll alone would also take blanks, a plus, and a number's start.
  const char* digits = *text == '-' ? text + 1 : text;
  if (*digits == '\0') return std::nullopt;
  for (const char* c = digits; *c; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

std::string UnexpectedValue(const std::string& column) {
  return "the database gave no valid value for " + column;
}

std::optional<std::string> Result::Bytes(int row, int column) const {
  if (IsNull(row, column)) return std::nullopt;
  std::size_t length = 0;
  unsigned char* bytes = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
  if (bytes == nullptr) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(bytes), length);
  PQfreemem(bytes);
  return value;
}

namespace {

// What a primary's connection takes unless the string, or the variable
// of the environment that libpq reads for it, says otherwise. The
// keepalives: the first probe after 5 s of silence, then one every 2 s,
// and the connection lost after 3 unanswered (about 11 s); a server that
// is only slow, or paused, still answers them from its kernel. Keepalives
// are not sent while a statement's bytes wait for the host to acknowledge
// them, so that wait has the same bound (tcp_user_timeout, in ms; Linux's
// only, ignored elsewhere).
struct Default {
  const char* keyword;
  const char* value;
  const char* variable;  // none: libpq reads no variable for it
};
constexpr Default kPrimaryDefaults[] = {
    {"target_session_attrs", "read-write", "PGTARGETSESSIONATTRS"},
    {"keepalives_idle", "5", nullptr},
    {"keepalives_interval", "2", nullptr},
    {"keepalives_count", "3", nullptr},
    {"tcp_user_timeout", "11000", nullptr}};

bool InEnvironment(const char* variable) {
  const char* value = variable ? std::getenv(variable) : nullptr;
  return value != nullptr && *value != '\0';
}

// SQLSTATE of a write refused by a server that takes none (a standby).
constexpr char kReadOnly[] = "25006";

// Keywords are read in order and the last wins, so a keyword in the
// user's string, expanded from dbname, overrides ours; so do
// PGCONNECT_TIMEOUT and PGTARGETSESSIONATTRS, which an explicit keyword
// would hide.
PGconn* Connect(const std::string& conninfo, Server server) {
#ifdef _WIN32
  // libpq has OpenSSL read its configuration file when it first starts
  // TLS: the one OPENSSL_CONF names, or openssl.cnf in the folder
  // compiled into OpenSSL, a folder that a user may be able to make on
  // Windows. One could weaken or break every connection's TLS. Settled
  // here, before any connection, once for the process: none is read.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
  const std::string timeout = InEnvironment("PGCONNECT_TIMEOUT")
                                  ? std::getenv("PGCONNECT_TIMEOUT")
                                  : std::to_string(kConnectTimeout.count());
  std::vector<const char*> keywords{"connect_timeout"}, values{timeout.c_str()};
  for (const Default& fallback : kPrimaryDefaults) {
    if (server != Server::primary || InEnvironment(fallback.variable)) continue;
    keywords.push_back(fallback.keyword);
    values.push_back(fallback.value);
  }
  keywords.insert(keywords.end(), {"dbname", nullptr});
  values.insert(values.end(), {conninfo.c_str(), nullptr});
  return PQconnectdbParams(keywords.data(), values.data(), 1);
}

}  // namespace

Connection::Connection(const std::string& conninfo, Server server)
    : connection_(Connect(conninfo, server)), server_(server) {
  // The server's notices ("already exists, skipping") are not the user's
  // business; libpq would print them on standard error.
  PQsetNoticeProcessor(
      connection_.get(), [](void*, const char*) {}, nullptr);
}

std::string Connection::Problem() const {
  if (!connection_) return "out of memory";
  if (!lost_.empty()) return lost_;
  return OneLine(PQerrorMessage(connection_.get()));
}

bool Connection::Reset() {
  lost_.clear();
  PQreset(connection_.get());
  return Ok();
}

Result Connection::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  for (const Param& param : params) values.push_back(param ? param->c_str() : nullptr);
  return Outcome(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()),
                              nullptr, values.data(), nullptr, nullptr, 0));
}

Result Connection::Outcome(PGresult* raw) {
  Result result(raw);
  if (server_ == Server::primary && result.State() == kReadOnly) {
    lost_ = "the server takes no writes (a standby?): " + result.Message();
  }
  result.lost_ = !result.Ok() && !Ok();
  return result;
}

bool Connection::Idle() const {
  return Ok() && PQtransactionStatus(connection_.get()) == PQTRANS_IDLE;
}

std::string Connection::Where() const {
  const char* host = PQhost(connection_.get());
  const char* port = PQport(connection_.get());
  return std::string(host ? host : "") + " port " + (port ? port : "");
}

namespace {

// The value of `keyword` among a connection's options, as in effect.
std::string OptionValue(PGconn* connection, const char* keyword) {
  std::string value;
  PQconninfoOption* options = PQconninfo(connection);
  for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
    if (std::strcmp(option->keyword, keyword) == 0 && option->val) value = option->val;
  }
  PQconninfoFree(options);
  return value;
}

}  // namespace

Transport::Path PathTo(const std::string& address) {
  if (address.empty()) return Transport::Path::localSocket;
  const bool loopback =
      address.rfind("127.", 0) == 0 || address.rfind("::ffff:127.", 0) == 0 || address == "::1";
  return loopback ? Transport::Path::loopback : Transport::Path::network;
}

pg::Transport Connection::Transport() const {
  PGconn* connection = connection_.get();
  // libpq gives the server's address for TCP only.
  const char* address = PQhostaddr(connection);
  pg::Transport transport{};
  transport.path = PathTo(address ? address : "");
  transport.encrypted = PQsslInUse(connection) != 0;
  if (transport.encrypted) {
    const char* protocol = PQsslAttribute(connection, "protocol");
    const char* cipher = PQsslAttribute(connection, "cipher");
    transport.protocol = protocol ? protocol : "";
    transport.cipher = cipher ? cipher : "";
  }
  transport.sslmode = OptionValue(connection, "sslmode");
  transport.sslrootcert = OptionValue(connection, "sslrootcert");
  return transport;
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

namespace {

const char* BeginText(Transaction::Mode mode) {
  switch (mode) {
    case Transaction::Mode::readOnlySnapshot:
      return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
    case Transaction::Mode::readWrite:
      break;
  }
  return "BEGIN";
}

}  // namespace

Transaction::Transaction(Connection& connection, Mode mode)
    : connection_(connection), begun_(connection.Exec(BeginText(mode))), open_(begun_.Ok()) {}

Transaction::~Transaction() {
  // libpq's own call, which throws nothing; a lost connection has nothing
  // to roll back.
  if (open_ && connection_.Ok()) PQclear(PQexec(connection_.connection_.get(), "ROLLBACK"));
}

Result Transaction::NotOpen() const {
  if (begun_.Ok()) return Result::NotRun(base::ErrorKind::io, "the transaction has ended");
  return Result::NotRun(begun_.Failure().kind, "no transaction: " + begun_.Problem());
}

Result Transaction::Failing(Result result) {
  if (!result.Ok() && !failed_) failed_ = result.Failure().kind;
  return result;
}

Result Transaction::Exec(const std::string& sql, const std::vector<Param>& params) {
  if (!open_) return NotOpen();
  return Failing(connection_.Exec(sql, params));
}

Result Transaction::Run(const Script& script) {
  if (!open_) return NotOpen();
  // The simple query protocol takes several statements in one text, the
  // extended one (PQexecParams) only one. The server skips what follows
  // a failed statement, whose error is then the last result.
  return Failing(connection_.Outcome(
      PQexec(connection_.connection_.get(), std::string(script.Sql()).c_str())));
}

Result Transaction::Commit() {
  if (!open_) return NotOpen();
  // COMMIT of a transaction that a failed statement aborted succeeds, as
  // a rollback.
  const bool failed = PQtransactionStatus(connection_.connection_.get()) == PQTRANS_INERROR;
  Result committed = connection_.Exec(failed ? "ROLLBACK" : "COMMIT");
  open_ = false;
  if (failed) {
    return Result::NotRun(failed_.value_or(base::ErrorKind::io),
                          "a statement of the transaction failed; it was rolled back");
  }
  return committed;
}

Pool::Pool(std::string conninfo, std::vector<std::string> setup, Server server)
    : conninfo_(std::move(conninfo)), setup_(std::move(setup)), server_(server) {}

Pool::Lease Pool::Borrow() {
  {
    const std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->Ok()) return Lease(*this, std::move(connection), {});
    }
  }
  auto connection = std::make_unique<Connection>(conninfo_, server_);
  std::optional<base::Error> failed;
  for (const std::string& sql : setup_) {
    if (!connection->Ok()) break;
    const Result result = connection->Exec(sql);
    if (!result.Ok()) {
      failed = result.Failure();
      break;
    }
  }
  return Lease(*this, std::move(connection), std::move(failed));
}

base::Error Pool::Lease::Failure() const {
  if (setup_) return *setup_;
  return {base::ErrorKind::unreachable, connection_ ? connection_->Problem() : "no connection"};
}

std::string Pool::Lease::Problem() const { return Failure().text; }

Pool::Lease::~Lease() {
  if (!connection_) return;
  const bool lost = !connection_->Ok();
  if (!lost && (setup_ || !connection_->Idle())) return;
  const std::lock_guard lock(pool_->mutex_);
  if (lost) {
    pool_->idle_.clear();
  } else {
    pool_->idle_.push_back(std::move(connection_));
  }
}

}  // namespace line::pg
