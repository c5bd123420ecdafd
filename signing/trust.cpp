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

// Takes the `words` of one line (`line` with its comment cut) into `read`.
base::Status TakeTrustLine(std::string_view line, const std::vector<std::string_view>& words,
                           TrustLines& read) {
  Trust& trust = read.trust;
  if ((words[0] == "author" || words[0] == "approver") && words.size() > 1) {
    const base::Result<PublicKey> key = ParsePublicLine(line.substr(words[1].data() - line.data()));
    if (!key) return key.error();
    for (const TrustedKey& known : trust.keys) {
      if (known.key.key == key->key) return BadTrust("the key of " + known.key.name + " again");
      if (known.key.name == key->name) return BadTrust("a second key named " + key->name);
    }
    trust.keys.push_back({*key, words[0] == "author" ? Role::author : Role::approver});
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
        "neither \"author KEY-LINE\", \"approver KEY-LINE\", \"threshold manifest KEYS "
        "APPROVERS\" nor \"threshold release APPROVERS\"");
  }
  return {};
}

// A threshold that no set of its keys can reach would refuse everything.
base::Status CheckReachable(const Trust& trust) {
  const auto approvers = static_cast<int>(
      std::count_if(trust.keys.begin(), trust.keys.end(),
                    [](const TrustedKey& key) { return key.role == Role::approver; }));
  if (static_cast<int>(trust.keys.size()) >= trust.manifestKeys &&
      approvers >= std::max(trust.manifestApprovers, trust.releaseApprovers)) {
    return {};
  }
  return BadTrust("trusts " + std::to_string(trust.keys.size()) + " key(s), " +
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

std::variant<TakenRelease, Refusal> CheckRelease(const Trust& trust, const SignedRelease& release,
                                                 const std::string& project,
                                                 const ImageFacts& image,
                                                 const std::optional<TakenRelease>& accepted) {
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
  if (auto refused = ImageRefusal(release.manifest, image)) return *refused;
  const TakenRelease offered{release.statement.sequence, Sha256Hex(*statementBytes)};
  if (auto refused = SequenceRefusal(offered, accepted)) return *refused;
  return offered;
}

}  // namespace signing
