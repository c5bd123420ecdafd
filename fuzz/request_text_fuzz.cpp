// Arbitrary bytes as what a client sends db serve: a query, a Cookie
// header and a Host header; and as what it is started with: --listen and
// a token file; and as a text of the database cut to a bound. Nothing may
// read outside its text, a value encoded for a link must read back as
// itself, and a cut text is a start of the text, UTF-8 when it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line/web/request_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : line::web::ParseQuery(text)) {
    if (line::web::ParseQuery("v=" + line::web::UrlEncoded(value))["v"] != value) __builtin_trap();
  }
  for (const std::string& value : line::web::CookieValues(text, "sw40913_token")) {
    if (value.size() > text.size()) __builtin_trap();
  }
  const std::string host = line::web::HostHeaderName(text);
  if (host.size() > text.size()) __builtin_trap();
  if (!line::web::SameSecret(text, text) || line::web::SameSecret(text, std::string(text) + "x")) {
    __builtin_trap();
  }
  if (const auto token = line::web::TokenText(text); token && token->size() > text.size()) {
    __builtin_trap();
  }
  (void)line::web::ListenText(text);
  const std::size_t bound = size > 0 ? 1 + data[0] % 64 : 1;
  const std::string clipped = line::web::ClippedText(std::string(text), bound);
  if (clipped != text) {
    const std::string kept = clipped.substr(0, clipped.size() - std::string_view("\u2026").size());
    if (!clipped.ends_with("\u2026") || !text.starts_with(kept) ||
        (line::web::Utf8Text(text) && !line::web::Utf8Text(clipped))) {
      __builtin_trap();
    }
  }
  return 0;
}
