// A certificate authority of a test's own, made with the openssl command:
// its key and self-signed certificate, and the certificates it signs for a
// server's name. Short-lived (two days) and made anew by every test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class TestCa {
 public:
  // Makes the CA called `name` in `folder` (made if missing); Problem()
  // says why it could not.
  TestCa(const std::filesystem::path& folder, const std::string& name);

  const std::string& Problem() const { return problem_; }
  // The CA's certificate, the file a client's sslrootcert names.
  std::filesystem::path Certificate() const { return folder_ / (name_ + ".crt"); }
  // A new key and a certificate for the DNS name `host` that this CA
  // signs, written to `key` (readable by its owner only) and
  // `certificate`; false, with Problem(), when openssl failed.
  bool Issue(const std::string& host, const std::filesystem::path& key,
             const std::filesystem::path& certificate);

 private:
  bool Openssl(std::vector<std::string> words);

  std::filesystem::path folder_;
  std::string name_;
  std::string problem_;
};

}  // namespace testing_support
