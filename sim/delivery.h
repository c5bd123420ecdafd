// How an answer reaches the client when it does not come in one piece: the
// line's pace, a late tail, a USB bridge's packets, characters one by one.
// Pure time arithmetic, so the tests' fake line cuts answers the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "sim/adapter_model.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// Time that `count` characters take on the line at 115200 baud, 10 bits a
// character (8N1).
std::chrono::nanoseconds LineTime(std::size_t count);

// A piece of an answer: `size` characters from `offset`, to be written at
// `due`, when the last of them reaches the client.
struct Slice {
  std::size_t offset = 0;
  std::size_t size = 0;
  Clock::time_point due;
};
// A paced line is written this many characters at a time.
inline constexpr std::size_t kSliceSize = 16;
// The pieces of `answer`, which the adapter begins to send at `start`, in
// order and with non-decreasing dues: one piece when neither `pace` nor
// `delivery` asks for more.
std::vector<Slice> AnswerSlices(std::string_view answer, Clock::time_point start, bool pace,
                                const Delivery& delivery);

}  // namespace sim
