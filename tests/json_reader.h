// JSON text as the tests read it: nlohmann's parser, independent of how the
// program writes it and strict (no hexadecimal or infinite numbers, no
// ill-formed UTF-8, no lone surrogates, nothing after the value).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace testing_support {

using JsonValue = nlohmann::ordered_json;

// The one value that `text` holds (blanks around it allowed); empty when
// the text is anything else.
inline std::optional<JsonValue> ParseJson(std::string_view text) {
  JsonValue value = JsonValue::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace testing_support
