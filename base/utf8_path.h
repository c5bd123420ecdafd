// Paths as UTF-8 texts and back, the same on every system: a plain
// std::string would be taken in the Windows code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

inline std::filesystem::path Utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
// Windows' own UTF-16 texts (arguments, registry values, names for its
// calls) and back (utf8_path_win32.cpp). Unlike a path's conversion these
// never throw: what is not valid comes out as U+FFFD.
std::string Utf8FromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);
#endif

}  // namespace base
