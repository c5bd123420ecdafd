#include "signing/key_file.h"

#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8_path.h"
#include "signing/base64.h"
#include "signing/key_access.h"

namespace signing {
namespace {

namespace fs = std::filesystem;

constexpr char kPublicTag[] = "ed25519";
constexpr char kSecretTag[] = "ed25519-secret";
// A key file is one short line; anything longer is no key file.
constexpr std::size_t kKeyFileLimit = 512;

// "TAG BASE64 NAME" with a key of `size` bytes, split at blanks; a line
// end at most at its end.
std::optional<std::pair<std::string, std::string>> TaggedKey(std::string_view line,
                                                             std::string_view tag,
                                                             std::size_t size) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> words = base::Words(line, " \t");
  if (words.size() != 3 || words[0] != tag || !CheckKeyName(words[2])) {
    return std::nullopt;
  }
  std::optional<std::string> key = FromBase64(words[1]);
  if (!key || key->size() != size) return std::nullopt;
  return std::make_pair(std::move(*key), std::string(words[2]));
}

// The private key file's line, built in one buffer so that no copy of the
// secret is left behind unwiped.
std::string SecretLine(const SecretKey& key, const std::string& name) {
  std::string encoded = Base64(key.Seed());
  std::string line;
  // The exact length, so appending never moves the text and leaves a copy behind: sizeof counts
  // the tag's 14 characters and its terminating zero, 15, and 2 more make the 17 of tag, two
  // blanks and line end.
  line.reserve(sizeof kSecretTag + encoded.size() + name.size() + 2);
  line.append(kSecretTag).append(" ").append(encoded).append(" ").append(name).append("\n");
  Wipe(encoded);
  return line;
}

}  // namespace

base::Status CheckKeyName(std::string_view name) {
  const auto bad = [](const char* why) { return base::Error{base::ErrorKind::bad_value, why}; };
  if (name.empty() || name.size() > 64) return bad("a key's name has 1 to 64 characters");
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
    if (!allowed) return bad("a key's name is letters, digits, '.', '_', '-' and '@' only");
  }
  return {};
}

std::string PublicLine(const PublicKey& key) {
  return std::string(kPublicTag) + " " + Base64(key.key) + " " + key.name;
}

// Twelve Base64 characters cover the first 9 bytes of the key. Different keys can share them, so
// this is for display and not for comparing keys in code.
std::string KeyPrint(std::string_view publicKey) {
  return std::string(kPublicTag) + " " + Base64(publicKey).substr(0, 12) + "...";
}

base::Result<PublicKey> ParsePublicLine(std::string_view line) {
  auto tagged = TaggedKey(line, kPublicTag, kPublicKeySize);
  if (!tagged) {
    return base::Error{base::ErrorKind::bad_value,
                       "not a public key line (ed25519 BASE64 NAME, as key show prints it)"};
  }
  const base::Status usable = CheckPublicKey(tagged->first);
  if (!usable) return usable.error();
  return PublicKey{std::move(tagged->first), std::move(tagged->second)};
}

fs::path PublicFileOf(const fs::path& path) {
  // Appends to the whole name and replaces no extension: "line.key" gives "line.key.pub".
  fs::path pub = path;
  pub += ".pub";
  return pub;
}

base::Result<KeyFile> ReadKeyFile(const fs::path& path) {
  base::OpenedFile opened = base::OpenForReading(path, base::FileShare::any);
  if (!opened.file.IsOpen()) return base::SystemError("cannot be read");
  const base::Status access = CheckKeyAccess(opened.file.Get(), path);
  if (!access) return access.error();
  base::Result<std::string> text = base::ReadSmallFile(opened.file.Get(), kKeyFileLimit);
  if (!text) return text.error();
  auto tagged =
      text->size() <= kKeyFileLimit ? TaggedKey(*text, kSecretTag, kSeedSize) : std::nullopt;
  Wipe(*text);
  std::optional<SecretKey> key;
  if (tagged) {
    key = SecretKey::FromSeed(tagged->first);
    Wipe(tagged->first);
  }
  if (!key) {
    return base::Error{base::ErrorKind::bad_value,
                       "is not a private key file (sw40913-cli key new makes one)"};
  }
  return KeyFile{std::move(*key), std::move(tagged->second)};
}

base::Status WriteKeyFile(const fs::path& path, const SecretKey& key, const std::string& name) {
  // Writes `text` into the file just created; a file made here that was
  // not written whole is removed, another's never.
  const auto writeNew = [](const fs::path& file, base::CreatedFile created,
                           std::string text) -> base::Status {
    base::Status written;
    if (created.outcome == base::CreateOutcome::exists) {
      written = base::Error{base::ErrorKind::rules,
                            base::Utf8Text(file) + ": exists; a key file is never overwritten"};
    } else if (created.outcome != base::CreateOutcome::created) {
      written = base::SystemError(base::Utf8Text(file) + ": cannot be made");
    } else if (!base::FillNewFile(std::move(created.file), file, text)) {
      written = base::SystemError(base::Utf8Text(file) + ": cannot be written");
    }
    Wipe(text);
    return written;
  };
  const base::Status secret = writeNew(path, CreateOwnerOnlyFile(path), SecretLine(key, name));
  if (!secret) return secret;
  const fs::path pub = PublicFileOf(path);
  const base::Status published =
      writeNew(pub, base::CreateNewFile(pub, base::NewFileReaders::anyone),
               PublicLine({key.PublicKey(), name}) + "\n");
  if (!published) {
    // A private key without its public part is of no use: the next
    // attempt starts again.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return published;
}

}  // namespace signing
