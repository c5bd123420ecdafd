// The command line on Windows.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <random>

#include "base/utf8_path.h"
#include "commands/host.h"

namespace commands {

namespace fs = std::filesystem;

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!words) return {argv, argv + argc};
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(base::Utf8FromWide(words[i]));
  ::LocalFree(words);
  return result;
}

fs::path ProgramFolder(const char* argv0) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      std::error_code error;
      return fs::absolute(base::Utf8Path(argv0), error).parent_path();
    }
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

std::string AccessDeniedReason(const std::string&) {
  return "access denied; another program may hold the port";
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  return ::GetComputerNameW(name, &length) ? base::Utf8FromWide({name, length}) : "";
}

fs::path NewPrivateFolder(const std::string& prefix) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return {};
  // The user's temporary folder is the user's own; a new name each try.
  std::random_device random;
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = prefix;
    // sizeof counts the terminating zero; less one leaves the 36 letters and digits.
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const fs::path folder = temporary / name;
    // Creation fails on an existing folder, so a returned one is newly made. Only a taken name is
    // worth another try.
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace commands
