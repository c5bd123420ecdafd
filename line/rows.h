// Typed rows: a result read into structs by its columns' names, each name
// looked up once per result, each value checked to be of its member's
// kind. The database's values are not trusted: one not of its kind fails
// the reading rather than be read as 0 or as empty.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "line/pg.h"

namespace line {

// A number the database wrote (numeric, float8), kept as JSON reads it: 38
// stays 38 and 38.5 stays 38.5 wherever it is shown.
class Decimal {
 public:
  // None when `text` is no number.
  static std::optional<Decimal> Of(const std::string& text);
  const base::Json& Number() const { return number_; }

 private:
  explicit Decimal(base::Json number) : number_(std::move(number)) {}
  base::Json number_;
};

// One column of a select list and the member of `Row` it is read into.
// A text member takes NULL as empty; a whole number refuses it; an
// optional member takes it as none. A flag is "t" or "f".
template <typename Row>
struct Column {
  using Member =
      std::variant<std::string Row::*, std::optional<std::string> Row::*, long long Row::*,
                   int Row::*, std::uint32_t Row::*, std::optional<long long> Row::*,
                   std::optional<bool> Row::*, std::optional<Decimal> Row::*>;
  const char* name;  // as the select list names it
  Member member;
  const char* key = nullptr;  // its member in the row's JSON; none: not in it
};

// A statement that failed, as an error.
base::Error ResultError(const pg::Result& result);

// A statement and its parameters.
struct Query {
  const char* sql;
  std::vector<pg::Param> params = {};
};
// The results of `queries`, run in order in one read-only snapshot so
// that their answers agree; the first that failed, as the error.
base::Result<std::vector<pg::Result>> InOneSnapshot(pg::Connection& db,
                                                    std::initializer_list<Query> queries);

// Reads the value at `row`, `column` into `into`; false when it is not of
// its kind.
bool ReadValue(const pg::Result& rows, int row, int column, std::string& into);
bool ReadValue(const pg::Result& rows, int row, int column, std::optional<std::string>& into);
// A whole number, in T's range.
template <std::integral T>
bool ReadValue(const pg::Result& rows, int row, int column, T& into) {
  const std::optional<T> number = rows.Integer<T>(row, column);
  if (number) into = *number;
  return number.has_value();
}
bool ReadValue(const pg::Result& rows, int row, int column, std::optional<long long>& into);
bool ReadValue(const pg::Result& rows, int row, int column, std::optional<bool>& into);
bool ReadValue(const pg::Result& rows, int row, int column, std::optional<Decimal>& into);

// What a column is called in a refusal: its JSON key, or its name.
template <typename Row>
const char* Label(const Column<Row>& column) {
  return column.key ? column.key : column.name;
}

// The rows of a result that ran; a bad value when one is not of its
// kind, or when the result has no such column: "the database gave no
// valid value for" the column's label, or for what `what` says of the row
// as far as it was read (its columns before the bad one).
template <typename Row>
base::Result<std::vector<Row>> ReadRows(const pg::Result& rows,
                                        std::span<const Column<Row>> columns,
                                        const std::function<std::string(const Row&)>& what = {}) {
  const auto refused = [&](const Row& row, const Column<Row>& column) {
    return base::Error{base::ErrorKind::bad_value,
                       pg::UnexpectedValue(what ? what(row) : Label(column))};
  };
  std::vector<int> at;
  for (const Column<Row>& column : columns) {
    at.push_back(rows.Column(column.name));
    if (at.back() < 0) return refused(Row(), column);
  }
  std::vector<Row> read(static_cast<std::size_t>(rows.Rows()));
  for (int row = 0; row < rows.Rows(); ++row) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const bool ok =
          std::visit([&](auto member) { return ReadValue(rows, row, at[i], read[row].*member); },
                     columns[i].member);
      if (!ok) return refused(read[row], columns[i]);
    }
  }
  return read;
}

// A value as JSON: null for none.
base::Json ValueJson(const std::string& value);
base::Json ValueJson(const std::optional<std::string>& value);
base::Json ValueJson(long long value);
base::Json ValueJson(const std::optional<long long>& value);
base::Json ValueJson(const std::optional<bool>& value);
base::Json ValueJson(const std::optional<Decimal>& value);

// A value as a person reads it: empty for none, "yes" or "no" for a flag.
std::string Shown(const std::string& value);
std::string Shown(const std::optional<std::string>& value);
std::string Shown(long long value);
std::string Shown(const std::optional<long long>& value);
std::string Shown(const std::optional<bool>& value);
std::string Shown(const std::optional<Decimal>& value);

// The row's members that have a JSON key, in the columns' order.
template <typename Row>
base::Json RowJson(const Row& row, std::span<const Column<Row>> columns) {
  base::Json object = base::Json::object();
  for (const Column<Row>& column : columns) {
    if (!column.key) continue;
    object[column.key] =
        std::visit([&](auto member) { return ValueJson(row.*member); }, column.member);
  }
  return object;
}

template <typename Row>
base::Json RowsJson(const std::vector<Row>& rows, std::span<const Column<Row>> columns) {
  base::Json array = base::Json::array();
  for (const Row& row : rows) array.push_back(RowJson(row, columns));
  return array;
}

// The value of `column` in `row` as Shown writes it.
template <typename Row>
std::string ShownValue(const Row& row, const Column<Row>& column) {
  return std::visit([&](auto member) { return Shown(row.*member); }, column.member);
}

}  // namespace line
