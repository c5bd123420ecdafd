// Files of the firmware update opened the way other programs must respect:
// an image may be read by several updates at once but not written
// meanwhile; a read-back file belongs to one update alone. On Linux that is
// a flock, on Windows the share mode of the open.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace devlink {

enum class FileShare {
  readers,  // others may read it too, nobody may write it
  none,     // nobody else may open it
};

// Opens an existing file for reading ("rb"); nullptr when it cannot be
// opened or shared so.
std::FILE* OpenJobFileForReading(const std::filesystem::path& path, FileShare share);

// Opens a file for writing and reading ("w+b"), nobody else's, created
// when missing and emptied; nullptr when it cannot be.
std::FILE* OpenJobFileForWriting(const std::filesystem::path& path);

enum class CreateOutcome { created, exists, failed };

// Creates an empty file that must not exist yet.
CreateOutcome CreateNewFile(const std::filesystem::path& path);

// Where this program keeps the user's files: $XDG_DATA_HOME/sw40913 when
// that is an absolute path, else ~/.local/share/sw40913; empty where there
// is none (no home folder; Windows, whose zip carries its own master folder).
std::filesystem::path UserDataFolder();

// The local calendar time of `seconds`.
std::tm CalendarTime(std::time_t seconds);

}  // namespace devlink
