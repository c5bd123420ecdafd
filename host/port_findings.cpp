// What the doctor's port checks share on every system.
#include "host/port_doctor.h"

namespace host {

// The switch has no default, so that a compiler can warn when a new Check has no name here. The
// "?" is reached only by a value outside the enumeration.
const char* CheckName(Check check) {
  switch (check) {
    case Check::port: return "port";
    case Check::access: return "access";
    case Check::holder: return "holder";
    case Check::modemManager: return "modem-manager";
    case Check::brltty: return "brltty";
    case Check::usb: return "usb";
    case Check::latencyTimer: return "latency-timer";
    case Check::image: return "image";
    case Check::imageFolder: return "image-folder";
    case Check::bootLoader: return "boot-loader";
    case Check::database: return "database";
  }
  return "?";
}

// Findings of several ports are joined in the order of PresentPorts, each port's own checks
// staying together.
std::vector<Finding> DiagnosePorts(const std::string& port, const SystemRoots& roots,
                                   const UserIdentity& user) {
  // A given name is not looked up among the present ports; DiagnosePort reports itself when it
  // does not exist.
  if (!port.empty()) return DiagnosePort(port, roots, user);
  const std::vector<std::string> ports = PresentPorts(roots);
  if (ports.empty()) {
    return {{Check::port, true, "no serial port is present",
             "plug the adapter in, then run 'sw40913-cli doctor' again"}};
  }
  std::vector<Finding> findings;
  for (const std::string& name : ports) {
    const auto more = DiagnosePort(name, roots, user);
    findings.insert(findings.end(), more.begin(), more.end());
  }
  return findings;
}

// Runs all the checks with the default roots and user, then joins text and fix with a semicolon.
// On Windows the holder check opens the port, so a caller must have closed its own handle first or
// it is told that another program holds it.
std::string PortProblem(const std::string& port) {
  for (const Finding& finding : DiagnosePort(port)) {
    if (finding.problem) return finding.text + "; " + finding.fix;
  }
  return {};
}

}  // namespace host
