/*
 * Starts a program with its output and its errors on two pipes and gathers both until the pipes
 * close, or until the program has ended and they fall quiet. One loop does it in turns: it checks
 * the time bound, polls for up to 50 ms, asks whether the program has ended, reads, then calls the
 * watcher. The exit code is worked out last, from the status waitpid left.
 */
#include "tests/cli_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

CliRun RunProgram(std::vector<std::string> words, const Watcher& watch,
                  std::chrono::seconds bound) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the program from inheriting the spare pipe ends; the copies that dup2
  // makes as its descriptors 1 and 2 stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  CliRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool killed = false;
  int status = 0;
  bool ended = false;
  std::vector<pollfd> open{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (!open.empty()) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << words[0] << " ran longer than " << bound.count() << " s; killed";
    }
    const int ready = ::poll(open.data(), open.size(), 50);
    if (ready < 0 && errno != EINTR) break;
    // Once the program has ended and all it wrote is read, whatever still
    // holds the pipes (a process Wine started for it) is not waited for.
    if (ready == 0 && ended) break;
    // Set after the check above, so at least one more poll follows the end and picks up output
    // still in the pipes.
    if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    for (auto it = open.begin(); it != open.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(it->fd, buffer, sizeof buffer);
      // Zero means no process holds the write end any more, which is why the parent closed its own
      // copies after the spawn.
      if (n <= 0) {
        ::close(it->fd);
        it = open.erase(it);
        continue;
      }
      std::string& sink = it->fd == out[0] ? run.out : run.err;
      sink.append(buffer, static_cast<std::size_t>(n));
      ++it;
    }
    if (watch && !killed) watch(pid, run);
  }
  for (const pollfd& entry : open) ::close(entry.fd);
  while (!ended && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run ended by SIGKILL (9) gives 137.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace testing_support
