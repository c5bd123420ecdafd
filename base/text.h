// Short texts for people: numbers in a pattern, columns padded.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// printf into a short text; the compiler checks each pattern against its
// arguments.
[[gnu::format(printf, 1, 2)]] std::string Format(const char* pattern, ...);
std::string PaddedTo(std::string text, std::size_t width);

}  // namespace base
