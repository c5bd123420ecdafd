// The station's journal: one JSON object per adapter per line, appended and
// on disk before the adapter counts as done.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace station {

// Appends `json` and a line end to the file at `path` (made when missing)
// and flushes it to disk. A last line torn by a power cut is ended first, so
// it spoils no other. The system's error when it cannot.
base::Status AppendJournalLine(const std::filesystem::path& path, const std::string& json);

// Whether the journal can be appended to: the system's error when not.
base::Status CheckJournal(const std::filesystem::path& path);

}  // namespace station
