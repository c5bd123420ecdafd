// `db project list` and `show`: the projects as the database holds them,
// every signature of each version and release, the newest renewal and what
// the stations said of the releases; show --json with the bytes signed.
#include <optional>
#include <utility>

#include "base/text.h"
#include "line/db_access.h"
#include "line/db_commands.h"
#include "line/rows.h"
#include "link/parameters.h"
#include "signing/base64.h"
#include "signing/crypto.h"
#include "signing/key_file.h"
#include "signing/statements.h"

namespace line {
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
