#include "commands/keys.h"

#include "base/utf8_path.h"

namespace commands {
namespace {

CommandResult PublicResult(const signing::PublicKey& key) {
  CommandResult result;
  const std::string line = signing::PublicLine(key);
  result.lines.push_back(line);
  result.json["publicKey"] = line;
  result.json["name"] = key.name;
  return result;
}

}  // namespace

CommandResult KeyNew(const std::filesystem::path& out, std::string name) {
  if (name.empty()) name = base::Utf8Text(out.stem());
  const base::Status named = signing::CheckKeyName(name);
  if (!named) {
    return Refused(kExitUsageError, "--name", named.error().text + " (\"" + name + "\")");
  }
  const base::Status crypto = signing::CryptoStarted();
  if (!crypto) return Refused(kExitInternalError, "key new", crypto.error().text);
  const std::optional<signing::SecretKey> key = signing::SecretKey::Generate();
  if (!key) return Refused(kExitInternalError, "key new", "libgcrypt made no key");
  const base::Status written = signing::WriteKeyFile(out, *key, name);
  if (!written) return Refused(kExitUsageError, "--out", written.error().text);
  CommandResult result = PublicResult({key->PublicKey(), name});
  result.json["keyFile"] = base::Utf8Text(out);
  result.json["publicKeyFile"] = base::Utf8Text(signing::PublicFileOf(out));
  return result;
}

SigningKey ReadSigningKey(const std::filesystem::path& file) {
  SigningKey read{signing::ReadKeyFile(file), {}};
  if (!read.file) {
    read.refusal = Refused(kExitUsageError, base::Utf8Text(file), read.file.error().text);
  }
  return read;
}

CommandResult KeyShow(const std::filesystem::path& file) {
  const SigningKey read = ReadSigningKey(file);
  if (!read.file) return read.refusal;
  return PublicResult({read.file->key.PublicKey(), read.file->name});
}

}  // namespace commands
