// Key files. A private key lives in a file of its own that only its owner
// can read ("ed25519-secret BASE64 NAME"), made once and never
// overwritten; its public part is one line, "ed25519 BASE64 NAME", that
// people pass on and trust files list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "signing/crypto.h"

namespace signing {

struct PublicKey {
  std::string key;  // the 32 bytes
  std::string name;
};

// Whether `name` can name a key (1 to 64 letters, digits, '.', '_', '-',
// '@' of ASCII, so it is one word on a line); bad_value when it cannot.
base::Status CheckKeyName(std::string_view name);

// "ed25519 BASE64 NAME".
std::string PublicLine(const PublicKey& key);
// The start of a public line ("ed25519 AbCdEfGhIjKl..."), as people
// compare keys by eye.
std::string KeyPrint(std::string_view publicKey);
// The key of such a line (the words split at blanks), or a bad_value error:
// the line is none, or its key one that CheckPublicKey refuses (a key
// no private key gives, which libgcrypt must never see).
base::Result<PublicKey> ParsePublicLine(std::string_view line);

// A private key with the name its file gives it.
struct KeyFile {
  SecretKey key;
  std::string name;
};
// The key a private key file holds, or why it cannot be used: not there or
// unreadable (io, or rights for a refused access), readable by others than
// its owner (rights, with how to fix that), or no key file (bad_value).
base::Result<KeyFile> ReadKeyFile(const std::filesystem::path& path);

// Writes the new key to `path`, created readable by its owner alone and
// only when it does not exist, and its public line to `path` + ".pub"
// (readable by anyone, also never overwritten). A file that exists
// already is a rules error; one that cannot be made or written, the
// system's.
base::Status WriteKeyFile(const std::filesystem::path& path, const SecretKey& key,
                          const std::string& name);

// `path` + ".pub".
std::filesystem::path PublicFileOf(const std::filesystem::path& path);

}  // namespace signing
