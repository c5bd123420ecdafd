// Where the firmware image and its read-back files live on this PC: rules
// of the system the front ends run on, not of the adapter's line.
#pragma once

#include <filesystem>

namespace host {

// Where this program keeps the user's files: on Linux $XDG_DATA_HOME/sw40913
// when that is an absolute path, else ~/.local/share/sw40913; on Windows
// SW40913 in the user's local application data (%LOCALAPPDATA%). Empty
// where there is none (no home folder).
std::filesystem::path UserDataFolder();

// The folder of the firmware image and its read-back files: `master` beside
// the program when such a folder exists there (an unpacked zip, the build
// tree), else `master` in the user's data folder (an installed program,
// whose own folder the user cannot write: /usr/bin, Program Files); beside
// the program when there is no user's data folder either.
std::filesystem::path MasterFolder(const std::filesystem::path& programFolder,
                                   const std::filesystem::path& userDataFolder);
// "Sim40913.sim" in the master folder of the program in `programFolder`.
std::filesystem::path ImagePath(const std::filesystem::path& programFolder);
// Creates the image's folder when it is missing, so that the user finds it
// where the front end said to put the image. False when it cannot be made.
bool MakeImageFolder(const std::filesystem::path& image);

}  // namespace host
