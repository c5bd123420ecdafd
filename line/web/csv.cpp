#include "line/web/csv.h"

#include "line/web/queries.h"

namespace line::web {

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  // A quote inside a quoted field is doubled: a"b becomes "a""b".
  for (const char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  return field + "\"";
}

std::string SpreadsheetText(std::string_view text) {
  if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
    return std::string(text);
  }
  return "'" + std::string(text);
}

std::string UnitsCsvHeader() {
  std::string text;
  for (std::size_t i = 0; i < kUnitColumns.size(); ++i) {
    text += (i ? "," : "") + CsvField(kUnitColumns[i].key);
  }
  return text + "\r\n";
}

std::string UnitsCsvRows(const std::vector<UnitRecord>& records) {
  std::string text;
  for (const UnitRecord& record : records) {
    for (std::size_t i = 0; i < kUnitColumns.size(); ++i) {
      const Column<UnitRecord>& column = kUnitColumns[i];
      // Numbers and flags were checked to be of their kind: only texts
      // may hold a formula.
      const std::string shown = ShownValue(record, column);
      const bool isText =
          std::holds_alternative<std::optional<std::string> UnitRecord::*>(column.member);
      text += (i ? "," : "") + CsvField(isText ? SpreadsheetText(shown) : shown);
    }
    text += "\r\n";
  }
  return text;
}

std::string UnitsCsvCut() {
  return "cut: only the newest " + std::to_string(kCsvRowBound) +
         " records of the search; narrow it for the rest\r\n";
}

}  // namespace line::web
