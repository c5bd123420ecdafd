// Standard error is shared by error lines, progress and the trace of
// several workers: every write goes through here, whole, under one lock.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr char kProgramName[] = "sw40913-cli";

// "sw40913-cli: <subject>: <reason>", the form of every error line.
std::string ErrorLine(std::string_view subject, std::string_view reason);

// Writes `text` as it is to standard error.
void WriteError(std::string_view text);
// Writes `line` and a line end to standard error.
void PrintErrorLine(std::string_view line);
// Writes `text` as it is to standard output.
void WriteOutput(std::string_view text);

// Whether standard error is a terminal that takes cursor movements, and its
// width: one file per system (console_posix.cpp, console_win32.cpp).
bool ErrorIsTerminal();
// Columns of the terminal behind standard error; kUnknownTerminalWidth
// when unknown.
int ErrorTerminalWidth();
inline constexpr int kUnknownTerminalWidth = 80;

// Whether standard input is a terminal (a console on Windows), where a
// person can answer a question: not a pipe, a file or nothing.
bool InputIsTerminal();

}  // namespace base
