#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "signing/key_access.h"

namespace signing {
namespace {

std::string ModeText(const struct stat& status) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return mode;
}

base::Error Others(std::string why) { return base::Error{base::ErrorKind::rights, std::move(why)}; }

// Whether only root or this user may change what `status` describes:
// `what` (the file or its folder, at `path`) owned by one of them and not
// writable by group or others; a folder may be with the sticky bit, in
// which none can remove or rename another's file.
base::Status CheckChangedByOwnerOnly(const struct stat& status, const std::string& what,
                                     const std::filesystem::path& path) {
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return Others(what + "is owned by user " + std::to_string(status.st_uid) +
                  ", neither root nor this station's user, who may change it: the keys a "
                  "station trusts are changed by root alone; chown root '" +
                  path.string() + "'");
  }
  const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX);
  if ((status.st_mode & 022) == 0 || sticky) return {};
  return Others(what + "may be changed by others than its owner (mode " + ModeText(status) +
                "): the keys a station trusts are changed by root alone; chmod go-w '" +
                path.string() + "'");
}

}  // namespace

base::CreatedFile CreateOwnerOnlyFile(const std::filesystem::path& path) {
  return base::CreateNewFile(path, base::NewFileReaders::owner);
}

base::Status CheckKeyAccess(int fd, const std::filesystem::path& path) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return base::SystemError("cannot be examined");
  if (!S_ISREG(status.st_mode))
    return base::Error{base::ErrorKind::bad_value, "is not a regular file"};
  // The mode, not a test of access: root may read anything, and the file
  // is still one that others may read.
  const unsigned others = status.st_mode & 077;
  if (others == 0) return {};
  return Others("may be read or changed by others than its owner (mode " + ModeText(status) +
                "): a private key is its owner's alone; chmod 600 '" + path.string() + "'");
}

base::Status CheckTrustAccess(int fd, const std::filesystem::path& path) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return base::SystemError("cannot be examined");
  if (!S_ISREG(file.st_mode))
    return base::Error{base::ErrorKind::bad_value, "is not a regular file"};
  const base::Status changed = CheckChangedByOwnerOnly(file, "", path);
  if (!changed) return changed;
  // The folder as named: whoever may rename entries there may put another
  // file in the trust file's place.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  struct stat held {};
  if (stat(folder.c_str(), &held) != 0) return base::SystemError("its folder cannot be examined");
  return CheckChangedByOwnerOnly(held, "its folder ", folder);
}

}  // namespace signing
