// Arbitrary bytes as the signed texts a station reads from the line and
// from its people: a release statement and a renewal from the database, a
// trust file, a public key line, base64 and the times they state. None may crash it, and the canonical forms
// must be canonical: what parses writes back as exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utc_time.h"
#include "signing/base64.h"
#include "signing/key_file.h"
#include "signing/statements.h"
#include "signing/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto statement = signing::ParseStatement(text)) {
    const base::Result<std::string> again = signing::StatementBytes(*statement);
    if (!again || *again != text) __builtin_trap();
  }
  if (const auto renewal = signing::ParseRenewal(text)) {
    const base::Result<std::string> again = signing::RenewalBytes(*renewal);
    if (!again || *again != text) __builtin_trap();
  }
  if (const auto time = base::ParseUtcText(text)) {
    if (base::UtcText(*time) != text) __builtin_trap();
  }
  if (const auto bytes = signing::FromBase64(text)) {
    if (signing::Base64(*bytes) != text) __builtin_trap();
  }
  if (const auto key = signing::ParsePublicLine(text)) {
    if (key->key.size() != 32 || !signing::CheckKeyName(key->name)) __builtin_trap();
  }
  // A refusal always says why.
  const base::Result<signing::Trust> trust = signing::ParseTrust(text);
  if (!trust && trust.error().text.empty()) __builtin_trap();
  return 0;
}
