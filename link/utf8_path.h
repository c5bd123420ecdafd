// Paths as UTF-8 texts and back, the same on every system: a plain
// std::string would be taken in the Windows code page.
#pragma once

#include <filesystem>
#include <string>

namespace devlink {

inline std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace devlink
