#include "sim/delivery.h"

#include <algorithm>
#include <optional>

namespace sim {
namespace {

constexpr long long kBitsPerCharacter = 10;  // start, 8 data, stop
constexpr long long kBaud = 115200;

// The closing line end of an answer: its trailing carriage returns and
// line feeds.
std::size_t LineEndLength(std::string_view answer) {
  const std::size_t last = answer.find_last_not_of("\r\n");
  return last == std::string_view::npos ? answer.size() : answer.size() - last - 1;
}

// What a USB bridge makes of characters that reach it as `arrivals`: a
// packet opens with its first character and goes when it is full, or when
// its latency timer runs out before more arrive.
std::vector<Slice> UsbPackets(const std::vector<Slice>& arrivals, Clock::duration latency) {
  std::vector<Slice> packets;
  std::optional<Slice> open;  // its due: when the timer runs out
  for (const Slice& arrival : arrivals) {
    if (open && open->due <= arrival.due) {
      packets.push_back(*open);
      open.reset();
    }
    const std::size_t end = arrival.offset + arrival.size;
    for (std::size_t offset = arrival.offset; offset < end;) {
      if (!open) open = Slice{offset, 0, arrival.due + latency};
      const std::size_t taken = std::min(kUsbPacketSize - open->size, end - offset);
      open->size += taken;
      offset += taken;
      if (open->size == kUsbPacketSize) {
        packets.push_back({open->offset, open->size, arrival.due});
        open.reset();
      }
    }
  }
  if (open) packets.push_back(*open);
  return packets;
}

}  // namespace

std::chrono::nanoseconds LineTime(std::size_t count) {
  return std::chrono::nanoseconds(static_cast<long long>(count) * kBitsPerCharacter *
                                  1'000'000'000LL / kBaud);
}

std::vector<Slice> AnswerSlices(std::string_view answer, Clock::time_point start, bool pace,
                                const Delivery& delivery) {
  const std::size_t length = answer.size();
  std::size_t tailStart = length;  // no tail
  if (delivery.tailDelay > Clock::duration::zero()) {
    const std::size_t tail = delivery.tailLength > 0
                                 ? delivery.tailLength
                                 : std::max<std::size_t>(LineEndLength(answer), 1);
    tailStart = length - std::min(tail, length);
  }
  // When the adapter has sent character i; measured from the start, so
  // rounding does not add up over the answer.
  const auto sent = [&](std::size_t i) {
    Clock::time_point time = start + static_cast<long long>(i) * delivery.dribble;
    if (pace) time += LineTime(i + 1);
    if (i >= tailStart) time += delivery.tailDelay;
    return time;
  };
  std::vector<Slice> slices;
  for (std::size_t offset = 0; offset < length;) {
    std::size_t end = length;
    if (delivery.dribble > Clock::duration::zero()) {
      end = offset + 1;
    } else if (pace) {
      end = std::min(end, offset + kSliceSize);
    }
    if (offset < tailStart && tailStart < end) end = tailStart;
    slices.push_back({offset, end - offset, sent(end - 1)});
    offset = end;
  }
  if (delivery.usbLatency > Clock::duration::zero()) return UsbPackets(slices, delivery.usbLatency);
  return slices;
}

}  // namespace sim
