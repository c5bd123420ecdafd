#include "commands/doctor.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/utf8_path.h"
#include "commands/connection.h"
#include "commands/image_identity.h"
#include "link/firmware_update.h"
namespace commands {
namespace {

namespace fs = std::filesystem;
using host::Check;
using host::Finding;

std::vector<Finding> ImageFindings(const fs::path& image) {
  const std::string path = base::Utf8Text(image);
  const std::string folder = base::Utf8Text(image.parent_path());
  std::vector<Finding> findings;
  const std::optional<ImageIdentity> identity = IdentifyImage(image);
  if (identity) {
    findings.push_back({Check::image, false,
                        path + ": " + std::to_string(identity->size) +
                            " bytes, SHA-256 " + identity->sha256,
                        {}});
  } else {
    findings.push_back({Check::image, true, "there is no readable image " + path,
                        "put the firmware file Sim40913.sim into " + folder});
  }
  // The update reads the image back into a new file beside it.
  const fs::path probe = devlink::ReadBackPath(image, devlink::NowLocal());
  if (base::CreateNewFile(probe, base::NewFileReaders::anyone).outcome ==
      base::CreateOutcome::created) {
    std::error_code ignored;
    fs::remove(probe, ignored);
    findings.push_back({Check::imageFolder, false, folder + " takes the read-back file", {}});
  } else {
    findings.push_back({Check::imageFolder, true,
                        folder + " does not take the read-back file the update writes",
                        "make the folder writable for this user, or give the update an image "
                        "in a folder of yours (--image)"});
  }
  return findings;
}

// Opens a connection of its own, which ends with this function, so its worker has stopped before
// the database checks run.
Finding BootLoaderFinding(const DoctorOptions& options) {
  Connection connection(options.port, options.trace);
  const Outcome opened = connection.Open();
  if (opened.code != kExitSuccess) {
    // Doctor adds this finding after those on the port, which is why the advice can point upwards.
    return {Check::bootLoader, true,
            connection.Subject() + " could not be opened: " + opened.reason,
            "see the findings above"};
  }
  if (!devlink::QueryBootVersion(connection.Worker())) {
    return {Check::bootLoader, true, "no boot loader answered on " + connection.Subject(),
            "make sure this port is the adapter's and that the adapter is in boot mode; plug it "
            "in again"};
  }
  return {Check::bootLoader, false, "the boot loader answered on " + connection.Subject(), {}};
}

}  // namespace

ExitCode DoctorExitCode(Check check) {
  switch (check) {
    case Check::port:
    case Check::access:
    case Check::holder:
    case Check::usb:
      return kExitPortError;
    case Check::modemManager:
    case Check::brltty:
    case Check::latencyTimer:
      return kExitPortDisturbed;
    case Check::image:
      return kExitImageMissing;
    case Check::imageFolder:
      return kExitReadError;
    case Check::bootLoader:
      return kExitNotInBootMode;
    case Check::database:
      return kExitLineUnreachable;
  }
  return kExitPortError;
}

CommandResult Doctor(const DoctorOptions& options) {
  const host::UserIdentity user = options.user ? *options.user : host::ThisUser();
  std::vector<Finding> findings = host::DiagnosePorts(options.port, options.roots, user);
  const auto imageFindings = ImageFindings(options.image);
  findings.insert(findings.end(), imageFindings.begin(), imageFindings.end());
  // A slow latency timer slows the update but does not stop it.
  const bool portUsable =
      !options.port.empty() && std::none_of(findings.begin(), findings.end(), [](const Finding& f) {
        return f.problem && f.check != Check::latencyTimer;
      });
  if (portUsable) findings.push_back(BootLoaderFinding(options));
  if (options.database) {
    const std::vector<Finding> database = options.database();
    findings.insert(findings.end(), database.begin(), database.end());
  }

  CommandResult result;
  base::Json checks = base::Json::array();
  for (const Finding& finding : findings) {
    if (finding.problem && result.code == kExitSuccess) result.code = DoctorExitCode(finding.check);
    const std::string name = host::CheckName(finding.check);
    result.lines.push_back((finding.problem ? "PROBLEM  " : "ok       ") + name + ": " +
                           finding.text);
    if (finding.problem) result.lines.push_back("         fix: " + finding.fix);
    base::Json check = {{"check", name}, {"ok", !finding.problem}, {"text", finding.text}};
    if (finding.problem) check["fix"] = finding.fix;
    checks.push_back(check);
  }
  if (!options.port.empty()) result.json["port"] = devlink::PortPath(options.port);
  result.json["image"] = base::Utf8Text(options.image);
  result.json["checks"] = checks;
  return result;
}

}  // namespace commands
