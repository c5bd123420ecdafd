/*
 * Decides where the firmware image lives and creates its folder on request. ImagePath asks for the
 * user's data folder and hands it to MasterFolder, which weighs it against the program's own
 * folder. Finding the path creates nothing; only MakeImageFolder writes to the disk.
 */
#include "host/master_folder.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <shlobj.h>
#else
#include <cstdlib>
#endif

namespace host {

#ifdef _WIN32
std::filesystem::path UserDataFolder() {
  // Windows' own answer, which %LOCALAPPDATA% only copies into a session's
  // environment.
  PWSTR local = nullptr;
  std::filesystem::path data;
  // On failure the path stays empty. The text is copied into it before the buffer is freed, which
  // the caller must do in either case.
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local))) {
    data = std::filesystem::path(local) / "SW40913";
  }
  ::CoTaskMemFree(local);
  return data;
}
#else
std::filesystem::path UserDataFolder() {
  // Relative values are to be ignored, as the XDG base directory rules say.
  const auto absolute = [](const char* value) -> std::filesystem::path {
    // An empty value is refused here too, as its first character is the terminating zero.
    if (value == nullptr || value[0] != '/') return {};
    return value;
  };
  std::filesystem::path data = absolute(std::getenv("XDG_DATA_HOME"));
  if (data.empty()) {
    const std::filesystem::path home = absolute(std::getenv("HOME"));
    if (home.empty()) return {};
    data = home / ".local" / "share";
  }
  return data / "sw40913";
}
#endif

std::filesystem::path MasterFolder(const std::filesystem::path& programFolder,
                                   const std::filesystem::path& userDataFolder) {
  std::filesystem::path beside = programFolder / "master";
  std::error_code ignored;
  // With the error code, a folder that cannot be examined counts as absent instead of throwing.
  if (userDataFolder.empty() || std::filesystem::is_directory(beside, ignored)) return beside;
  return userDataFolder / "master";
}

std::filesystem::path ImagePath(const std::filesystem::path& programFolder) {
  return MasterFolder(programFolder, UserDataFolder()) / "Sim40913.sim";
}

bool MakeImageFolder(const std::filesystem::path& image) {
  std::error_code error;
  // An existing folder is no error, so repeated calls succeed.
  std::filesystem::create_directories(image.parent_path(), error);
  return !error;
}

}  // namespace host
