// What the system lines keep of the characters received and not yet read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace devlink {

// A peer that floods the line must not grow memory without bound: beyond
// this the characters stay in the driver (which drops what it cannot hold).
inline constexpr std::size_t kInputCap = 64 * 1024;

// Moves up to `most` characters from the front of `queue` to `buffer`;
// returns how many.
inline int TakeInput(std::vector<char>& queue, char* buffer, int most) {
  const auto n = std::min(queue.size(), static_cast<std::size_t>(std::max(most, 0)));
  std::copy_n(queue.begin(), n, buffer);
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

}  // namespace devlink
