#include "base/text.h"

#include <cstdarg>
#include <cstdio>

namespace base {

std::string Format(const char* pattern, ...) {
  char text[32];
  std::va_list values;
  va_start(values, pattern);
  std::vsnprintf(text, sizeof text, pattern, values);
  va_end(values);
  return text;
}

std::string PaddedTo(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

}  // namespace base
