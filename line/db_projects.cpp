// `db project ...`: the line's firmware in one place. The database numbers
// the versions, takes each image's digest, refuses an approval by the
// person who added the version, and keeps every version, approval and
// release as it was written; the commands add to it and show it.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/text.h"
#include "base/utc_time.h"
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
#include "signing/key_file.h"
#include "signing/statements.h"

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
  // The text starts as two characters, a backslash and an x, and gains two hex digits per byte:
  // the bytes 0x01 0x23 become \x0123.
  std::string text = "\\x";
  // The final length is known, 2 + 2 * size characters, so a large image is converted without
  // growing the string again and again.
  text.reserve(text.size() + 2 * bytes.size());
  // A plain char may be signed. Without the cast a byte such as 0xFF would widen to a negative
  // number and no longer fit two digits.
  for (const char c : bytes) text += devlink::HexField(static_cast<unsigned char>(c), 2);
  return text;
}

// A signature of `bytes` by the key, checked before it is sent: a key that
// libgcrypt cannot use signs nothing.
std::optional<signing::Signature> SignedBy(const signing::SecretKey& key,
                                           const std::string& bytes) {
  // The public key is derived from the same secret key that signs, so the check below tests the
  // pair that is going to be stored.
  signing::Signature made{key.PublicKey(), key.Sign(bytes)};
  // Callers take the missing value as an internal error and leave before Commit, so neither the
  // version, the approval nor the release it belonged to is stored.
  if (!signing::Verify(made.publicKey, bytes, made.signature)) return std::nullopt;
  return made;
}

// Stores the signature of the version's manifest in `role`.
pg::Result StoreSignature(pg::Transaction& work, const signing::Manifest& manifest,
                          const std::string& role, const signing::KeyFile& key,
                          const signing::Signature& signature) {
  // Runs in the caller's transaction, so the signature and the row it belongs to are stored
  // together or not at all. The key and the signature are bytes and go as Base64 text; key_name is
  // only a label beside them.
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

// `bytes`, the canonical text of what is signed, as it is shown: one
// indented line each.
std::vector<std::string> ShownBytes(const std::string& bytes) {
  std::vector<std::string> lines;
  for (const std::string_view line : base::Words(bytes, "\n")) lines.push_back("  " + std::string(line));
  return lines;
}

// Shows `shown` (what is signed, and by whom before) on standard error,
// then asks at a terminal unless `yes`; the refusal, or none when it may
// be signed. Without a terminal nobody could answer: refused unless `yes`.
std::optional<commands::CommandResult> Unconfirmed(const std::string& subject,
                                                   const std::vector<std::string>& shown,
                                                   bool yes) {
  for (const std::string& line : shown) base::PrintErrorLine(base::ShownText(line));
  if (yes) return std::nullopt;
  if (!base::InputIsTerminal()) {
    return commands::Refused(commands::kExitUsageError, subject,
                             "no terminal to ask whether to sign what is shown above: give --yes "
                             "to sign it; nothing was signed");
  }
  base::WriteError("Sign it? [y/N] ");
  std::string answer;
  if (std::getline(std::cin, answer) && (answer == "y" || answer == "Y" || answer == "yes")) {
    return std::nullopt;
  }
  return commands::Refused(commands::kExitCancelled, subject, "not signed: the answer was no");
}

// What an approver of the version signs, as shown: the manifest's bytes,
// who added it with which key, who approved it before.
std::vector<std::string> ManifestShown(const StoredManifest& stored, const std::string& bytes,
                                       const std::string& approvals) {
  std::vector<std::string> lines{"The version's manifest, to sign as its approver:"};
  for (std::string& line : ShownBytes(bytes)) lines.push_back(std::move(line));
  for (const StoredSignature& signature : stored.signatures) {
    lines.push_back((signature.role == "author" ? "added by " : "approved by ") +
                    signature.signedBy + " at " + signature.signedAt + ", signed with " +
                    signature.keyName + " (" + signing::KeyPrint(signature.signature.publicKey) +
                    ")");
  }
  if (!approvals.empty()) lines.push_back("approvals: " + approvals);
  return lines;
}

// A release statement, as shown before it is signed.
std::vector<std::string> StatementShown(const std::string& bytes, const std::string& signers) {
  std::vector<std::string> lines{"The release statement, to sign as an approver:"};
  for (std::string& line : ShownBytes(bytes)) lines.push_back(std::move(line));
  if (!signers.empty()) lines.push_back("signed before by " + signers);
  return lines;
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
                                         int version, const Approver& approver) {
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(approver.key));
  if (!key.file) return key.refusal;
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const std::string name = station::VersionName(project, version),
                      number = std::to_string(version);
    const pg::Result state = db.Exec(
        "SELECT (SELECT string_agg(a.approved_by || ' at ' || utc_text(a.approved_at), ', ' "
        "ORDER BY a.approved_at) FROM version_approval a WHERE a.project = $1 AND a.version = "
        "$2), EXISTS (SELECT FROM version_approval a WHERE a.project = $1 AND a.version = $2 AND "
        "a.approved_by = session_user), session_user FROM project_version v WHERE v.project = $1 "
        "AND v.version = $2",
        {project, number});
    if (!state.Ok()) return Failed(state);
    if (state.Rows() == 0) {
      return commands::Refused(commands::kExitUsageError, name,
                               "no such version (db project show)");
    }
    if (state.Text(0, 1) == "t") {
      return commands::Refused(commands::kExitUsageError, name,
                               "already approved by " + state.Text(0, 2) +
                                   ": each approver approves a version once (" + state.Text(0, 0) +
                                   ")");
    }
    // One transaction: an approval is never stored without its signature.
    // The database sets who and when, and refuses the person who added
    // it; the approver is asked once it took the approval.
    pg::Transaction approving(db);
    if (!approving.Begun().Ok()) return Failed(approving.Begun());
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
                                     signature.role + " by " + signature.signedBy +
                                     "): an approver signs with a key of their own");
      }
    }
    // What is signed is what was shown: the bytes of the stored version.
    const std::string bytes = *signing::ManifestBytes(stored->manifest);
    if (const auto refused =
            Unconfirmed(name, ManifestShown(*stored, bytes, Field(state, 0, 0)), approver.yes)) {
      return *refused;
    }
    const std::optional<signing::Signature> signature = SignedBy(key.file->key, bytes);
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
                                         const Approver& approver) {
  const std::string name = station::VersionName(project, version), number = std::to_string(version);
  if (why.find_first_not_of(" \t") == std::string::npos) {
    return commands::Refused(commands::kExitUsageError, "--why",
                             "says why the line changes firmware: not empty");
  }
  const base::Status stated = signing::CheckStatedText("--why", why);
  if (!stated)
    return commands::Refused(commands::kExitUsageError, "--why",
                             stated.error().text + " (one line)");
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(approver.key));
  if (!key.file) return key.refusal;
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    pg::Transaction releasing(db);
    if (!releasing.Begun().Ok()) return Failed(releasing.Begun());
    // The project's next release number and the time, both the database's
    // (its trigger refuses any other), read under the lock that numbers
    // the releases, taken first so the reading sees the last one. The
    // statement states the transaction's time, so the approver is asked
    // inside it.
    const pg::Result locked =
        releasing.Exec("SELECT pg_advisory_xact_lock($1, hashtext('release ' || $2))",
                       {std::to_string(kLineLockKey), project});
    if (!locked.Ok()) return Failed(locked);
    const pg::Result state = releasing.Exec(
        "SELECT EXISTS (SELECT FROM version_approval a WHERE a.project = $1 AND a.version = $2), "
        "current_version($1), (SELECT coalesce(max(sequence), 0) + 1 FROM release_event WHERE "
        "project = $1), utc_text(now()), (SELECT name FROM line_name) FROM project_version v "
        "WHERE v.project = $1 AND v.version = $2",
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
        project,         version, signing::Sha256Hex(*signing::ManifestBytes(stored->manifest)),
        *sequence,       why,     state.Text(0, 3),
        state.Text(0, 4)};
    const base::Result<std::string> bytes = signing::StatementBytes(statement);
    if (!bytes) {
      return commands::Refused(commands::kExitUsageError, name,
                               "cannot be released: its " + bytes.error().text);
    }
    if (const auto refused = Unconfirmed(name, StatementShown(*bytes, ""), approver.yes)) {
      return *refused;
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
    const std::string release = std::to_string(*sequence);
    commands::CommandResult result;
    result.lines.push_back(name + ": released by " + released.Text(0, 0) + " at " +
                           released.Text(0, 1) +
                           (before.empty() ? std::string() : " (was version " + before + ")") +
                           "; stations take it for their next adapter");
    result.lines.push_back("  release " + release + " of line " + statement.line + ", signed by " +
                           key.file->name + " (" + signing::KeyPrint(signature->publicKey) +
                           "); more approvers sign it: db project release " + project + " --sign " +
                           release);
    result.json["project"] = project;
    result.json["version"] = version;
    result.json["previous"] = ValueJson(Decimal::Of(before));
    result.json["releasedBy"] = released.Text(0, 0);
    result.json["releasedAt"] = released.Text(0, 1);
    result.json["sequence"] = *sequence;
    result.json["line"] = statement.line;
    result.json["signedBy"] = key.file->name;
    return result;
  });
}

commands::CommandResult DbProjectSignRelease(const std::string& conninfo,
                                             const std::string& project, long long sequence,
                                             const Approver& approver) {
  const std::string number = std::to_string(sequence),
                    name = "release " + number + " of " + project;
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(approver.key));
  if (!key.file) return key.refusal;
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const pg::Result row = db.Exec(
        "SELECT statement, released_by, key_name, public_key FROM release_event WHERE project = "
        "$1 AND sequence = $2",
        {project, number});
    if (!row.Ok()) return Failed(row);
    if (row.Rows() == 0) {
      return commands::Refused(commands::kExitUsageError, name,
                               "no such release (db project show)");
    }
    // The stored statement signed as it is, once it is one in canonical
    // form of this project and number, over the stored version's manifest.
    const std::string bytes = row.Text(0, "statement");
    const std::optional<signing::ReleaseStatement> statement = signing::ParseStatement(bytes);
    if (!statement || statement->project != project || statement->sequence != sequence) {
      return commands::Refused(commands::kExitImageMismatch, name,
                               "its stored statement is not one of this release in canonical "
                               "form; nothing was signed");
    }
    const std::string version = station::VersionName(project, statement->version);
    const base::Result<StoredManifest> stored = LoadManifest(db, project, statement->version);
    if (const auto problem = ManifestProblem(stored, version)) return *problem;
    if (signing::Sha256Hex(*signing::ManifestBytes(stored->manifest)) !=
        statement->manifestSha256) {
      return commands::Refused(commands::kExitImageMismatch, name,
                               "its statement names a manifest other than " + version +
                                   "'s as stored; nothing was signed");
    }
    const pg::Result others = db.Exec(
        "SELECT signed_by, key_name, public_key FROM release_signature WHERE project = $1 AND "
        "sequence = $2 ORDER BY signed_at",
        {project, number});
    if (!others.Ok()) return Failed(others);
    const std::string publicKey = signing::Base64(key.file->key.PublicKey());
    std::string signers = row.Text(0, "released_by") + " with " + row.Text(0, "key_name");
    bool again = row.Text(0, "public_key") == publicKey;
    for (int i = 0; i < others.Rows(); ++i) {
      signers += ", " + others.Text(i, "signed_by") + " with " + others.Text(i, "key_name");
      again = again || others.Text(i, "public_key") == publicKey;
    }
    if (again) {
      return commands::Refused(commands::kExitUsageError, name,
                               "already signed with this key (" + key.file->name + ")");
    }
    if (const auto refused = Unconfirmed(name, StatementShown(bytes, signers), approver.yes)) {
      return *refused;
    }
    const std::optional<signing::Signature> signature = SignedBy(key.file->key, bytes);
    if (!signature)
      return commands::Refused(commands::kExitInternalError, name, "libgcrypt signed nothing");
    // The database sets who and when, and refuses the release's own
    // signer and a login or key that signed it already.
    const pg::Result signedNow = db.Exec(
        "INSERT INTO release_signature (project, sequence, key_name, public_key, signature) "
        "VALUES ($1, $2, $3, $4, $5) RETURNING signed_by, utc_text(signed_at)",
        {project, number, key.file->name, publicKey, signing::Base64(signature->signature)});
    if (!signedNow.Ok()) return Refusal(signedNow, name, kApproverRole);
    commands::CommandResult result;
    result.lines.push_back(name + " (" + version + "): signed by " + signedNow.Text(0, 0) + " at " +
                           signedNow.Text(0, 1) + " with " + key.file->name + " (" +
                           signing::KeyPrint(signature->publicKey) + ")");
    result.json["project"] = project;
    result.json["sequence"] = sequence;
    result.json["version"] = statement->version;
    result.json["signedBy"] = key.file->name;
    result.json["login"] = signedNow.Text(0, 0);
    result.json["signedAt"] = signedNow.Text(0, 1);
    return result;
  });
}

namespace {

// What became of one project's renewal: its line, and the refusal when
// it was not renewed.
struct Renewed {
  std::string line;
  base::Json json;
  std::optional<commands::CommandResult> refused;
};

// The renewal of `project`'s newest release, issued now and valid for
// `valid`, in a transaction of its own: the renewals of the other
// projects do not wait for it or fail with it.
Renewed RenewProject(pg::Connection& db, const std::string& project, const signing::KeyFile& key,
                     std::chrono::seconds valid) {
  const std::string subject = "project " + project;
  const auto refused = [&](commands::CommandResult result) {
    return Renewed{subject + ": not renewed", {}, std::move(result)};
  };
  pg::Transaction renewing(db);
  if (!renewing.Begun().Ok()) return refused(Failed(renewing.Begun()));
  const pg::Result locked =
      renewing.Exec("SELECT pg_advisory_xact_lock($1, hashtext('renewal ' || $2))",
                    {std::to_string(kLineLockKey), project});
  if (!locked.Ok()) return refused(Failed(locked));
  const pg::Result state = renewing.Exec(
      "SELECT (SELECT name FROM line_name), utc_text(now()), (SELECT coalesce(max(sequence), 0) "
      "+ 1 FROM release_renewal WHERE project = $1), r.sequence, r.statement FROM release_event "
      "r WHERE r.project = $1 ORDER BY r.id DESC LIMIT 1",
      {project});
  if (!state.Ok()) return refused(Failed(state));
  if (state.Rows() == 0) return {subject + ": nothing released, nothing to renew", {}, {}};
  if (state.IsNull(0, 4)) {
    return refused(commands::Refused(commands::kExitUsageError, subject,
                                     "its newest release is not signed: an approver releases "
                                     "the version again (db project release)"));
  }
  const std::optional<long long> number = state.Integer(0, 2);
  const std::optional<base::SystemTime> issued = base::ParseUtcText(state.Text(0, 1));
  const std::optional<long long> release = state.Integer(0, 3);
  if (!number || !release || !issued) return refused(BadValue("the renewal's number or time"));
  const signing::Renewal renewal{state.Text(0, 0), project,          *release,
                                 signing::Sha256Hex(state.Text(0, 4)),
                                 *number,          state.Text(0, 1), base::UtcText(*issued + valid)};
  const base::Result<std::string> bytes = signing::RenewalBytes(renewal);
  if (!bytes) {
    return refused(commands::Refused(commands::kExitUsageError, subject,
                                     "cannot be renewed: its " + bytes.error().text));
  }
  const std::optional<signing::Signature> signature = SignedBy(key.key, *bytes);
  if (!signature) {
    return refused(
        commands::Refused(commands::kExitInternalError, subject, "libgcrypt signed nothing"));
  }
  const pg::Result stored = renewing.Exec(
      "INSERT INTO release_renewal (project, sequence, statement, key_name, public_key, "
      "signature) VALUES ($1, $2, $3, $4, $5, $6)",
      {project, std::to_string(*number), *bytes, key.name, signing::Base64(signature->publicKey),
       signing::Base64(signature->signature)});
  if (!stored.Ok()) return refused(Refusal(stored, subject, kTimestampRole));
  const pg::Result committed = renewing.Commit();
  if (!committed.Ok()) return refused(Failed(committed));
  return {subject + ": renewal " + std::to_string(*number) + " of release " +
              std::to_string(*release) + ", issued " + renewal.issued + ", expires " +
              renewal.expires,
          {{"project", project},
           {"renewal", *number},
           {"release", *release},
           {"issued", renewal.issued},
           {"expires", renewal.expires}},
          {}};
}

}  // namespace

commands::CommandResult DbProjectRenew(const std::string& conninfo, const std::string& keyFile,
                                       std::chrono::seconds valid) {
  const commands::SigningKey key = commands::ReadSigningKey(base::Utf8Path(keyFile));
  if (!key.file) return key.refusal;
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const pg::Result projects = db.Exec("SELECT name FROM project ORDER BY name");
    if (!projects.Ok()) return Failed(projects);
    commands::CommandResult result;
    base::Json renewals = base::Json::array();
    std::optional<commands::CommandResult> refused;
    for (int i = 0; i < projects.Rows(); ++i) {
      Renewed renewed = RenewProject(db, projects.Text(i, 0), *key.file, valid);
      result.lines.push_back(renewed.line);
      if (!renewed.json.is_null()) renewals.push_back(std::move(renewed.json));
      if (renewed.refused && !refused) refused = std::move(renewed.refused);
    }
    if (projects.Rows() == 0) result.lines.push_back("no projects yet: nothing to renew");
    result.lines.push_back("signed by " + key.file->name + " (" +
                           signing::KeyPrint(key.file->key.PublicKey()) + ")");
    result.json["renewals"] = std::move(renewals);
    result.json["signedBy"] = key.file->name;
    // The first project not renewed fails the run (a timer shows it),
    // after every other was renewed.
    if (refused) {
      refused->lines = std::move(result.lines);
      return *refused;
    }
    return result;
  });
}

}  // namespace line
