// The command line on Linux.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/host.h"
#include "link/serial_port.h"

namespace commands {
namespace {

namespace fs = std::filesystem;

// Name of the group that owns `path`; empty when unknown.
std::string OwningGroup(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // No matching group gives 0 with `found` null, so both are tested. The entry's strings live in
  // `buffer`; the return below copies the name before the buffer goes.
  if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return {};
  }
  return found->gr_name;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

fs::path ProgramFolder(const char* argv0) {
  std::error_code error;
  // The link names the running binary whatever argv[0] says; argv[0], made absolute, serves only
  // when the link cannot be read.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::absolute(argv0, error) : program).parent_path();
}

std::string AccessDeniedReason(const std::string& port) {
  const std::string group = OwningGroup(devlink::PortPath(port));
  return "permission denied; the user may need to be in the group that owns the device (" +
         (group.empty() ? std::string("often dialout") : "\"" + group + "\"") +
         "), then log in again";
}

std::string HostName() {
  // Zero-filled and passed one byte short, so a name cut off at 255 bytes still ends in a zero.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

fs::path NewPrivateFolder(const std::string& prefix) {
  std::error_code error;
  std::string pattern = (fs::temp_directory_path(error) / (prefix + "XXXXXX")).string();
  // mkdtemp makes it 0700.
  if (error || ::mkdtemp(pattern.data()) == nullptr) return {};
  // mkdtemp has replaced the six X in place, so this is the folder's real name.
  return pattern;
}

}  // namespace commands
