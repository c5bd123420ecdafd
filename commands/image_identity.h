// The firmware image as the operator can check it: its size and SHA-256,
// shown before anything is written and compared with the digest a
// release names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/connection.h"

namespace commands {

struct ImageIdentity {
  std::uintmax_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The digest text as the identity holds it: 64 hexadecimal digits of
// either case, lower-cased; empty when the text is anything else.
std::optional<std::string> Sha256Text(std::string_view text);

// Reads the image once, opened as the update opens it (shared with other
// readers, never while another program writes it): its size and digest,
// and with `copy` the same bytes written to that new file, so what was
// checked is what gets written. Empty when the image is not a regular file
// that can be read so (or the copy fails).
std::optional<ImageIdentity> IdentifyImage(const std::filesystem::path& image,
                                           const std::filesystem::path& copy = {});

// IdentifyImage, keeping the image's bytes in `bytes`.
std::optional<ImageIdentity> ReadImage(const std::filesystem::path& image, std::string& bytes);

// Identifies the image, shows its size and digest on standard error, and
// with an `expected` digest (or a `copy` to take) refuses any other image:
// kExitWriteError when another program holds it, as the update's own open
// would end, kExitImageMissing when it cannot be read otherwise,
// kExitImageMismatch when its digest differs. The reason names no path; the
// image is the subject of its error line.
Outcome CheckImage(const std::filesystem::path& image, const std::string& expected,
                   std::optional<ImageIdentity>& identity, const std::filesystem::path& copy = {});

}  // namespace commands
