#include "base/console.h"

#include <cstdio>
#include <mutex>

namespace base {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex mutex;
  return mutex;
}

void Put(std::FILE* stream, std::string_view text) {
  std::lock_guard lock(ConsoleMutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string ErrorLine(std::string_view subject, std::string_view reason) {
  std::string line(kProgramName);
  line += ": ";
  line += subject;
  line += ": ";
  line += reason;
  return line;
}

void WriteError(std::string_view text) { Put(stderr, text); }

void PrintErrorLine(std::string_view line) { Put(stderr, std::string(line) + "\n"); }

void WriteOutput(std::string_view text) { Put(stdout, text); }

}  // namespace base
