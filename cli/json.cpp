/*
 * Builds JSON text by joining strings. JsonObject turns each member into a finished "key":value
 * string when it is added, and Text only puts commas and braces around them. The typed Add methods
 * all end in AddJson, which escapes the key but takes the value as it is.
 */
#include "cli/json.h"

#include <cmath>
#include <cstdio>

namespace cli {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`; 0 when the
// first byte does not begin one.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned least = 0;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of a character below
  // 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Keeps the payload bits of the lead byte: 5, 4 or 3 for a length of 2, 3 or 4. For E2 82 AC
  // that is 2, then 0x82, then 0x20AC.
  unsigned code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // Refuses overlong forms, surrogates and codes past the end of Unicode: E0 80 80 decodes to 0,
  // below 0x800, and F4 90 80 80 to 0x110000.
  return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

std::string Enclose(char open, const std::vector<std::string>& items, char close) {
  std::string json(1, open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) json += ',';
    json += items[i];
  }
  return json + close;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length > 0) {
        json.append(text, i, length);
        i += length;
        continue;
      }
    }
    // A byte that starts no valid sequence comes here too and is passed over alone, so the scan
    // picks up again at the very next byte.
    ++i;
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\r') {
      json += "\\r";
    } else if (c == '\t') {
      json += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

JsonObject& JsonObject::AddText(std::string_view key, std::string_view text) {
  return AddJson(key, JsonString(text));
}

JsonObject& JsonObject::AddNumber(std::string_view key, double number) {
  // JSON has no infinities or NaN.
  if (!std::isfinite(number)) return AddJson(key, "null");
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", number);
  return AddJson(key, text);
}

JsonObject& JsonObject::AddInteger(std::string_view key, long long number) {
  return AddJson(key, std::to_string(number));
}

JsonObject& JsonObject::AddBool(std::string_view key, bool flag) {
  return AddJson(key, flag ? "true" : "false");
}

JsonObject& JsonObject::AddJson(std::string_view key, std::string json) {
  members_.push_back(JsonString(key) + ":" + std::move(json));
  return *this;
}

std::string JsonObject::Text() const { return Enclose('{', members_, '}'); }

std::string JsonArray(const std::vector<std::string>& values) { return Enclose('[', values, ']'); }

}  // namespace cli
