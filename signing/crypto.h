// Digests and signatures, all through libgcrypt: SHA-256, and Ed25519
// keys, signatures and their checks. Started once, on first use, with
// secure memory for private keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace signing {

inline constexpr std::size_t kSeedSize = 32;       // an Ed25519 private key
inline constexpr std::size_t kPublicKeySize = 32;  // an Ed25519 public key
inline constexpr std::size_t kSignatureSize = 64;

// libgcrypt started, once: done, or why it cannot be used (secure memory
// that cannot be had, a resources error; too old a library, io). Every
// call below starts it first and fails when this says so.
const base::Status& CryptoStarted();

// SHA-256 (FIPS 180-4), for images and statements.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::span<const std::uint8_t> bytes);
  void Add(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the object is spent.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view bytes);

// Overwrites `bytes` so a secret copied there does not linger.
void Wipe(std::string& bytes);

// An Ed25519 private key, its 32 bytes in libgcrypt's secure memory
// (locked, never swapped, wiped when freed).
class SecretKey {
 public:
  // A new key from libgcrypt's strongest random source; none when that fails.
  static std::optional<SecretKey> Generate();
  // The key of these 32 bytes (RFC 8032's "secret key"); none otherwise.
  static std::optional<SecretKey> FromSeed(std::string_view seed);

  SecretKey(SecretKey&&) noexcept = default;
  SecretKey& operator=(SecretKey&&) noexcept = default;
  ~SecretKey();

  // The 32 bytes of its public key.
  const std::string& PublicKey() const { return public_; }
  // The signature of `message` (64 bytes); empty when libgcrypt failed.
  std::string Sign(std::string_view message) const;
  // The 32 secret bytes, for the key file only.
  std::string_view Seed() const;

 private:
  struct Free {
    void operator()(unsigned char* bytes) const;
  };
  SecretKey() = default;
  std::unique_ptr<unsigned char, Free> seed_;
  std::string public_;
};

// Whether `publicKey` can be someone's key: a bad_value error saying why
// not when it is not 32 bytes, not the canonical encoding of a point (RFC
// 8032 5.1.3), or a point of small order, which a forged signature can
// match for many messages. Checked before libgcrypt sees a key, wherever
// it comes from: some such keys abort it.
base::Status CheckPublicKey(std::string_view publicKey);

// True when `signature` is `publicKey`'s signature of `message`. Strict, as
// RFC 8032 5.1.7 asks: a key or an R that CheckPublicKey refuses, or an S
// not below the group's order (so that S and S + L are not both taken), is
// false without asking libgcrypt.
bool Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace signing
