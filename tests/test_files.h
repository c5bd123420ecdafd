// Image-like data, a temporary folder for the tests that move files, and
// the first MAC of their pools.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

// The first MAC of the pools that the tests and the line's benchmarks give out.
inline constexpr std::uint64_t kFirstMac = 0x001122330000;

// Bytes that differ from block to block and from their neighbours.
inline std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 8));
  return v;
}

inline std::vector<std::uint8_t> Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder of its own, removed with the object.
class TempDir {
 public:
  TempDir() : path_(NewFolder()) {}
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes `bytes` to `name` below the folder, making its folders.
  std::filesystem::path Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

 private:
  // A folder no one had: a test killed before its cleanup leaves its
  // folder behind, and a later process given the same id must not take
  // it for its own.
  static std::filesystem::path NewFolder() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      std::filesystem::path path =
          base / ("sw40913-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
      if (std::filesystem::create_directory(path)) return path;
    }
  }

  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace testing_support
