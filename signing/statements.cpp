#include "signing/statements.h"

#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

namespace signing {
namespace {

// The length of the UTF-8 sequence at the start of `text` (a character
// that is not a control character), or 0 when there is none.
std::size_t CharacterLength(std::string_view text) {
  // `text` must not be empty: its first byte is read without a check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x20 || lead == 0x7F) return 0;
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t code;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The shortest form only, no surrogates, nothing past U+10FFFF, and no
  // C1 control characters.
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // For "é", bytes C3 A9, the code is (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so the length is
  // 2. C0 AF gives 0x2F, which is below 0x80 and so a longer form than needed, and is refused.
  if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
      (code >= 0x80 && code <= 0x9F)) {
    return 0;
  }
  return length;
}

using Lines = std::vector<std::pair<const char*, std::string>>;

base::Result<std::string> Joined(const Lines& lines) {
  std::string bytes;
  for (const auto& [name, value] : lines) {
    const base::Status stated = CheckStatedText(name, value);
    if (!stated) return stated.error();
    bytes += std::string(name) + "=" + value + "\n";
  }
  return bytes;
}

}  // namespace

base::Status CheckStatedText(std::string_view what, std::string_view value) {
  const auto bad = [&](const char* why) {
    return base::Error{base::ErrorKind::bad_value, std::string(what) + why};
  };
  if (value.empty()) return bad(" is empty");
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t length = CharacterLength(value.substr(at));
    if (length == 0) {
      return bad(" holds a line end, another control character or bytes that are not UTF-8");
    }
    at += length;
  }
  return {};
}

base::Result<std::string> ManifestBytes(const Manifest& manifest) {
  char protection[16];
  std::snprintf(protection, sizeof protection, "0x%08X", manifest.protection);
  return Joined({{"kind", "sw40913 version manifest 1"},
                 {"project", manifest.project},
                 {"version", std::to_string(manifest.version)},
                 {"image-size", std::to_string(manifest.imageSize)},
                 {"image-sha256", manifest.imageSha256},
                 {"protection", protection},
                 {"mac-pool", manifest.macPool}});
}

base::Result<std::string> StatementBytes(const ReleaseStatement& statement) {
  Lines lines{{"kind", "sw40913 release statement 1"}};
  if (!statement.line.empty()) lines = {{"kind", "sw40913 release statement 2"}, {"line", statement.line}};
  lines.insert(lines.end(), {{"project", statement.project},
                             {"version", std::to_string(statement.version)},
                             {"manifest-sha256", statement.manifestSha256},
                             {"sequence", std::to_string(statement.sequence)},
                             {"reason", statement.reason},
                             {"time", statement.time}});
  return Joined(lines);
}

base::Result<std::string> RenewalBytes(const Renewal& renewal) {
  return Joined({{"kind", "sw40913 release renewal 1"},
                 {"line", renewal.line},
                 {"project", renewal.project},
                 {"release", std::to_string(renewal.release)},
                 {"release-sha256", renewal.releaseSha256},
                 {"sequence", std::to_string(renewal.sequence)},
                 {"issued", renewal.issued},
                 {"expires", renewal.expires}});
}

namespace {

// The values of `bytes`' lines in their places; none when a line has no
// "=" or no end.
std::optional<std::vector<std::string>> Values(std::string_view bytes) {
  std::vector<std::string> values;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    values.emplace_back(line.substr(equals + 1));
    at = end + 1;
  }
  return values;
}

// A decimal number as a statement states it; whether it is canonical is
// left to the comparison of the bytes.
template <typename Number>
std::optional<Number> NumberOf(const std::string& text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The values in their places, then the whole compared with the bytes made
// of them: whatever is not canonical (a number "07", a line more, another
// kind) is no statement.
std::optional<ReleaseStatement> ParseStatement(std::string_view bytes) {
  const std::optional<std::vector<std::string>> values = Values(bytes);
  if (!values || (values->size() != 7 && values->size() != 8)) return std::nullopt;
  const std::size_t at = values->size() - 7;  // the line's value comes before the rest
  ReleaseStatement statement;
  if (at == 1) statement.line = (*values)[1];
  statement.project = (*values)[at + 1];
  statement.manifestSha256 = (*values)[at + 3];
  statement.reason = (*values)[at + 5];
  statement.time = (*values)[at + 6];
  const auto version = NumberOf<int>((*values)[at + 2]);
  const auto sequence = NumberOf<long long>((*values)[at + 4]);
  if (!version || !sequence) return std::nullopt;
  statement.version = *version;
  statement.sequence = *sequence;
  const base::Result<std::string> canonical = StatementBytes(statement);
  if (!canonical || *canonical != bytes) return std::nullopt;
  return statement;
}

std::optional<Renewal> ParseRenewal(std::string_view bytes) {
  const std::optional<std::vector<std::string>> values = Values(bytes);
  if (!values || values->size() != 8) return std::nullopt;
  const auto release = NumberOf<long long>((*values)[3]);
  const auto sequence = NumberOf<long long>((*values)[5]);
  if (!release || !sequence) return std::nullopt;
  const Renewal renewal{(*values)[1], (*values)[2], *release,     (*values)[4],
                        *sequence,    (*values)[6], (*values)[7]};
  const base::Result<std::string> canonical = RenewalBytes(renewal);
  if (!canonical || *canonical != bytes) return std::nullopt;
  return renewal;
}

}  // namespace signing
