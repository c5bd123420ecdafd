#include "base/json.h"

#include <cmath>
#include <string_view>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`; 0 when the
// first byte does not begin one.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned least = 0;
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
  unsigned code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

// `text` as UTF-8, a byte that begins no valid sequence taken as Latin-1.
std::string Utf8(std::string_view text) {
  std::string utf8;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : Utf8SequenceLength(text.substr(i));
    if (length > 0) {
      utf8.append(text, i, length);
      i += length;
      continue;
    }
    utf8 += static_cast<char>(0xC0 | (byte >> 6));
    utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    ++i;
  }
  return utf8;
}

Json Utf8Texts(const Json& value) {
  if (value.is_string()) return Utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json items = Json::array();
    for (const Json& item : value) items.push_back(Utf8Texts(item));
    return items;
  }
  if (value.is_object()) {
    Json members = Json::object();
    for (const auto& [key, member] : value.items()) members[Utf8(key)] = Utf8Texts(member);
    return members;
  }
  return value;
}

}  // namespace

std::string JsonText(const Json& value) {
  // With every text made UTF-8 first, nlohmann's strict default never
  // throws, and nothing is replaced or dropped.
  return Utf8Texts(value).dump();
}

double JsonSeconds(double seconds) { return std::round(seconds * 1000) / 1000; }

}  // namespace base
