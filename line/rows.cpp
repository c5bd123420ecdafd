#include "line/rows.h"

namespace line {

std::optional<Decimal> Decimal::Of(const std::string& text) {
  base::Json number = base::Json::parse(text, nullptr, false);
  if (!number.is_number()) return std::nullopt;
  return Decimal(std::move(number));
}

base::Error ResultError(const pg::Result& result) {
  return {base::ErrorKind::io, result.Problem()};
}

base::Result<std::vector<pg::Result>> InOneSnapshot(pg::Connection& db,
                                                    std::initializer_list<Query> queries) {
  pg::Transaction snapshot(db, pg::Transaction::Mode::readOnlySnapshot);
  if (!snapshot.Begun().Ok()) return ResultError(snapshot.Begun());
  std::vector<pg::Result> results;
  for (const Query& query : queries) {
    results.push_back(snapshot.Exec(query.sql, query.params));
    if (!results.back().Ok()) return ResultError(results.back());
  }
  return results;
}

bool ReadValue(const pg::Result& rows, int row, int column, std::string& into) {
  into = rows.Text(row, column);
  return true;
}

bool ReadValue(const pg::Result& rows, int row, int column, std::optional<std::string>& into) {
  if (!rows.IsNull(row, column)) into = rows.Text(row, column);
  return true;
}

bool ReadValue(const pg::Result& rows, int row, int column, std::optional<long long>& into) {
  if (rows.IsNull(row, column)) return true;
  into = rows.Integer(row, column);
  return into.has_value();
}

bool ReadValue(const pg::Result& rows, int row, int column, std::optional<bool>& into) {
  if (rows.IsNull(row, column)) return true;
  const std::string flag = rows.Text(row, column);
  if (flag != "t" && flag != "f") return false;
  into = flag == "t";
  return true;
}

bool ReadValue(const pg::Result& rows, int row, int column, std::optional<Decimal>& into) {
  if (rows.IsNull(row, column)) return true;
  into = Decimal::Of(rows.Text(row, column));
  return into.has_value();
}

base::Json ValueJson(const std::string& value) { return value; }
base::Json ValueJson(const std::optional<std::string>& value) {
  return value ? base::Json(*value) : base::Json();
}
base::Json ValueJson(long long value) { return value; }
base::Json ValueJson(const std::optional<long long>& value) {
  return value ? base::Json(*value) : base::Json();
}
base::Json ValueJson(const std::optional<bool>& value) {
  return value ? base::Json(*value) : base::Json();
}
base::Json ValueJson(const std::optional<Decimal>& value) {
  return value ? value->Number() : base::Json();
}

std::string Shown(const std::string& value) { return value; }
std::string Shown(const std::optional<std::string>& value) { return value.value_or(""); }
std::string Shown(long long value) { return std::to_string(value); }
std::string Shown(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : std::string();
}
std::string Shown(const std::optional<bool>& value) {
  if (!value) return {};
  return *value ? "yes" : "no";
}
std::string Shown(const std::optional<Decimal>& value) {
  return value ? value->Number().dump() : std::string();
}

}  // namespace line
