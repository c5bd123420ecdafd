#include <windows.h>

#include "base/utf8_path.h"

namespace base {

std::string Utf8FromWide(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  if (size == 0) return {};
  std::string narrow(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, text.data(), size,
                                                                    nullptr, 0, nullptr, nullptr)),
                     '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(),
                        static_cast<int>(narrow.size()), nullptr, nullptr);
  return narrow;
}

std::wstring WideFromUtf8(std::string_view text) {
  const int size = static_cast<int>(text.size());
  if (size == 0) return {};
  std::wstring wide(
      static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)),
      L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

}  // namespace base
