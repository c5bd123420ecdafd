// JSON for --json, the station's events and its records: nlohmann's
// ordered_json, so members stay in the order they are added.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace base {

using Json = nlohmann::ordered_json;

// `value` as compact JSON text on one line (no line end). Texts are 8-bit:
// valid UTF-8 passes through, other bytes are taken as Latin-1, in member
// names as in values.
std::string JsonText(const Json& value);

// A duration in seconds as the JSON texts give it: to the millisecond.
double JsonSeconds(double seconds);

}  // namespace base
