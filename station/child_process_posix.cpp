// The --on-done command on Linux: posix_spawnp in a process group of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "station/child_process.h"

extern char** environ;

namespace station {

struct ChildProcess::System {
  pid_t pid = -1;
};

ChildProcess::ChildProcess(const std::vector<std::string>& words, const std::string& input)
    : system_(std::make_unique<System>()) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    problem_ = std::strerror(errno);
    return;
  }
  std::vector<char*> argv;
  std::vector<std::string> copy = words;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[0], STDIN_FILENO);
  // Its output is for the operator, beside the station's own messages; the
  // station's standard output stays the station's.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so the bound ends its children too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned =
      ::posix_spawnp(&system_->pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe[0]);
  base::FileDescriptor writer(pipe[1]);
  if (spawned != 0) {
    system_->pid = -1;
    problem_ = std::strerror(spawned);
    return;
  }
  // The input is far smaller than a pipe's buffer, so this does not wait;
  // a command that reads none of it ends the write with EPIPE, harmlessly.
  base::WriteAll(writer.Get(), input);
}

ChildProcess::~ChildProcess() {
  if (system_->pid > 0) {
    Kill();
    ::waitpid(system_->pid, nullptr, 0);
  }
}

void ChildProcess::Kill() {
  if (system_->pid > 0) ::kill(-system_->pid, SIGKILL);
}

std::optional<ChildEnd> ChildProcess::Poll(bool wait) {
  if (system_->pid <= 0) return ChildEnd{std::nullopt, "not started"};
  int status = 0;
  const pid_t ended = ::waitpid(system_->pid, &status, wait ? 0 : WNOHANG);
  if (ended == 0) return std::nullopt;
  system_->pid = -1;
  if (ended < 0) return ChildEnd{std::nullopt, base::SystemReason("lost")};
  if (WIFEXITED(status)) return ChildEnd{WEXITSTATUS(status), {}};
  return ChildEnd{std::nullopt, "ended by signal " + std::to_string(WTERMSIG(status))};
}

}  // namespace station
