#include <sys/stat.h>

#include "signing/key_access.h"

namespace signing {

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
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return base::Error{base::ErrorKind::rights,
                     std::string("may be read or changed by others than its owner (mode ") + mode +
                         "): a private key is its owner's alone; chmod 600 '" + path.string() +
                         "'"};
}

}  // namespace signing
