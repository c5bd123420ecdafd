// `key new` and `key show`: the Ed25519 keys with which people sign the
// line's versions and releases.
#pragma once

#include <filesystem>
#include <string>

#include "commands/commands.h"
#include "signing/key_file.h"

namespace commands {

// Makes a key pair: the private key in `out` (owner-only, never
// overwriting), its public line in `out`.pub and on standard output.
// `name` empty: the file's name without its extension.
CommandResult KeyNew(const std::filesystem::path& out, std::string name);

// The public line of the private key in `file`.
CommandResult KeyShow(const std::filesystem::path& file);

// The private key in `file` for signing, or the refusal that names the
// file and why it cannot be used.
struct SigningKey {
  base::Result<signing::KeyFile> file;
  CommandResult refusal;  // when `file` holds no key
};
SigningKey ReadSigningKey(const std::filesystem::path& file);

}  // namespace commands
