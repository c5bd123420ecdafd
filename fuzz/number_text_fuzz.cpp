// Arbitrary bytes into the number-text parser: it must never read outside
// its text, overflow, or give a value wider than asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto narrow = devlink::ParseNumberText(text, 32);
  if (narrow && *narrow > 0xFFFFFFFFu) __builtin_trap();
  devlink::ParseNumberText(text, 64);
  return 0;
}
