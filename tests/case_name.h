// How table cases print and name their tests. A case with a `name` prints
// as it and names its test by it; cases of texts and bytes print as a name
// CTest can list: letters and digits as they are, every other byte as its
// hexadecimal value in <>.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

namespace testing_support {

template <typename Case>
concept NamedCase = requires(const Case& c) { std::string_view(c.name); };

// Found by GoogleTest's printer once a test file says
// `using testing_support::PrintTo;` where its cases are declared.
template <NamedCase Case>
void PrintTo(const Case& testCase, std::ostream* out) {
  *out << testCase.name;
}

// The last argument of INSTANTIATE_TEST_SUITE_P: each test named by its case.
struct CaseName {
  template <NamedCase Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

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
