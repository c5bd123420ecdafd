/*
 * Splits a command line into words and runs it as a child process, with a record on its standard
 * input and a limit on its time. The constructor starts the child and writes the record; the owner
 * then polls Ended() until it is true. The deadline is looked at only in that poll, so without
 * polling it has no effect. While pid_ is positive there is a child still to be waited for.
 */
#include "cli/station/on_done.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "link/files.h"

extern char** environ;

namespace cli {

// Quotes group but do not end a word: a"b c"d is the one word ab cd, and '' is an empty word.
// There are no escapes; a backslash is an ordinary character. An open quote or a command without
// words gives nothing, so a returned list has a first word to run.
std::optional<std::vector<std::string>> CommandWords(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : command) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string may hold anything, so it is cleared before the next word.
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

DoneHook::DoneHook(const std::vector<std::string>& words, const std::string& record,
                   std::chrono::seconds bound)
    : deadline_(std::chrono::steady_clock::now() + bound), bound_(bound) {
  int input[2];
  // Close-on-exec keeps the child from inheriting the pipe's write end, with which it would never
  // see the end of its input. The copy that dup2 makes on standard input lacks the flag and
  // survives.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    result_ = devlink::SystemReason("cannot start");
    return;
  }
  std::vector<char*> argv;
  // argv needs writable strings, and its pointers lead into this copy, which must outlive the
  // spawn.
  std::vector<std::string> copy = words;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  // Its output is for the operator, beside the station's own messages; the
  // station's standard output stays the station's.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so the bound ends its children too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  devlink::FileDescriptor writer(input[1]);
  if (spawned != 0) {
    pid_ = -1;
    // posix_spawnp returns its error number and need not set errno.
    result_ = std::string("cannot start ") + words.front() + ": " + std::strerror(spawned);
    return;
  }
  // A record is far smaller than a pipe's buffer, so this does not wait;
  // a command that reads none of it ends the write with EPIPE, harmlessly.
  devlink::WriteAll(writer.Get(), record + "\n");
}

DoneHook::~DoneHook() {
  // The guard matters: with pid_ at -1 the kill would aim at process 1, and waitpid would take any
  // child of the station.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void DoneHook::Reap(int status) {
  pid_ = -1;
  if (WIFEXITED(status)) {
    succeeded_ = WEXITSTATUS(status) == 0;
    result_ = "exit " + std::to_string(WEXITSTATUS(status));
  } else if (result_.empty()) {
    // A timeout's text, set before the kill, is kept here; a child that exited by itself just
    // before the kill reports its exit code instead.
    result_ = "ended by signal " + std::to_string(WTERMSIG(status));
  }
}

bool DoneHook::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t ended = ::waitpid(pid_, &status, WNOHANG);
  if (ended == 0 && std::chrono::steady_clock::now() >= deadline_) {
    ::kill(-pid_, SIGKILL);
    result_ = "timed out after " + std::to_string(bound_.count()) + " s";
    // This wait blocks, but only for a child that was just killed.
    ended = ::waitpid(pid_, &status, 0);
  }
  if (ended == 0) return false;
  if (ended < 0) {
    // Forgetting the child keeps the destructor from signalling a number that may by now belong to
    // another process.
    pid_ = -1;
    result_ = devlink::SystemReason("lost");
    return true;
  }
  Reap(status);
  return true;
}

}  // namespace cli
