// Small pieces of file handling that the station's files share: a
// descriptor closed at the end of its scope, whole writes, and the flush of
// a folder that makes a new or renamed entry last through a power cut.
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

// Flushes the folder that holds `path` to disk; false when it cannot.
bool FlushFolderOf(const std::filesystem::path& path);

// "<what>: <the system's text for errno>".
std::string SystemReason(std::string_view what);

}  // namespace cli
