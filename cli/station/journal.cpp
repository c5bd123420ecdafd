#include "cli/station/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link/files.h"

namespace cli {
namespace {

using devlink::FileDescriptor;
using devlink::SystemReason;

int OpenForAppending(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

std::string JournalProblem(const std::filesystem::path& path) {
  const FileDescriptor file(OpenForAppending(path));
  return !file.IsOpen() ? SystemReason("the journal cannot be opened") : std::string();
}

std::string AppendJournalLine(const std::filesystem::path& path, const std::string& json) {
  FileDescriptor file(OpenForAppending(path));
  if (!file.IsOpen()) return SystemReason("the journal cannot be opened");
  // Stations that share the journal append one after the other, so the
  // look at the last line and the line itself go together.
  if (::flock(file.Get(), LOCK_EX) != 0) return SystemReason("the journal cannot be locked");
  struct stat info {};
  char last = '\n';
  if (::fstat(file.Get(), &info) != 0 ||
      (info.st_size > 0 && ::pread(file.Get(), &last, 1, info.st_size - 1) != 1)) {
    return SystemReason("the journal cannot be read");
  }
  // One write, which O_APPEND puts whole at the end.
  const std::string text = (last == '\n' ? "" : "\n") + json + "\n";
  if (!devlink::WriteAll(file.Get(), text)) return SystemReason("the journal cannot be written");
  if (::fsync(file.Get()) != 0 || !file.Close()) {
    return SystemReason("the journal cannot be flushed");
  }
  // A journal made just now must still be there after a power cut.
  if (!devlink::FlushFolderOf(path)) return SystemReason("the journal's folder cannot be flushed");
  return {};
}

}  // namespace cli
