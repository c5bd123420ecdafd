#include "commands/image_identity.h"

#include <array>
#include <cctype>

#include "base/console.h"
#include "base/files.h"
#include "base/utf8_path.h"
#include "link/firmware_update.h"
#include "signing/crypto.h"

namespace commands {
namespace {

constexpr std::size_t kDigestDigits = 64;

// Reads `in` to its end once: its size and digest, and with `copy` the
// same bytes written there, with `bytes` kept there.
std::optional<ImageIdentity> Identify(const base::FileDescriptor& in,
                                      const std::filesystem::path& copy,
                                      std::string* bytes = nullptr) {
  if (!in.IsOpen()) return std::nullopt;
  base::FileDescriptor out;
  if (!copy.empty()) {
    out = base::CreateNewFile(copy, base::NewFileReaders::owner).file;
    if (!out.IsOpen()) return std::nullopt;
  }
  signing::Sha256 digest;
  ImageIdentity identity;
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    const long n = base::ReadUpTo(in.Get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    digest.Add({buffer.data(), got});
    identity.size += got;
    if (bytes) bytes->append(reinterpret_cast<const char*>(buffer.data()), got);
    if (out.IsOpen() &&
        !base::WriteAll(out.Get(), {reinterpret_cast<const char*>(buffer.data()), got})) {
      return std::nullopt;
    }
  }
  if (out.IsOpen() && !out.Close()) return std::nullopt;
  identity.sha256 = digest.HexDigest();
  // No digest (libgcrypt unusable) is no identity.
  if (identity.sha256.empty()) return std::nullopt;
  return identity;
}

}  // namespace

std::optional<std::string> Sha256Text(std::string_view text) {
  if (text.size() != kDigestDigits) return std::nullopt;
  std::string digest;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

std::optional<ImageIdentity> IdentifyImage(const std::filesystem::path& image,
                                           const std::filesystem::path& copy) {
  return Identify(base::OpenForReading(image, base::FileShare::readers).file, copy);
}

std::optional<ImageIdentity> ReadImage(const std::filesystem::path& image, std::string& bytes) {
  bytes.clear();
  return Identify(base::OpenForReading(image, base::FileShare::readers).file, {}, &bytes);
}

Outcome CheckImage(const std::filesystem::path& image, const std::string& expected,
                   std::optional<ImageIdentity>& identity, const std::filesystem::path& copy) {
  // Opened as the update opens it, so a check that passes is not undone by
  // the update's own open, on either system.
  const base::OpenedFile in = base::OpenForReading(image, base::FileShare::readers);
  identity = Identify(in.file, copy);
  if (!identity) {
    // Without a digest to check, the update reports the image in its turn.
    if (expected.empty() && copy.empty()) return {};
    // Another program writing it: the end the update's own open gives.
    if (in.held) {
      return {kExitWriteError, std::string(devlink::kWriteError) +
                                   "; another program holds the image, nothing was sent"};
    }
    return {kExitImageMissing, devlink::kImageMissing};
  }
  base::PrintErrorLine("Image " + base::Utf8Text(image) + ": " + std::to_string(identity->size) +
                       " bytes, SHA-256 " + identity->sha256);
  if (!expected.empty() && identity->sha256 != expected) {
    return {kExitImageMismatch, "SHA-256 " + identity->sha256 + " is not the expected " + expected +
                                    "; nothing was sent"};
  }
  return {};
}

}  // namespace commands
