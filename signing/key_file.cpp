#include "signing/key_file.h"

#include <system_error>
#include <vector>

#include "base/files.h"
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

// The words of `line`, split at blanks; a line end at most at its end.
std::vector<std::string_view> Words(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// "TAG BASE64 NAME" with a key of `size` bytes.
std::optional<std::pair<std::string, std::string>> TaggedKey(std::string_view line,
                                                             std::string_view tag,
                                                             std::size_t size) {
  const std::vector<std::string_view> words = Words(line);
  if (words.size() != 3 || words[0] != tag || !KeyNameProblem(words[2]).empty()) {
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
  line.reserve(sizeof kSecretTag + encoded.size() + name.size() + 2);
  line.append(kSecretTag).append(" ").append(encoded).append(" ").append(name).append("\n");
  Wipe(encoded);
  return line;
}

}  // namespace

std::string KeyNameProblem(std::string_view name) {
  if (name.empty() || name.size() > 64) return "a key's name has 1 to 64 characters";
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
    if (!allowed) return "a key's name is letters, digits, '.', '_', '-' and '@' only";
  }
  return {};
}

std::string PublicLine(const PublicKey& key) {
  return std::string(kPublicTag) + " " + Base64(key.key) + " " + key.name;
}

std::string KeyPrint(std::string_view publicKey) {
  return std::string(kPublicTag) + " " + Base64(publicKey).substr(0, 12) + "...";
}

std::optional<PublicKey> ParsePublicLine(std::string_view line) {
  auto tagged = TaggedKey(line, kPublicTag, kPublicKeySize);
  if (!tagged) return std::nullopt;
  return PublicKey{std::move(tagged->first), std::move(tagged->second)};
}

fs::path PublicFileOf(const fs::path& path) {
  fs::path pub = path;
  pub += ".pub";
  return pub;
}

KeyFile ReadKeyFile(const fs::path& path) {
  KeyFile read;
  base::OpenedFile opened = base::OpenForReading(path, base::FileShare::any);
  if (!opened.file.IsOpen()) {
    read.problem = base::SystemReason("cannot be read");
    return read;
  }
  read.problem = KeyAccessProblem(opened.file.Get(), path);
  if (!read.problem.empty()) return read;
  base::Result<std::string> text = base::ReadSmallFile(opened.file.Get(), kKeyFileLimit);
  if (!text) {
    read.problem = text.error().text;
    return read;
  }
  auto tagged =
      text->size() <= kKeyFileLimit ? TaggedKey(*text, kSecretTag, kSeedSize) : std::nullopt;
  Wipe(*text);
  if (tagged) {
    read.key = SecretKey::FromSeed(tagged->first);
    read.name = tagged->second;
    Wipe(tagged->first);
  }
  if (!read.key) {
    read.problem = "is not a private key file (sw40913-cli key new makes one)";
  }
  return read;
}

std::string WriteKeyFile(const fs::path& path, const SecretKey& key, const std::string& name) {
  // Writes `text` into the file just created; a file made here that was
  // not written whole is removed, another's never.
  const auto writeNew = [](const fs::path& file, base::CreatedFile created,
                           std::string text) -> std::string {
    std::string problem;
    if (created.outcome == base::CreateOutcome::exists) {
      problem = base::Utf8Text(file) + ": exists; a key file is never overwritten";
    } else if (created.outcome != base::CreateOutcome::created) {
      problem = base::SystemReason(base::Utf8Text(file) + ": cannot be made");
    } else if (!base::FillNewFile(std::move(created.file), file, text)) {
      problem = base::SystemReason(base::Utf8Text(file) + ": cannot be written");
    }
    Wipe(text);
    return problem;
  };
  std::string problem = writeNew(path, CreateOwnerOnlyFile(path), SecretLine(key, name));
  if (!problem.empty()) return problem;
  const fs::path pub = PublicFileOf(path);
  problem = writeNew(pub, base::CreateNewFile(pub, base::NewFileReaders::anyone),
                     PublicLine({key.PublicKey(), name}) + "\n");
  if (!problem.empty()) {
    // A private key without its public part is of no use: the next
    // attempt starts again.
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  return problem;
}

}  // namespace signing
