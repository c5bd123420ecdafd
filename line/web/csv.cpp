#include "line/web/csv.h"

#include "line/web/queries.h"

namespace cli {

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string field = "\"";
  for (const char c : text) field += c == '"' ? std::string("\"\"") : std::string(1, c);
  return field + "\"";
}

std::string UnitsCsv(const Json& records) {
  std::string text;
  for (std::size_t i = 0; i < kUnitColumns.size(); ++i) {
    text += (i ? "," : "") + CsvField(kUnitColumns[i].key);
  }
  text += "\r\n";
  for (const Json& record : records) {
    for (std::size_t i = 0; i < kUnitColumns.size(); ++i) {
      text += (i ? "," : "") + CsvField(Shown(record[kUnitColumns[i].key]));
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace cli
