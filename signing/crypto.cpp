#include "signing/crypto.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <utility>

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

using Encoding = std::array<std::uint8_t, 32>;

constexpr std::uint8_t Nibble(char digit) {
  return static_cast<std::uint8_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
}

// 64 lower-case hexadecimal digits, the bytes in the order they are stored.
constexpr Encoding FromHex(std::string_view hex) {
  Encoding bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
  }
  return bytes;
}

// The eight points whose order divides the cofactor 8, as they are encoded
// (little-endian y, x's sign in the top bit), and the two of them with x = 0
// also with the sign bit set, which a decoder may take for the same points.
// They are the multiples k * T, k = 0..7, of a point T of order 8.
constexpr std::array<Encoding, 10> kSmallOrder{
    FromHex("0100000000000000000000000000000000000000000000000000000000000000"),  // identity
    FromHex("0100000000000000000000000000000000000000000000000000000000000080"),
    FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
    FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
    FromHex("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
    FromHex("0000000000000000000000000000000000000000000000000000000000000080"),
    FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
    FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
    FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
};

// The field's prime p = 2^255 - 19 and the group's order
// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Encoding kPrime =
    FromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
constexpr Encoding kOrder =
    FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// `bytes` (32 of them) as an encoding.
Encoding EncodingOf(std::string_view bytes) {
  Encoding encoding{};
  std::copy_n(bytes.begin(), encoding.size(), encoding.begin());
  return encoding;
}

// True when the little-endian numbers are a < b.
bool Below(const Encoding& a, const Encoding& b) {
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
}

// y, the low 255 bits, is below p: not y + p in disguise.
bool CanonicalY(Encoding encoding) {
  encoding[31] &= 0x7f;
  return Below(encoding, kPrime);
}

// A number of libgcrypt's, released at the end of its scope.
struct Mpi {
  gcry_mpi_t value = gcry_mpi_new(0);
  Mpi() = default;
  // The little-endian number `bytes`.
  explicit Mpi(Encoding bytes) : value(nullptr) {
    std::reverse(bytes.begin(), bytes.end());
    gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr);
  }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(value); }
};

// The curve's d = -121665 / 121666 and a square root of -1, modulo p.
constexpr Encoding kD = FromHex("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
constexpr Encoding kRootOfMinusOne =
    FromHex("b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");

// libgcrypt 1.10's curve arithmetic aborts the process on a point with a
// coordinate below 2^192 (fewer than four 64-bit words), as measured here.
// No real key or R is one: that is a chance of 2^-63.
constexpr unsigned kFewestCoordinateBits = 193;

// True when `encoding` (y canonical) is a point of the curve whose
// coordinates libgcrypt takes: x recovered from y as RFC 8032 5.1.3 does.
bool DecodesSafely(Encoding encoding) {
  const bool odd = encoding[31] & 0x80;
  encoding[31] &= 0x7f;
  const Mpi p(kPrime), d(kD), root(kRootOfMinusOne), y(encoding),
      one(FromHex("0100000000000000000000000000000000000000000000000000000000000000"));
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  Mpi yy, u, v, xx, exponent, x, check;
  gcry_mpi_mulm(yy.value, y.value, y.value, p.value);
  gcry_mpi_subm(u.value, yy.value, one.value, p.value);
  gcry_mpi_mulm(v.value, d.value, yy.value, p.value);
  gcry_mpi_addm(v.value, v.value, one.value, p.value);
  if (!gcry_mpi_invm(v.value, v.value, p.value)) return false;
  gcry_mpi_mulm(xx.value, u.value, v.value, p.value);
  // A candidate root (xx)^((p + 3) / 8), or it times sqrt(-1), or none.
  gcry_mpi_add_ui(exponent.value, p.value, 3);
  gcry_mpi_rshift(exponent.value, exponent.value, 3);
  gcry_mpi_powm(x.value, xx.value, exponent.value, p.value);
  gcry_mpi_mulm(check.value, x.value, x.value, p.value);
  if (gcry_mpi_cmp(check.value, xx.value) != 0) {
    gcry_mpi_mulm(x.value, x.value, root.value, p.value);
    gcry_mpi_mulm(check.value, x.value, x.value, p.value);
    if (gcry_mpi_cmp(check.value, xx.value) != 0) return false;
  }
  if (gcry_mpi_cmp_ui(x.value, 0) == 0 && odd) return false;
  if (static_cast<bool>(gcry_mpi_test_bit(x.value, 0)) != odd) {
    gcry_mpi_sub(x.value, p.value, x.value);
  }
  return gcry_mpi_get_nbits(x.value) >= kFewestCoordinateBits &&
         gcry_mpi_get_nbits(y.value) >= kFewestCoordinateBits;
}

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

base::Status CheckPublicKey(std::string_view publicKey) {
  const auto refused = [](std::string why) {
    return base::Error{base::ErrorKind::bad_value, std::move(why)};
  };
  if (publicKey.size() != kPublicKeySize) {
    return refused("a public key is " + std::to_string(kPublicKeySize) + " bytes, not " +
                   std::to_string(publicKey.size()));
  }
  const Encoding encoding = EncodingOf(publicKey);
  if (!CanonicalY(encoding)) return refused("the public key is not a point's canonical encoding");
  if (std::find(kSmallOrder.begin(), kSmallOrder.end(), encoding) != kSmallOrder.end()) {
    return refused("the public key is a point of small order, which no private key gives");
  }
  if (!Started()) return CryptoStarted();
  if (!DecodesSafely(encoding)) {
    return refused("the public key is not a point of the curve that a private key gives");
  }
  return {};
}

bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  const std::size_t half = kSignatureSize / 2;
  if (!Started() || signature.size() != kSignatureSize || !CheckPublicKey(publicKey) ||
      !CheckPublicKey(signature.substr(0, half)) ||
      !Below(EncodingOf(signature.substr(half)), kOrder)) {
    return false;
  }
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
