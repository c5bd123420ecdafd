// Short texts for people: numbers in a pattern, columns padded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// printf into a short text; the compiler checks each pattern against its
// arguments.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* pattern, ...);
std::string PaddedTo(std::string text, std::size_t width);
// The words of `text`, split at any of the characters of `blanks`.
std::vector<std::string_view> Words(std::string_view text, std::string_view blanks);

}  // namespace base
