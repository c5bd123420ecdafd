// Small pieces of file handling that the station's files share: a
// descriptor closed at the end of its scope, whole writes, and the flush of
// a folder that makes a new or renamed entry last through a power cut
// (opening and flushing: files_posix.cpp; files_win32.cpp has what the
// update needs on Windows).
#pragma once

#include <filesystem>
#include <string_view>

namespace cli {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  // Closes now; false when the close reported an error (a late write
  // error shows there).
  bool Close();

 private:
  int fd_;
};

// Writes all of `bytes`, going on after interruptions; false on an error.
bool WriteAll(int fd, std::string_view bytes);

// Opens a regular file for reading, never waiting on a FIFO or a device;
// -1 when `path` is none or cannot be opened.
int OpenRegularFile(const std::filesystem::path& path);
// Creates `path`, which must not exist yet, for writing by its owner
// alone; -1 when it cannot.
int CreateOwnFile(const std::filesystem::path& path);
// Reads up to `size` bytes, going on after interruptions: 0 at the end,
// -1 on an error.
long ReadSome(int fd, void* buffer, std::size_t size);

// Flushes the folder that holds `path` to disk; false when it cannot.
bool FlushFolderOf(const std::filesystem::path& path);

// "<what>: <the system's text for errno>".
std::string SystemReason(std::string_view what);

}  // namespace cli
