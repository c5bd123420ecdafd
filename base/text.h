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
// `text` as it may reach a terminal: a control character (C0, DEL or C1
// in UTF-8) as \xNN, so that a text from the database cannot move the
// cursor or rewrite what a person is asked to sign.
std::string ShownText(std::string_view text);
// The words of `text`, split at any of the characters of `blanks`.
std::vector<std::string_view> Words(std::string_view text, std::string_view blanks);

}  // namespace base
