// Arbitrary bytes as what a client sends db serve: a query, a Cookie
// header and a Host header; and as what it is started with: --listen and
// a token file. Nothing may read outside its text, and a value encoded
// for a link must read back as itself.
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
  return 0;
}
