// sw40913-cli doctor: what stands between this user and the adapter, each
// finding in plain words with its fix; the exit code of the first problem.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "host/port_doctor.h"

namespace commands {

struct DoctorOptions {
  // Empty: the port checks run for every serial port present, and the boot
  // loader is not asked.
  std::string port;
  bool trace = false;
  std::filesystem::path image;
  host::SystemRoots roots;
  // Empty: this process's user.
  std::optional<host::UserIdentity> user;
  // With --db: the line's server checked as a station uses it (the
  // command line wires the database client in, which this room has not).
  std::function<std::vector<host::Finding>()> database;
};

// The exit code that a problem found by `check` gives.
ExitCode DoctorExitCode(host::Check check);

CommandResult Doctor(const DoctorOptions& options);

}  // namespace commands
