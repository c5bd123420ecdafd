// What a station trusts: the public keys of the people who sign, each
// with its role, how many signatures make a version and a release, the
// line it belongs to and how fresh a release must be; and the checks of a
// release against it, as pure functions.
//
// The trust file, one entry a line ('#' starts a comment):
//   author ed25519 BASE64 NAME      a key that may sign manifests
//   approver ed25519 BASE64 NAME    ... manifests and release statements
//   timestamp ed25519 BASE64 NAME   ... renewals, and nothing else
//   threshold manifest KEYS APPROVERS   (default 2 1: two distinct keys,
//                                        at least one an approver's)
//   threshold release APPROVERS         (default 1)
//   line NAME                   the line whose statements it takes (default:
//                               any line's)
//   minimum-release PROJECT N   no release of PROJECT numbered below N
//   expires release DURATION    a release is used only while a renewal no
//                               older than DURATION ("7d") keeps it current
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/utc_time.h"
#include "signing/key_file.h"
#include "signing/statements.h"

namespace signing {

enum class Role { author, approver, timestamp };

struct TrustedKey {
  PublicKey key;
  Role role = Role::author;
};

struct Trust {
  std::vector<TrustedKey> keys;
  int manifestKeys = 2;
  int manifestApprovers = 1;
  int releaseApprovers = 1;
  std::string line;                            // empty: statements of any line
  std::map<std::string, long long> minimumRelease;  // by project
  // Set: a release is used only under a renewal, for at most this long
  // after the renewal was issued (or less, when the renewal says so).
  std::optional<std::chrono::seconds> releaseExpiry;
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

// A renewal as a station hears it: the project's newest.
struct SignedRenewal {
  Renewal renewal;
  // Why there is no renewal to check, when the stored one is none.
  std::optional<base::Error> renewalMissing;
  Signature signature;
};

// A release newer than the one offered, heard but short of signatures: it
// changes nothing until they are there.
struct WaitingRelease {
  long long sequence = 0;
  std::string statementSha256;
  std::string text;  // "release 8: 1 of 2 approvers"
  // Whether a trusted approver signed its statement: only then is it a
  // release at all, whose renewal keeps the one in use current.
  bool approved = false;
};

// What a release is short of to meet the thresholds ("release 8: 1 of 2
// approvers", or of the manifest's keys), as a waiting release; none when
// it meets them. A release whose statement cannot be checked is short of
// everything.
std::optional<WaitingRelease> Shortfall(const Trust& trust, const SignedRelease& release);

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
  sameLine,         // the statement and its renewal are the trust file's line's
  aboveFloor,       // the release is not numbered below the trust file's minimum
  sequenceNewer,    // the release is newer than the one this station took, or that one
  clock,            // the station's clock is not before a renewal it took
  fresh,            // a timestamp key's renewal keeps the release current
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
  // The issue time of the newest renewal this station took of the
  // project (UTC text); none before the first. A clock before it is wrong.
  std::optional<std::string> renewalIssued;
  bool operator==(const TakenRelease&) const = default;
};

// What a check of a release sees besides the release: the project's
// newest renewal, the newer releases still short of signatures (a renewal
// of one of them keeps this one current too: nothing is withheld), and
// the time, taken once for every check of the release.
struct ReleaseContext {
  std::optional<SignedRenewal> renewal;
  std::vector<WaitingRelease> newer;
  base::SystemTime now;
};

// A release as taken: what is recorded, and until when it may be used
// (none: no expiry).
struct AcceptedRelease {
  TakenRelease taken;
  std::optional<base::SystemTime> freshUntil;
};

// The release as the station takes it, or its first failing check's
// refusal. `accepted` is the release this station took last of the
// project (none: it never took one): a newer number is taken, an older
// one refused, and the same number again only as the same statement (a
// restart on the release in use), or once as any when its digest was not
// kept, which taking it then records. With an expiry, the renewal must be
// a timestamp key's, of this line and project, of this statement or of a
// newer one in `context`, and not expired at `context.now`; a clock more
// than kClockSlack before the renewal last taken is refused as wrong.
std::variant<AcceptedRelease, Refusal> CheckRelease(const Trust& trust,
                                                    const SignedRelease& release,
                                                    const std::string& project,
                                                    const ImageFacts& image,
                                                    const std::optional<TakenRelease>& accepted,
                                                    const ReleaseContext& context);

// How far a station's clock may stand behind the database server's before
// it is called wrong: clocks of a plant's PCs differ by seconds, a clock
// set back by hand or a flat battery by far more.
constexpr std::chrono::minutes kClockSlack{5};

}  // namespace signing
