/*
 * Starts a program as a child process and learns its pseudo-terminal's path from the first line it
 * prints. The constructor spawns the child with its standard output on a pipe, opens a pidfd for
 * it and reads up to the first newline. Stop and WaitForExit wait on that pidfd with a bound and
 * end in Collect, which reaps the child, stores its status and closes both descriptors. From then
 * on the stored status answers both calls without touching the process id.
 */
#include "tests/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace sim {
namespace {

// Reads errno, so it must be called before anything else can overwrite it.
std::runtime_error SystemFailure(const std::string& what) {
  return std::runtime_error("SimProcess: " + what + ": " + std::strerror(errno));
}

// Waits until `fd` is readable or `bound` has passed; true when readable.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // The time left is worked out anew on each pass, so signals cannot stretch the wait. A
    // negative timeout would make poll wait forever, hence the floor of 0.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) throw SystemFailure("poll");
  }
}

}  // namespace

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& arguments) {
  std::string pattern = (std::filesystem::temp_directory_path() / "adapter-sim-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw SystemFailure("mkdtemp");
  directory_ = pattern;

  try {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words.insert(words.end(), {"--dump", DumpPath(), "--log", LogPath()});
    std::vector<char*> argv;
    // argv points into the strings of words, which must not change or go away before the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe[2];
    // The child keeps only the duplicate made as its standard output, which lacks the
    // close-on-exec flag, so end of file can show here once the child is gone.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw SystemFailure("pipe2");
    output_ = pipe[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    // posix_spawn returns its error number instead of setting errno, which SystemFailure reads.
    if (spawned != 0) {
      pid_ = -1;
      errno = spawned;
      throw SystemFailure("cannot start " + program);
    }
    // Through syscall(): this glibc's header lacks C linkage for the wrapper.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidFd_ < 0) {
      // Built first, since kill and Collect may change errno.
      const std::runtime_error failure = SystemFailure("pidfd_open");
      ::kill(pid_, SIGKILL);
      Collect();
      throw failure;
    }

    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    std::string first;
    while (first.find('\n') == std::string::npos) {
      if (!WaitReadable(output_, deadline)) {
        throw std::runtime_error("SimProcess: no PTY line from " + program + " within " +
                                 std::to_string(kStartBound.count()) + " s");
      }
      char buffer[256];
      const ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw SystemFailure("read the PTY line");
      if (count == 0) {
        throw std::runtime_error("SimProcess: " + program + " ended with status " +
                                 std::to_string(Stop()) + " before its PTY line");
      }
      first.append(buffer, static_cast<std::size_t>(count));
    }
    first.erase(first.find('\n'));
    if (!first.starts_with(kPtyPrefix)) {
      throw std::runtime_error("SimProcess: unexpected first line: " + first);
    }
    // "PTY /dev/pts/3" gives "/dev/pts/3".
    ptyPath_ = first.substr(kPtyPrefix.size());
  } catch (...) {
    // A throwing constructor gets no destructor call, so everything is undone here; output_ is
    // still open if the child never started.
    Stop();
    if (output_ >= 0) ::close(output_);
    std::filesystem::remove_all(directory_);
    throw;
  }
}

SimProcess::~SimProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

bool SimProcess::WaitForExit(std::chrono::milliseconds bound) {
  if (status_) return true;
  if (pid_ < 0) return false;
  if (!WaitReadable(pidFd_, std::chrono::steady_clock::now() + bound)) return false;
  Collect();
  return true;
}

int SimProcess::Stop() {
  if (!status_ && pid_ >= 0) {
    ::kill(pid_, SIGTERM);
    if (!WaitForExit(kStopBound)) {
      ::kill(pid_, SIGKILL);
      WaitForExit(kStopBound);
    }
  }
  return status_.value_or(-1);
}

void SimProcess::Collect() {
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) throw SystemFailure("waitpid");
  }
  // Death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  ::close(pidFd_);
  ::close(output_);
  pidFd_ = output_ = -1;
}

}  // namespace sim
