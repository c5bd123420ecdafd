// The one way this program opens, reads and writes its files, with one
// locking rule that other programs must respect: an image may be read by
// several readers at once but not written meanwhile; a read-back file
// belongs to one update alone. On Linux that is a flock taken without
// waiting, on Windows the share mode of the open. One file per system
// (files_posix.cpp, files_win32.cpp); descriptors are the C runtime's on
// Windows.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A file descriptor closed at the end of its scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Closes now; false when the close reported an error (a late write
  // error shows there).
  bool Close();
  // Hands the descriptor over to the caller, who closes it.
  int Release();

 private:
  int fd_ = -1;
};

enum class FileShare {
  readers,  // others may read it too, nobody may write it
  none,     // nobody else may open it
  any,      // no lock: the caller takes turns with others its own way
};

// What an open for reading gave: the file, or why there is none.
struct OpenedFile {
  FileDescriptor file;
  // The file is there, but another program holds it in a way that `share`
  // excludes (writing it, say).
  bool held = false;
};

// Opens an existing regular file for reading, shared as `share` says;
// never waits on a FIFO, a device or another program's lock. Not open when
// `path` is none or cannot be opened or shared so.
OpenedFile OpenForReading(const std::filesystem::path& path, FileShare share);

// Who may read a file this program creates.
enum class NewFileReaders {
  anyone,  // 0644 on Linux
  owner,   // 0600 on Linux
};

enum class CreateOutcome { created, exists, failed };

struct CreatedFile {
  CreateOutcome outcome = CreateOutcome::failed;
  FileDescriptor file;  // open for writing, nobody else's, when created
};

// Creates `path`, which must not exist yet, for writing.
CreatedFile CreateNewFile(const std::filesystem::path& path, NewFileReaders readers);

// Reads until `size` bytes are in or the file ends, going on after
// interruptions: the count read, -1 on an error.
long ReadUpTo(int fd, void* buffer, std::size_t size);

// Writes all of `bytes`, going on after interruptions; false on an error.
bool WriteAll(int fd, std::string_view bytes);

// Flushes the folder that holds `path` to disk, so that a new or renamed
// entry lasts through a power cut; false when it cannot. On Windows the
// file system logs a new entry with the file's own flush: nothing to do.
bool FlushFolderOf(const std::filesystem::path& path);

// The files that stations share (the MAC pool, the journal): taken in turns
// under a lock, changed so that a power cut leaves them whole.

// Opens `path` for appending, made (readable by anyone) when missing;
// shared with other programs, which take turns through LockExclusively.
FileDescriptor OpenForAppending(const std::filesystem::path& path);

// Waits for the exclusive lock on `fd`'s file, held until it is closed:
// a flock on Linux; on Windows a byte-range lock on one byte far past any
// end, so that reads and appends never meet it. False when it cannot be
// taken.
bool LockExclusively(int fd);

// Waits for this program's turn on a file that it replaces whole, taken in
// turns with other programs: held until the descriptor is closed; not open
// (errno set) when it cannot be had. On Linux the lock of the file itself,
// taken again when another program replaced the file meanwhile; on Windows,
// which does not replace a file that is held open, the lock of a file
// beside it, `path` followed by ".lock".
FileDescriptor TakeTurn(const std::filesystem::path& path);

// The last byte of `fd`'s file, '\n' for an empty one; false on an error.
bool LastByte(int fd, char& last);

// Gives `to` the access that `from`'s file has (Linux: its mode, which
// the umask narrowed at the create; on Windows the folder's inherited
// access list applies to both already).
bool CopyAccess(int from, int to);

// Flushes the file's data to disk.
bool FlushToDisk(int fd);

// Cuts the file to nothing (a spool whose lines are delivered); false on
// an error.
bool EmptyFile(int fd);

// Moves the file `from` over `to`, so that after a power cut `to` names
// the one or the other whole: a rename and the folder flushed on Linux,
// MoveFileEx with write-through on Windows (where it waits a moment for
// a reader that holds `to`). False when it cannot.
bool MoveOver(const std::filesystem::path& from, const std::filesystem::path& to);

// "<what>: <the system's text for errno>".
std::string SystemReason(std::string_view what);
// The same as an Error, its kind from errno: rights for a refused access,
// resources for a full disk or too many open files, io otherwise.
Error SystemError(std::string_view what);

// Up to `limit` + 1 bytes of `fd`'s file, from where it stands: more than
// `limit` tells the caller the file is longer than any it takes. An error
// "cannot be read: <reason>" when the read fails.
Result<std::string> ReadSmallFile(int fd, std::size_t limit);

// Writes `bytes` into `file`, just created at `path`, flushes it to disk
// and closes it; a file not written whole is removed. False (errno set)
// when it cannot.
bool FillNewFile(FileDescriptor file, const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` by a file holding `bytes`, so that after a power cut it
// holds the old or the new text whole: written beside it (`path` followed
// by ".new", made for `readers`; one left by a crash is removed first),
// flushed, moved over it. Callers take turns (TakeTurn) or are alone on
// `path`. `old`, when given, is `path`'s file open: the new file gets its
// access, and it is closed before the move (Windows replaces no file held
// open). An error "cannot be written: <reason>" or "cannot be replaced:
// <reason>".
Status ReplaceFile(const std::filesystem::path& path, std::string_view bytes,
                   NewFileReaders readers, FileDescriptor* old = nullptr);

// `file` as a stream, which then owns it; nullptr (the file closed) when
// it is not open or cannot become one.
std::FILE* StreamOf(FileDescriptor file, const char* mode);

// The worker's job files as streams, opened as above: an image for reading
// ("rb"), shared as `share` says; nullptr when it cannot be.
std::FILE* OpenJobFileForReading(const std::filesystem::path& path, FileShare share);

// Opens a file for writing and reading ("w+b"), nobody else's, created
// when missing and emptied; nullptr when it cannot be.
std::FILE* OpenJobFileForWriting(const std::filesystem::path& path);

// The local calendar time of `seconds`.
std::tm CalendarTime(std::time_t seconds);
// The calendar time of `seconds` in UTC.
std::tm UtcCalendarTime(std::time_t seconds);

}  // namespace base
