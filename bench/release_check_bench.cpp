// How long a station takes to check a release before it uses it: the
// SHA-256 of a 128 KiB image and the signatures of its statement and its
// manifest, as the station checks them against its trust file; first a
// release of one approver, then one that three approvers signed under a
// trust file that asks for three and for a renewal, with a timestamp key's
// renewal.
// Run by hand:
//   build/bench/release_check_bench [checks, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "signing/crypto.h"
#include "signing/key_file.h"
#include "signing/trust.h"
#include "tests/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keys of each role, and the trust file that names them.
struct Signers {
  std::deque<signing::SecretKey> keys;  // a reference handed out stays valid
  std::string trust;

  const signing::SecretKey& Add(const std::string& role) {
    std::optional<signing::SecretKey> key = signing::SecretKey::Generate();
    if (!key) {
      std::fprintf(stderr, "libgcrypt made no key\n");
      std::exit(1);
    }
    const std::string name = role + std::to_string(keys.size());
    trust += role + " " + signing::PublicLine({key->PublicKey(), name}) + "\n";
    return keys.emplace_back(std::move(*key));
  }
};

// The median and the 95th percentile of `checks` checks of `release`, or
// an exit when it is refused.
void Measure(const char* what, int checks, const signing::Trust& trust,
             const signing::SignedRelease& release, const std::string& image,
             const signing::ReleaseContext& context) {
  std::vector<double> millis;
  for (int i = 0; i < checks; ++i) {
    const auto start = Clock::now();
    const signing::ImageFacts facts{image.size(), signing::Sha256Hex(image)};
    signing::ReleaseContext now = context;
    now.now = std::chrono::system_clock::now();
    const auto checked = signing::CheckRelease(trust, release, "bench", facts,
                                               signing::TakenRelease{1, {}, {}}, now);
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (const auto* refusal = std::get_if<signing::Refusal>(&checked)) {
      std::fprintf(stderr, "the release was refused: %s\n", refusal->reason.c_str());
      std::exit(1);
    }
  }
  std::sort(millis.begin(), millis.end());
  std::printf("%s, %d times\n", what, checks);
  std::printf("  median %.3f ms, 95th percentile %.3f ms\n", millis[millis.size() / 2],
              millis[millis.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::vector<std::uint8_t> pattern = testing_support::Pattern(0x20000);
  const std::string image(pattern.begin(), pattern.end());
  if (const base::Status& started = signing::CryptoStarted(); !started) {
    std::fprintf(stderr, "libgcrypt: %s\n", started.error().text.c_str());
    return 1;
  }
  Signers signers;
  const signing::SecretKey& author = signers.Add("author");
  std::vector<const signing::SecretKey*> approvers;
  for (int i = 0; i < 3; ++i) approvers.push_back(&signers.Add("approver"));
  const signing::SecretKey& timestamp = signers.Add("timestamp");

  signing::SignedRelease release;
  release.manifest = {"bench", 1, image.size(), signing::Sha256Hex(image), 0x40913, "bench"};
  const std::string manifest = *signing::ManifestBytes(release.manifest);
  for (const signing::SecretKey* key : {&author, approvers[0]}) {
    release.manifestSignatures.push_back({key->PublicKey(), key->Sign(manifest)});
  }
  release.statement = {"bench", 1, signing::Sha256Hex(manifest), 2, "bench", "2026-12-17T08:30:00Z",
                       "bench"};
  const std::string statement = *signing::StatementBytes(release.statement);
  release.statementSignatures.push_back({approvers[0]->PublicKey(), approvers[0]->Sign(statement)});

  const signing::Trust one = *signing::ParseTrust(signers.trust);
  Measure("a release checked (SHA-256 of a 128 KiB image, 3 Ed25519 signatures)", checks, one,
          release, image, {});

  for (std::size_t i = 1; i < approvers.size(); ++i) {
    release.statementSignatures.push_back(
        {approvers[i]->PublicKey(), approvers[i]->Sign(statement)});
  }
  const std::string issued = base::UtcText(std::chrono::system_clock::now());
  const std::string expires =
      base::UtcText(std::chrono::system_clock::now() + std::chrono::hours(24));
  signing::SignedRenewal renewal{
      {"bench", "bench", release.statement.sequence, signing::Sha256Hex(statement), 1, issued,
       expires}, std::nullopt, {}};
  renewal.signature = {timestamp.PublicKey(),
                       timestamp.Sign(*signing::RenewalBytes(renewal.renewal))};
  const signing::Trust three =
      *signing::ParseTrust(signers.trust + "threshold release 3\nline bench\nexpires release 7d\n");
  Measure(
      "a release of three approvers with a renewal checked (SHA-256 of a 128 KiB image, 6 "
      "Ed25519 signatures)",
      checks, three, release, image, {renewal, {}, {}});
  return 0;
}
