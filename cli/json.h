// Just enough JSON writing for --json: one object per run, no dependency.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// `text` as a JSON string, quotes included. Valid UTF-8 passes through;
// other bytes (texts are 8-bit) are taken as Latin-1 and escaped.
std::string JsonString(std::string_view text);

// Members are written in the order they are added.
class JsonObject {
 public:
  JsonObject& AddText(std::string_view key, std::string_view text);
  JsonObject& AddNumber(std::string_view key, double number);
  JsonObject& AddInteger(std::string_view key, long long number);
  JsonObject& AddBool(std::string_view key, bool flag);
  // `json` must already be a JSON value (an object or array from here).
  JsonObject& AddJson(std::string_view key, std::string json);
  std::string Text() const;

 private:
  std::vector<std::string> members_;
};

std::string JsonArray(const std::vector<std::string>& values);

}  // namespace cli
