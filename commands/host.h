// What the command line asks of the system it runs on; one file per system
// (host_posix.cpp, host_win32.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace commands {

// The program's words, argv[0] first, in UTF-8 (Windows hands them over in
// its code page); console output is set to UTF-8 as well.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Folder of the running program; the update looks for its image there.
std::filesystem::path ProgramFolder(const char* argv0);

// Why an open was refused with "access denied", and what may help.
std::string AccessDeniedReason(const std::string& port);

// This computer's name, as records name the station; empty when unknown.
std::string HostName();

// A new folder that only this user may use, in the system's folder for
// temporary files, its name `prefix` and random letters; empty when none
// could be made.
std::filesystem::path NewPrivateFolder(const std::string& prefix);

}  // namespace commands
