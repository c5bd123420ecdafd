// What a station trusts: the public keys of the people who sign, each
// with its role, and how many signatures make a version and a release;
// and the checks of a release against it, as pure functions.
//
// The trust file, one entry a line ('#' starts a comment):
//   author ed25519 BASE64 NAME      a key that may sign manifests
//   approver ed25519 BASE64 NAME    ... manifests and release statements
//   threshold manifest KEYS APPROVERS   (default 2 1: two distinct keys,
//                                        at least one an approver's)
//   threshold release APPROVERS         (default 1)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "signing/key_file.h"
#include "signing/statements.h"

namespace signing {

enum class Role { author, approver };

struct TrustedKey {
  PublicKey key;
  Role role = Role::author;
};

struct Trust {
  std::vector<TrustedKey> keys;
  int manifestKeys = 2;
  int manifestApprovers = 1;
  int releaseApprovers = 1;
};

// A trust file's keys and thresholds, or why it cannot be used: a
// bad_value error (with the line it concerns) for a text that is no trust
// file, the system's error for a file that cannot be read, a rights error
// for one that others than root or its owner may change (CheckTrustAccess).
base::Result<Trust> ParseTrust(std::string_view text);
base::Result<Trust> ReadTrustFile(const std::filesystem::path& path);

// A signature as the database keeps it: the signer's public key and the
// signature, raw bytes.
struct Signature {
  std::string publicKey;
  std::string signature;
};

// A release as a station hears it.
struct SignedRelease {
  ReleaseStatement statement;
  // Why there is no statement to check, when there is none.
  std::optional<base::Error> statementMissing;
  std::vector<Signature> statementSignatures;
  Manifest manifest;
  std::vector<Signature> manifestSignatures;
};

// What the station has in hand: the image's bytes as it wrote them.
struct ImageFacts {
  std::uint64_t size = 0;
  std::string sha256;
};

// The checks, in the order they run; the first that fails refuses.
enum class Check {
  statementSigned,  // the statement's signature by trusted approvers
  manifestSigned,   // the manifest's signatures, to the threshold
  sameVersion,      // statement, manifest and station name one project and version
  imageMatches,     // the image's size and SHA-256 are the manifest's
  sequenceNewer,    // the release is newer than the one this station took, or that one
};

struct Refusal {
  Check check;
  std::string reason;
};

// A release as a station took it: its number and the SHA-256 (64
// lower-case hexadecimal digits) of its statement's canonical bytes.
struct TakenRelease {
  long long sequence = 0;
  // None for a release recorded by a station that kept only its number.
  std::optional<std::string> statementSha256;
  bool operator==(const TakenRelease&) const = default;
};

// The release as the station takes it, or its first failing check's
// refusal. `accepted` is the release this station took last of the
// project (none: it never took one): a newer number is taken, an older
// one refused, and the same number again only as the same statement (a
// restart on the release in use), or once as any when its digest was not
// kept, which taking it then records.
std::variant<TakenRelease, Refusal> CheckRelease(const Trust& trust, const SignedRelease& release,
                                                 const std::string& project,
                                                 const ImageFacts& image,
                                                 const std::optional<TakenRelease>& accepted);

}  // namespace signing
