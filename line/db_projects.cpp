// `db project ...`: the line's firmware in one place. The database numbers
// the versions, takes each image's digest, refuses an approval by the
// person who added the version, and keeps every version, approval and
// release as it was written; the commands add to it and show it.
#include <filesystem>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/utf8_path.h"
#include "commands/image_identity.h"
#include "commands/keys.h"
#include "commands/port_run.h"
#include "line/db_access.h"
#include "line/db_commands.h"
#include "line/release_watch.h"
#include "line/rows.h"
#include "line/schema.h"
#include "line/signed_release.h"
#include "link/arm_usb.h"
#include "link/frames.h"
#include "link/parameters.h"
#include "signing/base64.h"
#include "signing/crypto.h"

namespace line {
namespace {

// A statement the server refused: a rule of the database (the usage's
// fault), a right the login role lacks (which group it needs), or else.
commands::CommandResult Refusal(const pg::Result& result, const std::string& subject,
                                const char* group) {
  if (result.Violation())
    return commands::Refused(commands::kExitUsageError, subject, result.Message());
  if (result.Denied()) {
    return commands::Refused(commands::kExitLineRefused, subject, RefusalProblem(result, group));
  }
  return Failed(result);
}

// The bytes as bytea's hexadecimal input ("\x..."), so they travel as text
// like every other parameter.
std::string ByteaText(const std::string& bytes) {
  std::string text = "\\x";
  text.reserve(text.size() + 2 * bytes.size());
  for (const char c : bytes) text += devlink::HexField(static_cast<unsigned char>(c), 2);
  return text;
}

// A signature of `bytes` by the key, checked before it is sent: a key that
// libgcrypt cannot use signs nothing.
std::optional<signing::Signature> SignedBy(const signing::SecretKey& key,
                                           const std::string& bytes) {
  signing::Signature made{key.PublicKey(), key.Sign(bytes)};
  if (!signing::Verify(made.publicKey, bytes, made.signature)) return std::nullopt;
  return made;
}

// Stores the signature of the version's manifest in `role`.
pg::Result StoreSignature(pg::Transaction& work, const signing::Manifest& manifest,
                          const std::string& role, const signing::KeyFile& key,
                          const signing::Signature& signature) {
  return work.Exec(
      "INSERT INTO manifest_signature (project, version, role, key_name, public_key, signature) "
      "VALUES ($1, $2, $3, $4, $5, $6)",
      {manifest.project, std::to_string(manifest.version), role, key.name,
       signing::Base64(signature.publicKey), signing::Base64(signature.signature)});
}

// The stored manifest of a version with every stored signature checked
// over it: what an approver signs and a release names. The refusal, or
// nothing.
std::optional<commands::CommandResult> ManifestProblem(const base::Result<StoredManifest>& stored,
                                                       const std::string& name) {
  if (!stored) return LineRefused(name, stored.error());
  const base::Result<std::string> bytes = signing::ManifestBytes(stored->manifest);
  if (!bytes)
    return commands::Refused(commands::kExitUsageError, name,
                             "cannot be signed: its " + bytes.error().text);
  for (const StoredSignature& signature : stored->signatures) {
    const std::string& key = signature.signature.publicKey;
    // Named before it is checked: some keys no private key gives aborted
    // libgcrypt, and "does not verify" would blame the version.
    if (const base::Status usable = signing::CheckPublicKey(key); !usable) {
      return commands::Refused(commands::kExitImageMismatch, name,
                               "the " + signature.role + "'s signature (" + signature.keyName +
                                   ") is by a stored key that is none (" + signing::KeyPrint(key) +
                                   "): " + usable.error().text + "; nothing was signed");
    }
    if (!signing::Verify(key, *bytes, signature.signature.signature)) {
      return commands::Refused(
          commands::kExitImageMismatch, name,
          "the " + signature.role + "'s signature (" + signature.keyName +
              ") does not verify over the version as stored: it was changed after "
              "it was signed; nothing was signed");
    }
  }
  return std::nullopt;
}

}  // namespace

commands::CommandResult DbProjectAdd(const std::string& conninfo, const NewVersion& version) {
  const auto outside = [&](std::uintmax_t size) {
    return commands::Refused(commands::kExitUsageError, version.image,
                             std::to_string(size) + " bytes; an image holds 1 to " +
                                 std::to_string(devlink::kImageSize) +
                                 " (the adapter's image area)");
  };
  // Not read whole when it cannot be an image: a wrong path to a large
  // file costs no memory.
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(version.key));
  if (!key.file) return key.refusal;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(version.image, error);
  if (!error && size > devlink::kImageSize) return outside(size);
  std::string bytes;
  const std::optional<commands::ImageIdentity> identity = commands::ReadImage(version.image, bytes);
  if (!identity)
    return commands::Refused(commands::kExitImageMissing, version.image, "cannot be read");
  if (identity->size == 0 || identity->size > devlink::kImageSize) return outside(identity->size);
  const std::uint32_t protection =
      static_cast<std::uint32_t>(devlink::ParseNumberText(version.protection, 32).value());
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const pg::Result pool = db.Exec("SELECT FROM mac_pool WHERE name = $1", {version.macPool});
    if (!pool.Ok()) return Failed(pool);
    if (pool.Rows() == 0) {
      return commands::Refused(commands::kExitUsageError, "MAC pool " + version.macPool,
                               "no such pool (db pool list)");
    }
    // One transaction: a version whose stored digest is not the file's is
    // never left behind.
    pg::Transaction adding(db);
    if (!adding.Begun().Ok()) return Failed(adding.Begun());
    const pg::Result project = adding.Exec(
        "INSERT INTO project (name) VALUES ($1) ON CONFLICT DO NOTHING", {version.project});
    if (!project.Ok()) return Refusal(project, "project " + version.project, kEngineerRole);
    const pg::Result added = adding.Exec(
        "INSERT INTO project_version (project, image, protection, mac_pool, note) VALUES ($1, "
        "$2::bytea, $3, $4, $5) RETURNING version, image_sha256",
        {version.project, ByteaText(bytes), std::to_string(protection), version.macPool,
         version.note});
    if (!added.Ok()) return Refusal(added, "project " + version.project, kEngineerRole);
    const std::optional<int> number = added.Integer<int>(0, "version");
    if (!number) return BadValue("the number of the version added");
    const std::string name = station::VersionName(version.project, *number);
    const std::string stored = added.Text(0, "image_sha256");
    if (stored != identity->sha256) {
      return commands::Refused(commands::kExitImageMismatch, name,
                               "the database took SHA-256 " + stored + " for an image of SHA-256 " +
                                   identity->sha256 + "; nothing was added");
    }
    // The author signs what the version is, as the file says it.
    const signing::Manifest manifest{version.project,  *number,    identity->size,
                                     identity->sha256, protection, version.macPool};
    const base::Result<std::string> manifestBytes = signing::ManifestBytes(manifest);
    if (!manifestBytes) {
      return commands::Refused(commands::kExitUsageError, name,
                               "cannot be signed: its " + manifestBytes.error().text);
    }
    const std::optional<signing::Signature> signature = SignedBy(key.file->key, *manifestBytes);
    if (!signature)
      return commands::Refused(commands::kExitInternalError, name, "libgcrypt signed nothing");
    const pg::Result signedNow = StoreSignature(adding, manifest, "author", *key.file, *signature);
    if (!signedNow.Ok()) return Refusal(signedNow, name, kEngineerRole);
    const pg::Result committed = adding.Commit();
    if (!committed.Ok()) return Failed(committed);
    commands::CommandResult result;
    result.lines.push_back(name + ": SHA-256 " + identity->sha256 + ", " +
                           std::to_string(identity->size) + " bytes, protection " +
                           devlink::ProtectionText(protection) + ", MAC pool " + version.macPool);
    result.lines.push_back("  signed as its author by " + key.file->name + " (" +
                           signing::KeyPrint(key.file->key.PublicKey()) + ")");
    result.lines.push_back("Another person approves it: db project approve " + version.project +
                           " " + std::to_string(*number));
    result.json["project"] = version.project;
    result.json["version"] = *number;
    result.json["imageSha256"] = identity->sha256;
    result.json["imageSize"] = identity->size;
    result.json["signedBy"] = key.file->name;
    return result;
  });
}

commands::CommandResult DbProjectApprove(const std::string& conninfo, const std::string& project,
                                         int version, const std::string& keyFile) {
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(keyFile));
  if (!key.file) return key.refusal;
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const std::string name = station::VersionName(project, version),
                      number = std::to_string(version);
    // One transaction: an approval is never stored without its signature.
    pg::Transaction approving(db);
    if (!approving.Begun().Ok()) return Failed(approving.Begun());
    const pg::Result state = approving.Exec(
        "SELECT a.approved_by, utc_text(a.approved_at) FROM project_version v LEFT JOIN "
        "version_approval a USING (project, version) WHERE v.project = $1 AND v.version = $2",
        {project, number});
    if (!state.Ok()) return Failed(state);
    if (state.Rows() == 0) {
      return commands::Refused(commands::kExitUsageError, name,
                               "no such version (db project show)");
    }
    if (!state.IsNull(0, 0)) {
      return commands::Refused(
          commands::kExitUsageError, name,
          "already approved by " + state.Text(0, 0) + " at " + state.Text(0, 1));
    }
    // The database sets who and when, and refuses the person who added it.
    const pg::Result approved =
        approving.Exec(("INSERT INTO version_approval (project, version) VALUES ($1, $2) "
                        "RETURNING approved_by, utc_text(approved_at)"),
                       {project, number});
    if (!approved.Ok()) return Refusal(approved, name, kApproverRole);
    const base::Result<StoredManifest> stored = LoadManifest(db, project, version);
    if (const auto problem = ManifestProblem(stored, name)) return *problem;
    const std::string& publicKey = key.file->key.PublicKey();
    for (const StoredSignature& signature : stored->signatures) {
      if (signature.signature.publicKey == publicKey) {
        return commands::Refused(commands::kExitUsageError, name,
                                 "already signed with this key (" + key.file->name + ", as its " +
                                     signature.role +
                                     "): an approver signs with a key of their own");
      }
    }
    const std::optional<signing::Signature> signature =
        SignedBy(key.file->key, *signing::ManifestBytes(stored->manifest));
    if (!signature)
      return commands::Refused(commands::kExitInternalError, name, "libgcrypt signed nothing");
    const pg::Result signedNow =
        StoreSignature(approving, stored->manifest, "approver", *key.file, *signature);
    if (!signedNow.Ok()) return Refusal(signedNow, name, kApproverRole);
    const pg::Result committed = approving.Commit();
    if (!committed.Ok()) return Failed(committed);
    commands::CommandResult result;
    result.lines.push_back(name + ": approved by " + approved.Text(0, 0) + " at " +
                           approved.Text(0, 1) + "; release it: db project release " + project +
                           " " + number + " --why TEXT");
    result.lines.push_back("  signed as its approver by " + key.file->name + " (" +
                           signing::KeyPrint(publicKey) + ")");
    result.json["project"] = project;
    result.json["version"] = version;
    result.json["approvedBy"] = approved.Text(0, 0);
    result.json["approvedAt"] = approved.Text(0, 1);
    result.json["signedBy"] = key.file->name;
    return result;
  });
}

commands::CommandResult DbProjectRelease(const std::string& conninfo, const std::string& project,
                                         int version, const std::string& why,
                                         const std::string& keyFile) {
  const std::string name = station::VersionName(project, version), number = std::to_string(version);
  if (why.find_first_not_of(" \t") == std::string::npos) {
    return commands::Refused(commands::kExitUsageError, "--why",
                             "says why the line changes firmware: not empty");
  }
  const base::Status stated = signing::CheckStatedText("--why", why);
  if (!stated)
    return commands::Refused(commands::kExitUsageError, "--why",
                             stated.error().text + " (one line)");
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(keyFile));
  if (!key.file) return key.refusal;
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    pg::Transaction releasing(db);
    if (!releasing.Begun().Ok()) return Failed(releasing.Begun());
    // The project's next release number and the time, both the database's
    // (its trigger refuses any other), read under the lock that numbers
    // the releases, taken first so the reading sees the last one.
    const pg::Result locked =
        releasing.Exec("SELECT pg_advisory_xact_lock($1, hashtext('release ' || $2))",
                       {std::to_string(kLineLockKey), project});
    if (!locked.Ok()) return Failed(locked);
    const pg::Result state = releasing.Exec(
        "SELECT EXISTS (SELECT FROM version_approval a WHERE a.project = $1 AND a.version = $2), "
        "current_version($1), (SELECT coalesce(max(sequence), 0) + 1 FROM release_event WHERE "
        "project = $1), utc_text(now()) FROM project_version v WHERE v.project = $1 AND "
        "v.version = $2",
        {project, number});
    if (!state.Ok()) return Failed(state);
    if (state.Rows() == 0) {
      return commands::Refused(commands::kExitUsageError, name,
                               "no such version (db project show)");
    }
    if (state.Text(0, 0) != "t") {
      return commands::Refused(
          commands::kExitUsageError, name,
          "not approved: another person approves it first (db project approve)");
    }
    const std::string before = Field(state, 0, 1);
    if (before == number)
      return commands::Refused(commands::kExitUsageError, name, "already the current version");
    const std::optional<long long> sequence = state.Integer(0, 2);
    if (!sequence) return BadValue("the project's next release number");
    const base::Result<StoredManifest> stored = LoadManifest(db, project, version);
    if (const auto problem = ManifestProblem(stored, name)) return *problem;
    const signing::ReleaseStatement statement{
        project,   version, signing::Sha256Hex(*signing::ManifestBytes(stored->manifest)),
        *sequence, why,     state.Text(0, 3), ""};
    const base::Result<std::string> bytes = signing::StatementBytes(statement);
    if (!bytes) {
      return commands::Refused(commands::kExitUsageError, name,
                               "cannot be released: its " + bytes.error().text);
    }
    const std::optional<signing::Signature> signature = SignedBy(key.file->key, *bytes);
    if (!signature)
      return commands::Refused(commands::kExitInternalError, name, "libgcrypt signed nothing");
    const pg::Result released = releasing.Exec(
        ("INSERT INTO release_event (project, version, why, sequence, statement, key_name, "
         "public_key, signature) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING released_by, "
         "utc_text(released_at)"),
        {project, number, why, std::to_string(*sequence), *bytes, key.file->name,
         signing::Base64(signature->publicKey), signing::Base64(signature->signature)});
    if (!released.Ok()) return Refusal(released, name, kApproverRole);
    const pg::Result committed = releasing.Commit();
    if (!committed.Ok()) return Failed(committed);
    commands::CommandResult result;
    result.lines.push_back(name + ": released by " + released.Text(0, 0) + " at " +
                           released.Text(0, 1) +
                           (before.empty() ? std::string() : " (was version " + before + ")") +
                           "; stations take it for their next adapter");
    result.lines.push_back("  release " + std::to_string(*sequence) + ", signed by " +
                           key.file->name + " (" + signing::KeyPrint(signature->publicKey) + ")");
    result.json["project"] = project;
    result.json["version"] = version;
    result.json["previous"] = ValueJson(Decimal::Of(before));
    result.json["releasedBy"] = released.Text(0, 0);
    result.json["releasedAt"] = released.Text(0, 1);
    result.json["sequence"] = *sequence;
    result.json["signedBy"] = key.file->name;
    return result;
  });
}

namespace {

constexpr char kProjectSummaries[] = R"sql(
SELECT p.name, current_version(p.name) AS current,
       (SELECT count(*) FROM project_version v WHERE v.project = p.name) AS versions,
       (SELECT count(DISTINCT version) FROM version_approval a WHERE a.project = p.name)
         AS approved
FROM project p ORDER BY p.name)sql";

struct ProjectSummary {
  std::string name, current;  // current: empty when nothing is released
  long long versions = 0, approved = 0;
};
const std::vector<Column<ProjectSummary>> kProjectSummaryColumns{
    {"name", &ProjectSummary::name},
    {"current", &ProjectSummary::current},
    {"versions", &ProjectSummary::versions},
    {"approved", &ProjectSummary::approved}};

std::string CurrentText(const std::string& current) {
  return current.empty() ? "nothing released" : "current version " + current;
}

std::vector<std::string> ProjectListLines(const std::vector<ProjectSummary>& projects) {
  std::vector<std::string> lines;
  for (const ProjectSummary& project : projects) {
    lines.push_back(base::PaddedTo(project.name, 16) + "  " + CurrentText(project.current) + ", " +
                    std::to_string(project.versions) + " version(s), " +
                    std::to_string(project.approved) + " approved");
  }
  if (projects.empty()) {
    lines.push_back(
        "no projects yet: db project add NAME --image FILE --protection WORD --mac-pool POOL");
  }
  return lines;
}

base::Json ProjectListJson(const std::vector<ProjectSummary>& projects) {
  base::Json list = base::Json::array();
  for (const ProjectSummary& project : projects) {
    list.push_back({{"project", project.name},
                    {"current", ValueJson(Decimal::Of(project.current))},
                    {"versions", project.versions},
                    {"approved", project.approved}});
  }
  return list;
}

// A project's versions, its release history and the versions'
// signatures, each a statement of its own in one snapshot.
constexpr char kShownVersions[] = R"sql(
SELECT v.version, v.image_sha256, v.image_size, v.protection, v.mac_pool, v.note, v.added_by,
       utc_text(v.added_at) AS added_at,
       a.approved_by,
       utc_text(a.approved_at) AS approved_at,
       current_version($1) AS current
FROM project_version v LEFT JOIN version_approval a USING (project, version)
WHERE v.project = $1 ORDER BY v.version)sql";
constexpr char kShownHistory[] = R"sql(
SELECT utc_text(released_at) AS released_at,
       released_by, version, why, sequence, key_name, public_key
FROM release_event WHERE project = $1 ORDER BY id)sql";
constexpr char kShownSignatures[] = R"sql(
SELECT version, role, key_name, public_key, signed_by
FROM manifest_signature WHERE project = $1 ORDER BY version, role = 'approver')sql";

struct ShownVersion {
  int version = 0;
  long long imageSize = 0;
  std::uint32_t protection = 0;
  std::string imageSha256, macPool, note, addedBy, addedAt, approvedBy, approvedAt;
  std::string current;  // the project's current version; empty: nothing released
};
const std::vector<Column<ShownVersion>> kShownVersionColumns{
    {"version", &ShownVersion::version},        {"image_sha256", &ShownVersion::imageSha256},
    {"image_size", &ShownVersion::imageSize},   {"protection", &ShownVersion::protection},
    {"mac_pool", &ShownVersion::macPool},       {"note", &ShownVersion::note},
    {"added_by", &ShownVersion::addedBy},       {"added_at", &ShownVersion::addedAt},
    {"approved_by", &ShownVersion::approvedBy}, {"approved_at", &ShownVersion::approvedAt},
    {"current", &ShownVersion::current}};

struct ShownRelease {
  std::string releasedAt, releasedBy;
  int version = 0;
  std::string why;
  std::optional<std::string> sequence;  // none: an unsigned release of before
  std::string keyName, publicKey;
};
const std::vector<Column<ShownRelease>> kShownReleaseColumns{
    {"released_at", &ShownRelease::releasedAt}, {"released_by", &ShownRelease::releasedBy},
    {"version", &ShownRelease::version},        {"why", &ShownRelease::why},
    {"sequence", &ShownRelease::sequence},      {"key_name", &ShownRelease::keyName},
    {"public_key", &ShownRelease::publicKey}};

struct ShownSignature {
  std::string version, role, keyName, publicKey, signedBy;
};
const std::vector<Column<ShownSignature>> kShownSignatureColumns{
    {"version", &ShownSignature::version},
    {"role", &ShownSignature::role},
    {"key_name", &ShownSignature::keyName},
    {"public_key", &ShownSignature::publicKey},
    {"signed_by", &ShownSignature::signedBy}};

struct ShownProject {
  std::string project;
  std::vector<ShownVersion> versions;  // none: no such project
  std::vector<ShownRelease> history;
  std::vector<ShownSignature> signatures;
};

// The versions and the history from one snapshot: a release made in
// between is in both or in neither.
base::Result<ShownProject> ReadShownProject(pg::Connection& db, const std::string& project) {
  const auto read = InOneSnapshot(
      db, {{kShownVersions, {project}}, {kShownHistory, {project}}, {kShownSignatures, {project}}});
  if (!read) return read.error();
  const pg::Result& versionRows = (*read)[0];
  const pg::Result& historyRows = (*read)[1];
  const pg::Result& signatureRows = (*read)[2];
  auto versions = ReadRows<ShownVersion>(
      versionRows, kShownVersionColumns,
      [&](const ShownVersion&) { return "a version of project " + project; });
  if (!versions) return versions.error();
  auto history = ReadRows<ShownRelease>(
      historyRows, kShownReleaseColumns,
      [&](const ShownRelease&) { return "a release of project " + project; });
  if (!history) return history.error();
  auto signatures = ReadRows<ShownSignature>(signatureRows, kShownSignatureColumns);
  if (!signatures) return signatures.error();
  return ShownProject{project, std::move(*versions), std::move(*history), std::move(*signatures)};
}

// "NAME (ed25519 AbCd...)": the key's name as stored, its print as
// signed, and what is wrong with a stored key that is none.
std::string Signer(const std::string& keyName, const std::string& publicKey) {
  const std::optional<std::string> key = signing::FromBase64(publicKey);
  if (!key) return keyName + " (no key)";
  const base::Status usable = signing::CheckPublicKey(*key);
  return keyName + " (" + signing::KeyPrint(*key) +
         (usable ? "" : ", which is no key: " + usable.error().text) + ")";
}

std::vector<std::string> ShownProjectLines(const ShownProject& shown) {
  const std::string& current = shown.versions.front().current;
  std::vector<std::string> lines{"project " + shown.project + ": " + CurrentText(current)};
  for (const ShownVersion& version : shown.versions) {
    const std::string number = std::to_string(version.version);
    lines.push_back("  version " + number + (number == current ? " (current)" : "") + ": SHA-256 " +
                    version.imageSha256 + ", " + std::to_string(version.imageSize) +
                    " bytes, protection " + devlink::ProtectionText(version.protection) +
                    ", MAC pool " + version.macPool);
    lines.push_back("    added by " + version.addedBy + " at " + version.addedAt + ", " +
                    (version.approvedBy.empty()
                         ? "not approved"
                         : "approved by " + version.approvedBy + " at " + version.approvedAt) +
                    (version.note.empty() ? "" : "; " + version.note));
    std::string signers;
    for (const ShownSignature& signature : shown.signatures) {
      if (signature.version != number) continue;
      signers += (signers.empty() ? "" : ", ") + signature.role + " " +
                 Signer(signature.keyName, signature.publicKey);
    }
    lines.push_back("    signed by " + (signers.empty() ? "nobody" : signers));
  }
  if (!shown.history.empty()) lines.push_back("  history:");
  for (const ShownRelease& release : shown.history) {
    lines.push_back("    " + release.releasedAt + "  " + release.releasedBy + " released version " +
                    std::to_string(release.version) + ": " + release.why);
    lines.push_back(release.sequence ? "      release " + *release.sequence + ", signed by " +
                                           Signer(release.keyName, release.publicKey)
                                     : "      not signed: no station uses it");
  }
  return lines;
}

base::Json ShownProjectJson(const ShownProject& shown) {
  base::Json versions = base::Json::array(), history = base::Json::array();
  for (const ShownVersion& version : shown.versions) {
    base::Json signatures = base::Json::array();
    for (const ShownSignature& signature : shown.signatures) {
      if (signature.version != std::to_string(version.version)) continue;
      signatures.push_back({{"role", signature.role},
                            {"key", Signer(signature.keyName, signature.publicKey)},
                            {"login", signature.signedBy}});
    }
    base::Json entry = {{"version", version.version},
                        {"imageSha256", version.imageSha256},
                        {"imageSize", version.imageSize},
                        {"protection", devlink::ProtectionText(version.protection)},
                        {"macPool", version.macPool},
                        {"note", version.note},
                        {"addedBy", version.addedBy},
                        {"addedAt", version.addedAt}};
    entry["signatures"] = signatures;
    if (!version.approvedBy.empty()) {
      entry["approvedBy"] = version.approvedBy;
      entry["approvedAt"] = version.approvedAt;
    }
    versions.push_back(entry);
  }
  for (const ShownRelease& release : shown.history) {
    base::Json entry = {{"releasedAt", release.releasedAt},
                        {"releasedBy", release.releasedBy},
                        {"version", release.version},
                        {"why", release.why}};
    if (release.sequence) {
      entry["sequence"] = ValueJson(Decimal::Of(*release.sequence));
      entry["signedBy"] = Signer(release.keyName, release.publicKey);
    }
    history.push_back(entry);
  }
  return {{"project", shown.project},
          {"current", ValueJson(Decimal::Of(shown.versions.front().current))},
          {"versions", versions},
          {"history", history}};
}

}  // namespace

commands::CommandResult DbProjectList(const std::string& conninfo) {
  return OnDatabase(conninfo, [](pg::Connection& db) {
    const pg::Result rows = db.Exec(kProjectSummaries);
    if (!rows.Ok()) return Failed(rows);
    const auto projects = ReadRows<ProjectSummary>(
        rows, kProjectSummaryColumns,
        [](const ProjectSummary& read) { return "the versions of project " + read.name; });
    if (!projects) return Failed(projects.error());
    commands::CommandResult result;
    result.lines = ProjectListLines(*projects);
    result.json["projects"] = ProjectListJson(*projects);
    return result;
  });
}

commands::CommandResult DbProjectShow(const std::string& conninfo, const std::string& project) {
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const auto shown = ReadShownProject(db, project);
    if (!shown) return Failed(shown.error());
    if (shown->versions.empty()) {
      return commands::Refused(commands::kExitUsageError, "project " + project,
                               "no such project (db project list)");
    }
    commands::CommandResult result;
    result.lines = ShownProjectLines(*shown);
    result.json = ShownProjectJson(*shown);
    return result;
  });
}

}  // namespace line
