// The file layer: what it opens, the locking rule other programs meet, the
// create that never overwrites, and the read loop. Runs on Linux and, in
// the Windows build, under Wine.
#include "base/files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <string>
#include <thread>

#include "tests/case_name.h"
#include "tests/test_files.h"

namespace devlink {
namespace {

namespace fs = std::filesystem;
using testing_support::Pattern;
using testing_support::PrintTo;
using testing_support::TempDir;

class FilesTest : public ::testing::Test {
 protected:
  fs::path Image() const { return dir_.Write("image.sim", Pattern(300)); }
  TempDir dir_;
};

TEST_F(FilesTest, OpensRegularFilesOnly) {
  const fs::path image = Image();
  const base::OpenedFile opened = base::OpenForReading(image, base::FileShare::readers);
  ASSERT_TRUE(opened.file.IsOpen());
  std::uint8_t buffer[400];
  EXPECT_EQ(base::ReadUpTo(opened.file.Get(), buffer, sizeof buffer), 300);
  EXPECT_EQ(base::ReadUpTo(opened.file.Get(), buffer, sizeof buffer), 0);

  fs::create_directories(dir_.Path() / "folder");
  for (const fs::path& path : {dir_.Path() / "missing", dir_.Path() / "folder", fs::path()}) {
    const base::OpenedFile none = base::OpenForReading(path, base::FileShare::readers);
    EXPECT_FALSE(none.file.IsOpen()) << path;
    EXPECT_FALSE(none.held) << path;
  }
}

#ifndef _WIN32
// Opening a FIFO for reading waits for a writer unless told not to; the
// test would hang here without the fix.
TEST_F(FilesTest, FifoIsRefusedAtOnce) {
  const fs::path fifo = dir_.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(base::OpenForReading(fifo, base::FileShare::readers).file.IsOpen());
  EXPECT_EQ(base::OpenJobFileForReading(fifo, base::FileShare::readers), nullptr);
}
#endif

struct ShareCase {
  const char* name;
  base::FileShare holder, opener;
  bool opens;
};

class ShareTest : public FilesTest, public ::testing::WithParamInterface<ShareCase> {};

// One program holds the file as `holder` says while another opens it as
// `opener` says: readers share, anyone who wants it alone waits for no one
// and is told the file is held. A flock binds root too, so this holds in CI.
TEST_P(ShareTest, HolderDecidesWhoElseOpens) {
  const ShareCase& c = GetParam();
  const fs::path image = Image();
  const base::OpenedFile held = base::OpenForReading(image, c.holder);
  ASSERT_TRUE(held.file.IsOpen());
  const base::OpenedFile opened = base::OpenForReading(image, c.opener);
  EXPECT_EQ(opened.file.IsOpen(), c.opens);
  EXPECT_EQ(opened.held, !c.opens);
  std::FILE* stream = base::OpenJobFileForReading(image, c.opener);
  EXPECT_EQ(stream != nullptr, c.opens);
  if (stream) std::fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, ShareTest,
    ::testing::Values(
        ShareCase{"ReaderBesideReader", base::FileShare::readers, base::FileShare::readers, true},
        ShareCase{"ReaderBesideWriter", base::FileShare::none, base::FileShare::readers, false},
        ShareCase{"AloneBesideReader", base::FileShare::readers, base::FileShare::none, false},
        ShareCase{"AloneBesideAlone", base::FileShare::none, base::FileShare::none, false}),
    testing_support::CaseName());

TEST_F(FilesTest, CreateNewFileNeverOverwrites) {
  const fs::path path = dir_.Path() / "new.b79";
  base::CreatedFile created = base::CreateNewFile(path, base::NewFileReaders::owner);
  ASSERT_EQ(created.outcome, base::CreateOutcome::created);
  EXPECT_TRUE(base::WriteAll(created.file.Get(), "written"));
  EXPECT_TRUE(created.file.Close());
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  const base::CreatedFile again = base::CreateNewFile(path, base::NewFileReaders::anyone);
  EXPECT_EQ(again.outcome, base::CreateOutcome::exists);
  EXPECT_FALSE(again.file.IsOpen());
  EXPECT_EQ(fs::file_size(path), 7u);
  EXPECT_EQ(base::CreateNewFile(dir_.Path() / "no" / "x", base::NewFileReaders::anyone).outcome,
            base::CreateOutcome::failed);
}

// A spool as the line's ledger delivers it: opened for appending and
// locked, read from its start, emptied and flushed; what is appended after
// starts a file of its own, nothing of the delivered lines before it.
TEST_F(FilesTest, SpoolReadFromItsStartAndEmptiedTakesNewLinesAlone) {
  const fs::path spool = dir_.Path() / "spool";
  {
    base::FileDescriptor file = base::OpenForAppending(spool);
    ASSERT_TRUE(file.IsOpen());
    ASSERT_TRUE(base::WriteAll(file.Get(), "first\nsecond\n"));
  }
  base::FileDescriptor file = base::OpenForAppending(spool);
  ASSERT_TRUE(file.IsOpen());
  ASSERT_TRUE(base::LockExclusively(file.Get()));
  char buffer[64];
  ASSERT_EQ(base::ReadUpTo(file.Get(), buffer, sizeof buffer), 13);
  EXPECT_EQ(std::string(buffer, 13), "first\nsecond\n");
  EXPECT_TRUE(base::EmptyFile(file.Get()));
  EXPECT_TRUE(base::FlushToDisk(file.Get()));
  EXPECT_EQ(fs::file_size(spool), 0u);
  ASSERT_TRUE(base::WriteAll(file.Get(), "third\n"));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(fs::file_size(spool), 6u);
}

// The durable replace: the old text gives way to the new one whole, a
// leftover of a crash beside it is no obstacle, the new file keeps the old
// one's access (the Linux mode), and a failure names its step and leaves
// no new file behind.
TEST_F(FilesTest, ReplaceFileSwapsTheWholeTextAndLeavesNothingBeside) {
  const fs::path pool = dir_.Path() / "pool";
  const fs::path fresh = dir_.Path() / "pool.new";
  {
    base::FileDescriptor old = base::CreateNewFile(pool, base::NewFileReaders::anyone).file;
    ASSERT_TRUE(base::WriteAll(old.Get(), "old text, longer than the new\n"));
  }
  {
    base::FileDescriptor leftover = base::CreateNewFile(fresh, base::NewFileReaders::owner).file;
    ASSERT_TRUE(base::WriteAll(leftover.Get(), "torn"));
  }
#ifndef _WIN32
  ASSERT_EQ(::chmod(pool.c_str(), 0640), 0);
#endif
  base::FileDescriptor old = base::OpenForReading(pool, base::FileShare::any).file;
  ASSERT_TRUE(old.IsOpen());
  const base::Status replaced = base::ReplaceFile(pool, "new\n", base::NewFileReaders::owner, &old);
  ASSERT_TRUE(replaced.ok()) << replaced.error().text;
  EXPECT_FALSE(old.IsOpen());
  EXPECT_FALSE(fs::exists(fresh));
  const base::FileDescriptor now = base::OpenForReading(pool, base::FileShare::any).file;
  const base::Result<std::string> text = base::ReadSmallFile(now.Get(), 64);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "new\n");
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(pool.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
#endif

  const base::Status failed =
      base::ReplaceFile(dir_.Path() / "no" / "pool", "x", base::NewFileReaders::anyone);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text.rfind("cannot be written: ", 0), 0u) << failed.error().text;
  EXPECT_FALSE(fs::exists(dir_.Path() / "no"));
}

// A small read takes at most one byte past its limit, so that the caller
// tells a file that is too long from one that just fits.
TEST_F(FilesTest, ReadSmallFileStopsOneBytePastItsLimit) {
  const fs::path image = Image();  // 300 bytes
  const struct { std::size_t limit, got; } cases[] = {{299, 300}, {300, 300}, {100, 101}, {0, 1}};
  for (const auto& c : cases) {
    const base::FileDescriptor file = base::OpenForReading(image, base::FileShare::any).file;
    const base::Result<std::string> text = base::ReadSmallFile(file.Get(), c.limit);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), c.got) << "limit " << c.limit;
  }
#ifndef _WIN32
  // (Windows' C runtime stops the program on a descriptor that is none.)
  const base::Result<std::string> unread = base::ReadSmallFile(-1, 10);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().kind, base::ErrorKind::io);
  EXPECT_EQ(unread.error().text.rfind("cannot be read: ", 0), 0u);
#endif
}

#ifndef _WIN32
// A pipe hands its bytes over in the pieces they were written in; the read
// goes on until the buffer is full or the writer is gone.
TEST(ReadUpToTest, GathersPiecesUntilFullOrEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::FileDescriptor reader(ends[0]);
  std::thread writer([fd = ends[1]] {
    for (const char* piece : {"ab", "cde", "fghij"}) {
      base::WriteAll(fd, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  char buffer[8];
  ASSERT_EQ(base::ReadUpTo(reader.Get(), buffer, sizeof buffer), 8);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  EXPECT_EQ(base::ReadUpTo(reader.Get(), buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "ij");
  writer.join();
}
#endif

}  // namespace
}  // namespace devlink
