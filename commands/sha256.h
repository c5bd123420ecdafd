// SHA-256 (FIPS 180-4), so an image can be named by its digest in the
// journal and checked against the digest a release published.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace cli {

class Sha256 {
 public:
  Sha256();
  void Add(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits; the object is spent.
  std::string HexDigest();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingSize_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace cli
