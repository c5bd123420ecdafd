// How long a station takes to check a release before it uses it: the
// SHA-256 of a 128 KiB image and the signatures of its statement and its
// manifest (two keys), as the station checks them against its trust file.
// Run by hand:
//   build/bench/release_check_bench [checks, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "signing/crypto.h"
#include "signing/key_file.h"
#include "signing/trust.h"
#include "tests/test_files.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int checks = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::vector<std::uint8_t> pattern = testing_support::Pattern(0x20000);
  const std::string image(pattern.begin(), pattern.end());
  if (const base::Status& started = signing::CryptoStarted(); !started) {
    std::fprintf(stderr, "libgcrypt: %s\n", started.error().text.c_str());
    return 1;
  }
  const std::optional<signing::SecretKey> author = signing::SecretKey::Generate(),
                                          approver = signing::SecretKey::Generate();
  if (!author || !approver) {
    std::fprintf(stderr, "libgcrypt made no key\n");
    return 1;
  }
  const signing::Trust trust = *signing::ParseTrust(
      "author " + signing::PublicLine({author->PublicKey(), "author"}) + "\napprover " +
      signing::PublicLine({approver->PublicKey(), "approver"}) + "\n");
  signing::SignedRelease release;
  release.manifest = {"bench", 1, image.size(), signing::Sha256Hex(image), 0x40913, "bench"};
  const std::string manifest = *signing::ManifestBytes(release.manifest);
  for (const signing::SecretKey* key : {&*author, &*approver}) {
    release.manifestSignatures.push_back({key->PublicKey(), key->Sign(manifest)});
  }
  release.statement = {"bench", 1,       signing::Sha256Hex(manifest),
                       2,       "bench", "2026-12-17T08:30:00Z", ""};
  release.statementSignatures.push_back(
      {approver->PublicKey(), approver->Sign(*signing::StatementBytes(release.statement))});

  std::vector<double> millis;
  for (int i = 0; i < checks; ++i) {
    const auto start = Clock::now();
    const signing::ImageFacts facts{image.size(), signing::Sha256Hex(image)};
    const bool refused = std::holds_alternative<signing::Refusal>(
        signing::CheckRelease(trust, release, "bench", facts, signing::TakenRelease{1, {}, {}}, {}));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (refused) {
      std::fprintf(stderr, "the release was refused\n");
      return 1;
    }
  }
  std::sort(millis.begin(), millis.end());
  std::printf("a release checked (SHA-256 of a 128 KiB image, 3 Ed25519 signatures), %d times\n",
              checks);
  std::printf("  median %.3f ms, 95th percentile %.3f ms\n", millis[millis.size() / 2],
              millis[millis.size() * 95 / 100]);
  return 0;
}
