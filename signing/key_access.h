// Who can read a private key file, one file per system: the mode on
// Linux, the access list on Windows.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"

namespace signing {

// Creates `path`, which must not exist yet, for writing, readable and
// writable by the user alone (Linux: 0600; Windows: an access list with
// the user only, nothing inherited).
base::CreatedFile CreateOwnerOnlyFile(const std::filesystem::path& path);

// Why the open file `fd` (a key file at `path`) must not hold a private
// key: others than its owner may read it (and how to fix that), or it is
// no regular file; empty when only its owner may.
std::string KeyAccessProblem(int fd, const std::filesystem::path& path);

}  // namespace signing
