// Whatever the adapter sends: the data reply decoder, the acknowledgement
// judge, the completeness tests and the boot banner test must stay inside
// the received text and never count more than one block.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const devlink::DataReply reply = devlink::DecodeDataReply(received);
  if (reply.count < 0 || reply.count > devlink::kBlockSize) __builtin_trap();
  devlink::IsAcknowledgement(received);
  devlink::AcknowledgementComplete(received);
  devlink::DataReplyComplete(received);
  if (devlink::StaleLineEnds(received) > received.size()) __builtin_trap();
  devlink::IsBootBanner(received);
  return 0;
}
