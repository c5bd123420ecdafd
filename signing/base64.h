// Base64 (RFC 4648, with padding): how keys and signatures are written in
// files, on lines of text and in the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace signing {

std::string Base64(std::string_view bytes);

// The bytes of `text` in its one canonical form (padding, no blanks, no
// bits left over); none for anything else.
std::optional<std::string> FromBase64(std::string_view text);

}  // namespace signing
