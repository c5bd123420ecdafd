// Arbitrary bytes as a public key, a signature and a message, as a station
// or `db project approve` hands them to the check: keys and signatures come
// from trust files, key lines and the database. None may crash the check,
// and a key that is refused is never taken.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signing/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view key = bytes.substr(0, signing::kPublicKeySize);
  const std::string_view signature = bytes.substr(key.size(), signing::kSignatureSize);
  const std::string_view message = bytes.substr(key.size() + signature.size());
  if (signing::Verify(key, message, signature) && !signing::CheckPublicKey(key)) {
    __builtin_trap();
  }
  return 0;
}
