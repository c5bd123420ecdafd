#include "station/journal.h"

#include "base/files.h"

namespace station {

using base::FileDescriptor;
using base::SystemError;

base::Status CheckJournal(const std::filesystem::path& path) {
  const FileDescriptor file = base::OpenForAppending(path);
  if (!file.IsOpen()) return SystemError("the journal cannot be opened");
  return {};
}

base::Status AppendJournalLine(const std::filesystem::path& path, const std::string& json) {
  FileDescriptor file = base::OpenForAppending(path);
  if (!file.IsOpen()) return SystemError("the journal cannot be opened");
  // Stations that share the journal append one after the other, so the
  // look at the last line and the line itself go together.
  if (!base::LockExclusively(file.Get())) return SystemError("the journal cannot be locked");
  char last = '\n';
  if (!base::LastByte(file.Get(), last)) return SystemError("the journal cannot be read");
  // One write, which appending puts whole at the end.
  const std::string text = (last == '\n' ? "" : "\n") + json + "\n";
  if (!base::WriteAll(file.Get(), text)) return SystemError("the journal cannot be written");
  if (!base::FlushToDisk(file.Get()) || !file.Close()) {
    return SystemError("the journal cannot be flushed");
  }
  // A journal made just now must still be there after a power cut.
  if (!base::FlushFolderOf(path)) return SystemError("the journal's folder cannot be flushed");
  return {};
}

}  // namespace station
