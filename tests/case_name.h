// Table cases of texts and bytes print as a name CTest can list: letters and
// digits as they are, every other byte as its hexadecimal value in <>.
#pragma once

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string_view>

namespace testing_support {

inline void PrintCaseName(std::string_view text, std::ostream* out) {
  if (text.empty()) *out << "<empty>";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      *out << c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "<%02X>", byte);
      *out << hex;
    }
  }
}

}  // namespace testing_support
