#include "signing/trust.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "signing/crypto.h"
#include "signing/key_access.h"

namespace signing {
namespace {

constexpr std::size_t kTrustFileLimit = 65536;

// A threshold's number: 1 to 99.
std::optional<int> ThresholdNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 99) {
    return std::nullopt;
  }
  return value;
}

// How a key is named in a refusal: by the trust file, or by the start of
// its public key when the trust file does not know it.
const TrustedKey* Find(const Trust& trust, std::string_view publicKey) {
  const auto found = std::find_if(trust.keys.begin(), trust.keys.end(),
                                  [&](const TrustedKey& k) { return k.key.key == publicKey; });
  // Points into `trust.keys`, so it holds only while that vector is unchanged. ParseTrust refuses
  // a repeated key, so there is at most one match.
  return found == trust.keys.end() ? nullptr : &*found;
}

std::string KeyName(const Trust& trust, std::string_view publicKey) {
  const TrustedKey* known = Find(trust, publicKey);
  if (known) return known->key.name;
  return "a key not in the trust file (" + KeyPrint(publicKey) + ")";
}

// The distinct trusted keys whose signatures of `bytes` verify, and what
// was not counted, for the refusal's text.
struct Tally {
  // Public keys, not names. `approvers` counts those among them with the approver role, so it is
  // never more than the size of this set.
  std::set<std::string> keys;
  int approvers = 0;
  std::vector<std::string> notCounted;
};

Tally TallySignatures(const Trust& trust, const std::vector<Signature>& signatures,
                      std::string_view bytes) {
  Tally tally;
  for (const Signature& signature : signatures) {
    const TrustedKey* known = Find(trust, signature.publicKey);
    const std::string name = KeyName(trust, signature.publicKey);
    if (const base::Status usable = CheckPublicKey(signature.publicKey); !usable) {
      tally.notCounted.push_back("a key that is none (" + KeyPrint(signature.publicKey) +
                                 "): " + usable.error().text);
    } else if (!known) {
      tally.notCounted.push_back(name);
    } else if (known->role == Role::timestamp) {
      tally.notCounted.push_back(name + ", a timestamp key, which signs renewals only");
    } else if (!Verify(signature.publicKey, bytes, signature.signature)) {
      tally.notCounted.push_back(name + "'s signature, which does not verify");
    } else if (tally.keys.insert(signature.publicKey).second) {
      tally.approvers += known->role == Role::approver;
    } else {
      tally.notCounted.push_back(name + " again");
    }
  }
  return tally;
}

std::string NotCounted(const Tally& tally) {
  if (tally.notCounted.empty()) return {};
  std::string text = "; not counted: ";
  for (std::size_t i = 0; i < tally.notCounted.size(); ++i) {
    text += (i > 0 ? ", " : "") + tally.notCounted[i];
  }
  return text;
}

// A trust file as its lines have set it so far.
struct TrustLines {
  Trust trust;
  bool manifestSet = false, releaseSet = false;
};

base::Error BadTrust(const std::string& why) { return {base::ErrorKind::bad_value, why}; }

std::optional<Role> RoleNamed(std::string_view word) {
  if (word == "author") return Role::author;
  if (word == "approver") return Role::approver;
  if (word == "timestamp") return Role::timestamp;
  return std::nullopt;
}

// Takes the `words` of one line (`line` with its comment cut) into `read`.
base::Status TakeTrustLine(std::string_view line, const std::vector<std::string_view>& words,
                           TrustLines& read) {
  Trust& trust = read.trust;
  if (const std::optional<Role> role = RoleNamed(words[0]); role && words.size() > 1) {
    const base::Result<PublicKey> key = ParsePublicLine(line.substr(words[1].data() - line.data()));
    if (!key) return key.error();
    for (const TrustedKey& known : trust.keys) {
      if (known.key.key == key->key) return BadTrust("the key of " + known.key.name + " again");
      if (known.key.name == key->name) return BadTrust("a second key named " + key->name);
    }
    trust.keys.push_back({*key, *role});
  } else if (words[0] == "line" && words.size() == 2 && trust.line.empty()) {
    const base::Status stated = CheckStatedText("the line's name", words[1]);
    if (!stated) return stated.error();
    trust.line = words[1];
  } else if (words[0] == "minimum-release" && words.size() == 3 &&
             !trust.minimumRelease.count(std::string(words[1]))) {
    long long floor = 0;
    const auto [end, error] =
        std::from_chars(words[2].data(), words[2].data() + words[2].size(), floor);
    if (error != std::errc() || end != words[2].data() + words[2].size() || floor < 1) {
      return BadTrust("minimum-release PROJECT N: a release number, 1 or more");
    }
    trust.minimumRelease[std::string(words[1])] = floor;
  } else if (words[0] == "expires" && words.size() == 3 && words[1] == "release" &&
             !trust.releaseExpiry) {
    trust.releaseExpiry = base::ParseDuration(words[2]);
    if (!trust.releaseExpiry) {
      return BadTrust("expires release DURATION: 1 to 9999 seconds, minutes, hours or days (\"7d\")");
    }
  } else if (words[0] == "threshold" && words.size() > 1 &&
             (words[1] == "manifest" ? read.manifestSet
                                     : words[1] == "release" && read.releaseSet)) {
    return BadTrust("a second threshold " + std::string(words[1]) + " line");
  } else if (words[0] == "threshold" && words.size() == 4 && words[1] == "manifest") {
    const std::optional<int> keys = ThresholdNumber(words[2]),
                             approvers = ThresholdNumber(words[3]);
    if (!keys || !approvers || *approvers > *keys) {
      return BadTrust(
          "threshold manifest KEYS APPROVERS: 1 to 99 keys, of them 1 or more approvers");
    }
    trust.manifestKeys = *keys;
    trust.manifestApprovers = *approvers;
    read.manifestSet = true;
  } else if (words[0] == "threshold" && words.size() == 3 && words[1] == "release") {
    const std::optional<int> approvers = ThresholdNumber(words[2]);
    if (!approvers) return BadTrust("threshold release APPROVERS: 1 to 99 approvers");
    trust.releaseApprovers = *approvers;
    read.releaseSet = true;
  } else {
    return BadTrust(
        "neither \"author KEY-LINE\", \"approver KEY-LINE\", \"timestamp KEY-LINE\", "
        "\"threshold manifest KEYS APPROVERS\", \"threshold release APPROVERS\", \"line NAME\" "
        "(once), \"minimum-release PROJECT N\" (once a project) nor \"expires release "
        "DURATION\" (once)");
  }
  return {};
}

int KeysOf(const Trust& trust, Role role) {
  return static_cast<int>(std::count_if(trust.keys.begin(), trust.keys.end(),
                                        [&](const TrustedKey& key) { return key.role == role; }));
}

// A threshold that no set of its keys can reach, or an expiry no key can
// renew, would refuse everything.
base::Status CheckReachable(const Trust& trust) {
  const int approvers = KeysOf(trust, Role::approver);
  const int signers = KeysOf(trust, Role::author) + approvers;
  if (trust.releaseExpiry && KeysOf(trust, Role::timestamp) == 0) {
    return BadTrust("says expires release but trusts no timestamp key to renew a release");
  }
  if (signers >= trust.manifestKeys &&
      approvers >= std::max(trust.manifestApprovers, trust.releaseApprovers)) {
    return {};
  }
  return BadTrust("trusts " + std::to_string(signers) + " key(s) that sign, " +
                  std::to_string(approvers) + " of them approvers: too few for its thresholds (" +
                  std::to_string(trust.manifestKeys) + " keys with " +
                  std::to_string(trust.manifestApprovers) + " approver(s) for a version, " +
                  std::to_string(trust.releaseApprovers) + " approver(s) for a release)");
}

// The statement's canonical bytes, or why there are none to check.
base::Result<std::string> StatementToCheck(const SignedRelease& release) {
  const auto unchecked = [](std::string why) {
    return base::Error{base::ErrorKind::bad_value, std::move(why)};
  };
  if (release.statementMissing) return *release.statementMissing;
  base::Result<std::string> bytes = StatementBytes(release.statement);
  if (!bytes)
    return unchecked("the release statement cannot be checked: its " + bytes.error().text);
  return bytes;
}

// The statement, as `bytes`, signed by enough trusted approvers.
std::optional<Refusal> StatementRefusal(const Trust& trust, const SignedRelease& release,
                                        std::string_view bytes) {
  const Tally released = TallySignatures(trust, release.statementSignatures, bytes);
  if (released.approvers >= trust.releaseApprovers) return std::nullopt;
  std::string authors;
  for (const std::string& key : released.keys) {
    if (Find(trust, key)->role == Role::author) authors += ", " + KeyName(trust, key);
  }
  return Refusal{
      Check::statementSigned,
      "the release statement has valid signatures by " + std::to_string(released.approvers) +
          " trusted approver(s), " + std::to_string(trust.releaseApprovers) + " needed" +
          (authors.empty() ? "" : "; an author's key may not release: " + authors.substr(2)) +
          NotCounted(released)};
}

// The manifest, as `bytes`, signed by enough trusted keys.
std::optional<Refusal> ManifestRefusal(const Trust& trust, const SignedRelease& release,
                                       std::string_view bytes) {
  const Tally signers = TallySignatures(trust, release.manifestSignatures, bytes);
  if (static_cast<int>(signers.keys.size()) >= trust.manifestKeys &&
      signers.approvers >= trust.manifestApprovers) {
    return std::nullopt;
  }
  return Refusal{
      Check::manifestSigned,
      "the version's manifest has valid signatures by " + std::to_string(signers.keys.size()) +
          " trusted key(s), " + std::to_string(signers.approvers) + " of them approvers; " +
          std::to_string(trust.manifestKeys) + " needed, " +
          std::to_string(trust.manifestApprovers) + " of them approvers" + NotCounted(signers)};
}

// Statement and manifest name the station's project and one version, and
// the statement the manifest of SHA-256 `manifestSha256`.
std::optional<Refusal> VersionRefusal(const SignedRelease& release, const std::string& project,
                                      const std::string& manifestSha256) {
  const ReleaseStatement& statement = release.statement;
  const Manifest& manifest = release.manifest;
  const bool otherManifest = statement.manifestSha256 != manifestSha256;
  if (statement.project == project && manifest.project == project &&
      statement.version == manifest.version && !otherManifest) {
    return std::nullopt;
  }
  return Refusal{Check::sameVersion,
                 "the release statement names project " + statement.project + " version " +
                     std::to_string(statement.version) + ", the manifest project " +
                     manifest.project + " version " + std::to_string(manifest.version) +
                     (otherManifest ? " (another manifest than the one it signed)" : "") +
                     ", this station serves project " + project};
}

std::optional<Refusal> ImageRefusal(const Manifest& manifest, const ImageFacts& image) {
  if (image.size == manifest.imageSize && image.sha256 == manifest.imageSha256) {
    return std::nullopt;
  }
  return Refusal{Check::imageMatches, "the image has " + std::to_string(image.size) +
                                          " bytes and SHA-256 " + image.sha256 +
                                          "; its signed manifest says " +
                                          std::to_string(manifest.imageSize) +
                                          " bytes and SHA-256 " + manifest.imageSha256};
}

// The release `offered` newer than the one `accepted`, or that one again.
std::optional<Refusal> SequenceRefusal(const TakenRelease& offered,
                                       const std::optional<TakenRelease>& accepted) {
  if (!accepted || offered.sequence > accepted->sequence) return std::nullopt;
  const std::string number = std::to_string(offered.sequence);
  if (offered.sequence < accepted->sequence) {
    return Refusal{Check::sequenceNewer,
                   "release " + number + " is not newer than release " +
                       std::to_string(accepted->sequence) +
                       " this station took already (an old release offered again); a return "
                       "to an older version is a new release"};
  }
  if (!accepted->statementSha256 || accepted->statementSha256 == offered.statementSha256) {
    return std::nullopt;
  }
  return Refusal{Check::sequenceNewer,
                 "release " + number + " is another statement than the release " + number +
                     " this station took (its number given again to other bytes); a return to "
                     "an older version is a new release"};
}

// The statement is of the trust file's line, when it names one.
std::optional<Refusal> LineRefusal(const Trust& trust, const ReleaseStatement& statement) {
  if (trust.line.empty() || statement.line == trust.line) return std::nullopt;
  if (statement.line.empty()) {
    return Refusal{Check::sameLine,
                   "the release statement names no line (made by an older program), this "
                   "station's trust file is of line " +
                       trust.line + ": an approver releases the version again"};
  }
  return Refusal{Check::sameLine, "the release statement is of line " + statement.line +
                                      ", this station's trust file of line " + trust.line};
}

// The release is not below the trust file's minimum for its project: a
// new station takes no release older than the plant knows is current.
std::optional<Refusal> FloorRefusal(const Trust& trust, const ReleaseStatement& statement) {
  const auto floor = trust.minimumRelease.find(statement.project);
  if (floor == trust.minimumRelease.end() || statement.sequence >= floor->second) {
    return std::nullopt;
  }
  return Refusal{Check::aboveFloor,
                 "release " + std::to_string(statement.sequence) + " is below release " +
                     std::to_string(floor->second) + ", the trust file's minimum-release for " +
                     "project " + statement.project + " (an old release offered again)"};
}

// The clock stands at or after the renewal offered and the one taken last,
// give or take kClockSlack: a clock set back would make an expired
// renewal look current.
std::optional<Refusal> ClockRefusal(const SignedRenewal& offered,
                                    const std::optional<TakenRelease>& accepted,
                                    base::SystemTime now) {
  for (const std::string* issued : {&offered.renewal.issued,
                                    accepted && accepted->renewalIssued
                                        ? &*accepted->renewalIssued
                                        : static_cast<const std::string*>(nullptr)}) {
    if (!issued) continue;
    const std::optional<base::SystemTime> time = base::ParseUtcText(*issued);
    if (time && now + kClockSlack < *time) {
      return Refusal{Check::clock, "this PC's clock says " + base::UtcText(now) + ", before " +
                                       *issued +
                                       " when a renewal it was given was issued: its clock is "
                                       "wrong; set it right, until then no release is used"};
    }
  }
  return std::nullopt;
}

// The renewal keeps the release current at `now`: a trusted timestamp
// key's, of this line and project, of this statement (of SHA-256
// `statementSha256`) or a newer one heard, not expired. Until when, or the
// refusal.
std::variant<base::SystemTime, Refusal> Freshness(const Trust& trust, const SignedRelease& release,
                                                  const std::string& statementSha256,
                                                  const ReleaseContext& context) {
  const std::string number = "release " + std::to_string(release.statement.sequence);
  const auto stale = [](std::string why) { return Refusal{Check::fresh, std::move(why)}; };
  if (!context.renewal) {
    return stale(number + " has no renewal, and this station's trust file says expires release: " +
                 "a timestamp key renews the current releases (db project renew)");
  }
  const SignedRenewal& offered = *context.renewal;
  if (offered.renewalMissing) return stale(offered.renewalMissing->text);
  const Renewal& renewal = offered.renewal;
  const std::string& key = offered.signature.publicKey;
  const TrustedKey* known = Find(trust, key);
  if (const base::Status usable = CheckPublicKey(key); !usable) {
    return stale("the renewal is signed by a key that is none (" + KeyPrint(key) +
                 "): " + usable.error().text);
  }
  if (!known) return stale("the renewal is signed by " + KeyName(trust, key));
  if (known->role != Role::timestamp) {
    return stale("the renewal is signed by " + known->key.name + ", an " +
                 (known->role == Role::author ? "author" : "approver") +
                 "'s key: only a timestamp key renews a release");
  }
  const base::Result<std::string> bytes = RenewalBytes(renewal);
  if (!bytes || !Verify(key, *bytes, offered.signature.signature)) {
    return stale("the renewal's signature by " + known->key.name + " does not verify");
  }
  if (renewal.line != release.statement.line || renewal.project != release.statement.project) {
    return stale("the renewal is of line " + renewal.line + " project " + renewal.project +
                 ", the release statement of line " + release.statement.line + " project " +
                 release.statement.project);
  }
  // A renewal of an older release says it was the newest when it was
  // issued: this one, signed since, is no older; one of a newer release
  // heard, signed by a trusted approver, says nothing was withheld. A row
  // no approver signed is no release: the renewer renews the newest row,
  // and one made up by whoever holds the database would keep this release
  // current for ever.
  const bool ofNewer =
      std::any_of(context.newer.begin(), context.newer.end(), [&](const WaitingRelease& newer) {
        return newer.approved && newer.statementSha256 == renewal.releaseSha256;
      });
  if (renewal.releaseSha256 != statementSha256 && !ofNewer &&
      renewal.release >= release.statement.sequence) {
    return stale("the renewal is of another release statement (SHA-256 " + renewal.releaseSha256 +
                 "), neither " + number + " nor a newer one this station heard");
  }
  const std::optional<base::SystemTime> issued = base::ParseUtcText(renewal.issued);
  const std::optional<base::SystemTime> expires = base::ParseUtcText(renewal.expires);
  if (!issued || !expires) return stale("the renewal's times are not UTC times");
  // No renewal keeps a release longer than the trust file allows, whatever
  // it says of itself.
  const base::SystemTime until = std::min(*expires, *issued + *trust.releaseExpiry);
  if (context.now >= until) {
    return stale(number + "'s renewal expired at " + base::UtcText(until) + " (issued " +
                 renewal.issued + "): the renewals have stopped, and adapters get nothing "
                 "until a timestamp key renews it (db project renew)");
  }
  return until;
}

}  // namespace

base::Result<Trust> ParseTrust(std::string_view text) {
  TrustLines read;
  std::size_t number = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = base::Words(line, " \t\r");
    if (words.empty()) continue;
    const base::Status taken = TakeTrustLine(line, words, read);
    if (!taken) return BadTrust("line " + std::to_string(number) + ": " + taken.error().text);
  }
  const base::Status reachable = CheckReachable(read.trust);
  if (!reachable) return reachable.error();
  return std::move(read.trust);
}

base::Result<Trust> ReadTrustFile(const std::filesystem::path& path) {
  base::OpenedFile opened = base::OpenForReading(path, base::FileShare::any);
  if (!opened.file.IsOpen()) return base::SystemError("cannot be read");
  const base::Status guarded = CheckTrustAccess(opened.file.Get(), path);
  if (!guarded) return guarded.error();
  const base::Result<std::string> text = base::ReadSmallFile(opened.file.Get(), kTrustFileLimit);
  if (!text) return text.error();
  if (text->size() > kTrustFileLimit) {
    return BadTrust("is longer than a trust file can be (64 KiB)");
  }
  return ParseTrust(*text);
}

std::optional<WaitingRelease> Shortfall(const Trust& trust, const SignedRelease& release) {
  const long long sequence = release.statement.sequence;
  const std::string number = "release " + std::to_string(sequence);
  const base::Result<std::string> statementBytes = StatementToCheck(release);
  if (!statementBytes) {
    return WaitingRelease{sequence, "", number + ": " + statementBytes.error().text, false};
  }
  const std::string statementSha256 = Sha256Hex(*statementBytes);
  const Tally released = TallySignatures(trust, release.statementSignatures, *statementBytes);
  const auto waiting = [&](std::string text) {
    return WaitingRelease{sequence, statementSha256, number + ": " + std::move(text),
                          released.approvers > 0};
  };
  if (released.approvers < trust.releaseApprovers) {
    return waiting(std::to_string(released.approvers) + " of " +
                   std::to_string(trust.releaseApprovers) + " approvers");
  }
  const base::Result<std::string> manifestBytes = ManifestBytes(release.manifest);
  if (!manifestBytes) return waiting("its version's manifest cannot be checked");
  const Tally signers = TallySignatures(trust, release.manifestSignatures, *manifestBytes);
  if (static_cast<int>(signers.keys.size()) < trust.manifestKeys ||
      signers.approvers < trust.manifestApprovers) {
    return waiting("version " + std::to_string(release.manifest.version) + " signed by " +
                   std::to_string(signers.keys.size()) + " of " +
                   std::to_string(trust.manifestKeys) + " keys, " +
                   std::to_string(signers.approvers) + " of " +
                   std::to_string(trust.manifestApprovers) + " approvers");
  }
  return std::nullopt;
}

std::variant<AcceptedRelease, Refusal> CheckRelease(const Trust& trust,
                                                    const SignedRelease& release,
                                                    const std::string& project,
                                                    const ImageFacts& image,
                                                    const std::optional<TakenRelease>& accepted,
                                                    const ReleaseContext& context) {
  const base::Result<std::string> statementBytes = StatementToCheck(release);
  if (!statementBytes) return Refusal{Check::statementSigned, statementBytes.error().text};
  if (auto refused = StatementRefusal(trust, release, *statementBytes)) return *refused;
  const base::Result<std::string> manifestBytes = ManifestBytes(release.manifest);
  if (!manifestBytes) {
    return Refusal{Check::manifestSigned,
                   "the version's manifest cannot be checked: its " + manifestBytes.error().text};
  }
  if (auto refused = ManifestRefusal(trust, release, *manifestBytes)) return *refused;
  if (auto refused = VersionRefusal(release, project, Sha256Hex(*manifestBytes))) return *refused;
  if (auto refused = LineRefusal(trust, release.statement)) return *refused;
  if (auto refused = ImageRefusal(release.manifest, image)) return *refused;
  if (auto refused = FloorRefusal(trust, release.statement)) return *refused;
  const std::string statementSha256 = Sha256Hex(*statementBytes);
  AcceptedRelease taken{{release.statement.sequence, statementSha256,
                         accepted ? accepted->renewalIssued : std::nullopt},
                        std::nullopt};
  if (auto refused = SequenceRefusal(taken.taken, accepted)) return *refused;
  if (!trust.releaseExpiry) return taken;
  if (context.renewal) {
    if (auto refused = ClockRefusal(*context.renewal, accepted, context.now)) return *refused;
  }
  const auto fresh = Freshness(trust, release, statementSha256, context);
  if (const auto* refused = std::get_if<Refusal>(&fresh)) return *refused;
  taken.freshUntil = std::get<base::SystemTime>(fresh);
  const std::string& issued = context.renewal->renewal.issued;
  // The newest issue time taken; the texts' order is the times'.
  if (!taken.taken.renewalIssued || *taken.taken.renewalIssued < issued) {
    taken.taken.renewalIssued = issued;
  }
  return taken;
}

}  // namespace signing
