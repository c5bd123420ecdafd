// The CSV of a search of the unit records (RFC 4180), for a spreadsheet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "line/web/queries.h"

namespace line::web {

// One CSV field, quoted where it must be.
std::string CsvField(std::string_view text);

// A text value as a spreadsheet must take it: one that starts as a
// formula would (=, +, -, @, a tab or a carriage return) gets a leading
// ', so opening the file never runs it.
std::string SpreadsheetText(std::string_view text);

// The header line: the columns' keys. CRLF ends every line.
std::string UnitsCsvHeader();
// A line per record, its texts as SpreadsheetText.
std::string UnitsCsvRows(const std::vector<UnitRecord>& records);
// The last line of a search cut at kCsvRowBound, which says so.
std::string UnitsCsvCut();

}  // namespace line::web
