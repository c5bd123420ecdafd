#include "signing/crypto.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>

namespace signing {
namespace {

// libgcrypt's notes (on Windows, one about disk statistics whenever it
// gathers random bytes) are not the user's business; its warnings and
// errors go to standard error as it would write them.
void Log(void*, int level, const char* format, va_list arguments) {
  if (level < GCRY_LOG_WARN || level == GCRY_LOG_DEBUG) return;
  std::fputs("libgcrypt: ", stderr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vfprintf(stderr, format, arguments);
#pragma GCC diagnostic pop
}

// libgcrypt's own advice for a program that holds private keys: check the
// version before anything else, give it secure memory (its warnings
// suspended while that is set up), then say that initialisation is done.
base::Status Start() {
  if (!gcry_check_version(GCRYPT_VERSION)) {
    return base::Error{base::ErrorKind::io,
                       std::string("libgcrypt ") + gcry_check_version(nullptr) +
                           " is older than the " GCRYPT_VERSION " this program was built with"};
  }
  gcry_set_log_handler(Log, nullptr);
  gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
  // 32 KiB: a few keys and the S-expressions libgcrypt makes of them.
  if (gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0) != 0) {
    return base::Error{base::ErrorKind::resources, "libgcrypt's secure memory could not be set up"};
  }
  gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return {};
}

bool Started() { return CryptoStarted().ok(); }

// An S-expression released at the end of its scope.
struct Sexp {
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

// The bytes of the token `name` in `sexp` (its first value), or nothing.
std::optional<std::string> TokenBytes(gcry_sexp_t sexp, const char* name) {
  Sexp token{gcry_sexp_find_token(sexp, name, 0)};
  if (!token.value) return std::nullopt;
  std::size_t size = 0;
  const char* data = gcry_sexp_nth_data(token.value, 1, &size);
  if (!data) return std::nullopt;
  return std::string(data, size);
}

constexpr char kData[] = "(data(flags eddsa)(hash-algo sha512)(value %b))";

}  // namespace

const base::Status& CryptoStarted() {
  static const base::Status started = Start();
  return started;
}

struct Sha256::State {
  gcry_md_hd_t handle = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (Started()) gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0);
}

Sha256::~Sha256() { gcry_md_close(state_->handle); }

void Sha256::Add(std::span<const std::uint8_t> bytes) {
  if (state_->handle) gcry_md_write(state_->handle, bytes.data(), bytes.size());
}

void Sha256::Add(std::string_view bytes) {
  Add({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string Sha256::HexDigest() {
  // No digest at all rather than one that could be taken for a real one.
  if (!state_->handle) return {};
  const unsigned char* digest = gcry_md_read(state_->handle, GCRY_MD_SHA256);
  std::string text;
  for (unsigned i = 0; i < gcry_md_get_algo_dlen(GCRY_MD_SHA256); ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.Add(bytes);
  return digest.HexDigest();
}

void Wipe(std::string& bytes) {
  volatile char* at = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) at[i] = 0;
  bytes.clear();
}

void SecretKey::Free::operator()(unsigned char* bytes) const { gcry_free(bytes); }

SecretKey::~SecretKey() = default;

std::optional<SecretKey> SecretKey::Generate() {
  if (!Started()) return std::nullopt;
  auto* seed = static_cast<unsigned char*>(gcry_malloc_secure(kSeedSize));
  if (!seed) return std::nullopt;
  SecretKey key;
  key.seed_.reset(seed);
  // RFC 8032: a private key is 32 random bytes.
  gcry_randomize(seed, kSeedSize, GCRY_VERY_STRONG_RANDOM);
  return FromSeed(key.Seed());
}

std::optional<SecretKey> SecretKey::FromSeed(std::string_view seed) {
  if (!Started() || seed.size() != kSeedSize) return std::nullopt;
  auto* bytes = static_cast<unsigned char*>(gcry_malloc_secure(kSeedSize));
  if (!bytes) return std::nullopt;
  SecretKey key;
  key.seed_.reset(bytes);
  std::copy(seed.begin(), seed.end(), bytes);
  // The public key that libgcrypt derives from the secret one.
  Sexp parameters;
  if (gcry_sexp_build(&parameters.value, nullptr,
                      "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(kSeedSize), bytes) != 0) {
    return std::nullopt;
  }
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, parameters.value, nullptr) != 0) return std::nullopt;
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  if (!point) return std::nullopt;
  unsigned int bits = 0;
  const void* encoded = gcry_mpi_get_opaque(point, &bits);
  if (encoded && bits == 8 * kPublicKeySize) {
    key.public_.assign(static_cast<const char*>(encoded), kPublicKeySize);
  }
  gcry_mpi_release(point);
  if (key.public_.empty()) return std::nullopt;
  return key;
}

std::string_view SecretKey::Seed() const {
  return {reinterpret_cast<const char*>(seed_.get()), kSeedSize};
}

std::string SecretKey::Sign(std::string_view message) const {
  Sexp key, data, signature;
  if (gcry_sexp_build(&key.value, nullptr,
                      "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      static_cast<int>(public_.size()), public_.data(), static_cast<int>(kSeedSize),
                      seed_.get()) != 0 ||
      gcry_sexp_build(&data.value, nullptr, kData, static_cast<int>(message.size()),
                      message.data()) != 0 ||
      gcry_pk_sign(&signature.value, data.value, key.value) != 0) {
    return {};
  }
  const std::optional<std::string> r = TokenBytes(signature.value, "r");
  const std::optional<std::string> s = TokenBytes(signature.value, "s");
  if (!r || !s || r->size() + s->size() != kSignatureSize) return {};
  return *r + *s;
}

bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (!Started() || publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) {
    return false;
  }
  const std::size_t half = kSignatureSize / 2;
  Sexp key, data, value;
  return gcry_sexp_build(&key.value, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                         static_cast<int>(publicKey.size()), publicKey.data()) == 0 &&
         gcry_sexp_build(&data.value, nullptr, kData, static_cast<int>(message.size()),
                         message.data()) == 0 &&
         gcry_sexp_build(&value.value, nullptr, "(sig-val(eddsa(r %b)(s %b)))",
                         static_cast<int>(half), signature.data(), static_cast<int>(half),
                         signature.data() + half) == 0 &&
         gcry_pk_verify(value.value, data.value, key.value) == 0;
}

}  // namespace signing
