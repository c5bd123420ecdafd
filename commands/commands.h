// The commands of sw40913-cli. Each runs to its end and hands back what to
// show; main prints it as text or as one JSON object.
//
// This room (commands/) holds what the command line runs and what the
// station runs for each adapter: a run on a port and its output for a
// terminal or as JSON, the image check, the port doctor and the exit
// codes, and the key files. It uses the device link (link/), the PC's
// checks (host/) and the signing (signing/) only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/exit_codes.h"

namespace commands {

struct CommandResult {
  ExitCode code = kExitSuccess;
  std::vector<std::string> lines;   // for standard output, without --json
  std::vector<std::string> errors;  // whole error lines, for standard error
  base::Json json = base::Json::object();  // the result's members for --json
};

// A command refused before any port opened: its error line and exit code.
CommandResult Refused(ExitCode code, const std::string& subject, const std::string& reason);

struct Target {
  std::string port;
  bool trace = false;
};

CommandResult ListPorts();
CommandResult BootCheck(const Target& target);

struct SettingsChoice {
  std::string usbBaud, usbParity, mbusBaud, mbusParity;  // texts of the lists
};
CommandResult ReadSettings(const Target& target);
CommandResult WriteSettings(const Target& target, const SettingsChoice& choice);

// The number texts are checked before: a text that does not convert never
// reaches a command.
CommandResult ReadProtection(const Target& target);
CommandResult WriteProtection(const Target& target, const std::string& text);
CommandResult ReadMac(const Target& target);
CommandResult WriteMac(const Target& target, const std::string& text);
CommandResult WriteAll(const Target& target, const std::string& protection, const std::string& mac);

struct UpdateSetup {
  bool trace = false;
  // Failures of one block in a row that end the update; 0: no bound.
  int retryBound = devlink::kDefaultRetryBound;
  // The image's SHA-256 in lower-case hexadecimal; empty: any image.
  std::string expectedSha256;
};

// Updates every port in parallel, one worker each, from `image`, once its
// size and SHA-256 are shown and it is the expected one.
CommandResult Update(const std::vector<std::string>& ports, const std::filesystem::path& image,
                     const UpdateSetup& setup);

}  // namespace commands
