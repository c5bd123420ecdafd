#include "station/journal.h"

#include "link/files.h"

namespace cli {

using devlink::FileDescriptor;
using devlink::SystemReason;

std::string JournalProblem(const std::filesystem::path& path) {
  const FileDescriptor file = devlink::OpenForAppending(path);
  return !file.IsOpen() ? SystemReason("the journal cannot be opened") : std::string();
}

std::string AppendJournalLine(const std::filesystem::path& path, const std::string& json) {
  FileDescriptor file = devlink::OpenForAppending(path);
  if (!file.IsOpen()) return SystemReason("the journal cannot be opened");
  // Stations that share the journal append one after the other, so the
  // look at the last line and the line itself go together.
  if (!devlink::LockExclusively(file.Get())) return SystemReason("the journal cannot be locked");
  char last = '\n';
  if (!devlink::LastByte(file.Get(), last)) return SystemReason("the journal cannot be read");
  // One write, which appending puts whole at the end.
  const std::string text = (last == '\n' ? "" : "\n") + json + "\n";
  if (!devlink::WriteAll(file.Get(), text)) return SystemReason("the journal cannot be written");
  if (!devlink::FlushToDisk(file.Get()) || !file.Close()) {
    return SystemReason("the journal cannot be flushed");
  }
  // A journal made just now must still be there after a power cut.
  if (!devlink::FlushFolderOf(path)) return SystemReason("the journal's folder cannot be flushed");
  return {};
}

}  // namespace cli
