#include "tests/test_ca.h"

#include <fstream>
#include <vector>

#include "tests/cli_process.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// P-256 keys: quick to make, and what a plant's CA would issue today.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};

}  // namespace

TestCa::TestCa(const fs::path& folder, const std::string& name) : folder_(folder), name_(name) {
  fs::create_directories(folder_);
  std::vector<std::string> words{"req", "-x509"};
  words.insert(words.end(), kNewKey.begin(), kNewKey.end());
  words.insert(words.end(), {"-keyout", (folder_ / (name_ + ".key")).string(), "-out",
                             Certificate().string(), "-days", "2", "-subj", "/CN=" + name_});
  Openssl(words);
}

bool TestCa::Issue(const std::string& host, const fs::path& key, const fs::path& certificate) {
  const fs::path request = folder_ / (host + ".csr");
  const fs::path extensions = folder_ / (host + ".ext");
  std::ofstream(extensions) << "subjectAltName = DNS:" << host << "\n";
  std::vector<std::string> words{"req"};
  words.insert(words.end(), kNewKey.begin(), kNewKey.end());
  words.insert(words.end(),
               {"-keyout", key.string(), "-out", request.string(), "-subj", "/CN=" + host});
  if (!Openssl(words)) return false;
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  return Openssl({"x509", "-req", "-in", request.string(), "-CA", Certificate().string(), "-CAkey",
                  (folder_ / (name_ + ".key")).string(), "-CAcreateserial", "-out",
                  certificate.string(), "-days", "2", "-extfile", extensions.string()});
}

bool TestCa::Openssl(std::vector<std::string> words) {
  if (!problem_.empty()) return false;
  words.insert(words.begin(), OPENSSL_PROGRAM);
  const CliRun run = RunProgram(words, {}, std::chrono::seconds(30));
  if (run.code != 0) problem_ = "openssl " + words[1] + ": " + run.err;
  return run.code == 0;
}

}  // namespace testing_support
