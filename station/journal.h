// The station's journal: one JSON object per adapter per line, appended and
// on disk before the adapter counts as done.
#pragma once

#include <filesystem>
#include <string>

namespace station {

// Appends `json` and a line end to the file at `path` (made when missing)
// and flushes it to disk. A last line torn by a power cut is ended first, so
// it spoils no other. Empty, or the problem.
std::string AppendJournalLine(const std::filesystem::path& path, const std::string& json);

// Why the journal cannot be appended to; empty when it can.
std::string JournalProblem(const std::filesystem::path& path);

}  // namespace station
