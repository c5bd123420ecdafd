// Who can read a private key file, and who can change a trust file, one
// file per system: the mode and owner on Linux, the access list on
// Windows.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/result.h"

namespace signing {

// Creates `path`, which must not exist yet, for writing, readable and
// writable by the user alone (Linux: 0600; Windows: an access list with
// the user only, nothing inherited).
base::CreatedFile CreateOwnerOnlyFile(const std::filesystem::path& path);

// Whether the open file `fd` (a key file at `path`) may hold a private
// key: a rights error when others than its owner may read it (with how to
// fix that), bad_value when it is no regular file, io when it cannot be
// examined.
base::Status CheckKeyAccess(int fd, const std::filesystem::path& path);

// Whether the open file `fd` (a trust file at `path`) may say whom a
// station trusts: a rights error when others than its owner (Linux: also
// an owner who is neither root nor this user) may change it or the folder
// that holds it, where another file could take its place (with how to
// fix that); bad_value when it is no regular file, the system's error
// when it cannot be examined.
base::Status CheckTrustAccess(int fd, const std::filesystem::path& path);

}  // namespace signing
