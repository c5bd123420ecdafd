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

// A project's versions, approvals, release history, every signature,
// the newest renewal and the stations' texts of its releases, each a
// statement of its own in one snapshot.
constexpr char kShownVersions[] = R"sql(
SELECT v.version, v.image_sha256, v.image_size, v.protection, v.mac_pool, v.note, v.added_by,
       utc_text(v.added_at) AS added_at,
       current_version($1) AS current
FROM project_version v WHERE v.project = $1 ORDER BY v.version)sql";
constexpr char kShownApprovals[] = R"sql(
SELECT version, approved_by, utc_text(approved_at) AS approved_at
FROM version_approval WHERE project = $1 ORDER BY version, approved_at, approved_by)sql";
constexpr char kShownHistory[] = R"sql(
SELECT utc_text(released_at) AS released_at,
       released_by, version, why, sequence, statement, key_name, public_key, signature
FROM release_event WHERE project = $1 ORDER BY id)sql";
constexpr char kShownSignatures[] = R"sql(
SELECT version AS of, role, key_name, public_key, signature, signed_by
FROM manifest_signature WHERE project = $1
ORDER BY version, role = 'approver', signed_at, public_key)sql";
constexpr char kShownReleaseSignatures[] = R"sql(
SELECT sequence AS of, NULL AS role, key_name, public_key, signature, signed_by
FROM release_signature WHERE project = $1 ORDER BY sequence, signed_at, public_key)sql";
constexpr char kShownRenewal[] = R"sql(
SELECT sequence, statement, key_name, public_key, signature, renewed_by
FROM release_renewal WHERE project = $1 ORDER BY sequence DESC LIMIT 1)sql";
constexpr char kShownStations[] = R"sql(
SELECT station, release_refused FROM station_live
WHERE project = $1 AND release_refused IS NOT NULL ORDER BY station)sql";

struct ShownVersion {
  int version = 0;
  long long imageSize = 0;
  std::uint32_t protection = 0;
  std::string imageSha256, macPool, note, addedBy, addedAt;
  std::string current;  // the project's current version; empty: nothing released
};
const std::vector<Column<ShownVersion>> kShownVersionColumns{
    {"version", &ShownVersion::version},      {"image_sha256", &ShownVersion::imageSha256},
    {"image_size", &ShownVersion::imageSize}, {"protection", &ShownVersion::protection},
    {"mac_pool", &ShownVersion::macPool},     {"note", &ShownVersion::note},
    {"added_by", &ShownVersion::addedBy},     {"added_at", &ShownVersion::addedAt},
    {"current", &ShownVersion::current}};

struct ShownApproval {
  std::string version, approvedBy, approvedAt;
};
const std::vector<Column<ShownApproval>> kShownApprovalColumns{
    {"version", &ShownApproval::version},
    {"approved_by", &ShownApproval::approvedBy},
    {"approved_at", &ShownApproval::approvedAt}};

struct ShownRelease {
  std::string releasedAt, releasedBy;
  int version = 0;
  std::string why;
  std::optional<std::string> sequence;  // none: an unsigned release of before
  std::string statement, keyName, publicKey, signature;
};
const std::vector<Column<ShownRelease>> kShownReleaseColumns{
    {"released_at", &ShownRelease::releasedAt}, {"released_by", &ShownRelease::releasedBy},
    {"version", &ShownRelease::version},        {"why", &ShownRelease::why},
    {"sequence", &ShownRelease::sequence},      {"statement", &ShownRelease::statement},
    {"key_name", &ShownRelease::keyName},       {"public_key", &ShownRelease::publicKey},
    {"signature", &ShownRelease::signature}};

// A signature of a version's manifest (`of` its number, `role` set) or
// of a release statement (`of` its number, no role).
struct ShownSignature {
  std::string of, role, keyName, publicKey, signature, signedBy;
};
const std::vector<Column<ShownSignature>> kShownSignatureColumns{
    {"of", &ShownSignature::of},
    {"role", &ShownSignature::role},
    {"key_name", &ShownSignature::keyName},
    {"public_key", &ShownSignature::publicKey},
    {"signature", &ShownSignature::signature},
    {"signed_by", &ShownSignature::signedBy}};

struct ShownRenewal {
  std::string sequence, statement, keyName, publicKey, signature, renewedBy;
};
const std::vector<Column<ShownRenewal>> kShownRenewalColumns{
    {"sequence", &ShownRenewal::sequence},   {"statement", &ShownRenewal::statement},
    {"key_name", &ShownRenewal::keyName},    {"public_key", &ShownRenewal::publicKey},
    {"signature", &ShownRenewal::signature}, {"renewed_by", &ShownRenewal::renewedBy}};

struct ShownStation {
  std::string station, releaseRefused;
};
const std::vector<Column<ShownStation>> kShownStationColumns{
    {"station", &ShownStation::station}, {"release_refused", &ShownStation::releaseRefused}};

struct ShownProject {
  std::string project;
  std::vector<ShownVersion> versions;  // none: no such project
  std::vector<ShownApproval> approvals;
  std::vector<ShownRelease> history;
  std::vector<ShownSignature> signatures, releaseSignatures;
  std::optional<ShownRenewal> renewal;  // the newest
  std::vector<ShownStation> stations;
};

// Every part from one snapshot: a release or signature made in between
// is in each or in none.
base::Result<ShownProject> ReadShownProject(pg::Connection& db, const std::string& project) {
  const auto read = InOneSnapshot(db, {{kShownVersions, {project}},
                                       {kShownApprovals, {project}},
                                       {kShownHistory, {project}},
                                       {kShownSignatures, {project}},
                                       {kShownReleaseSignatures, {project}},
                                       {kShownRenewal, {project}},
                                       {kShownStations, {project}}});
  if (!read) return read.error();
  ShownProject shown{project, {}, {}, {}, {}, {}, {}, {}};
  auto versions = ReadRows<ShownVersion>(
      (*read)[0], kShownVersionColumns,
      [&](const ShownVersion&) { return "a version of project " + project; });
  if (!versions) return versions.error();
  shown.versions = std::move(*versions);
  auto approvals = ReadRows<ShownApproval>((*read)[1], kShownApprovalColumns);
  if (!approvals) return approvals.error();
  shown.approvals = std::move(*approvals);
  auto history = ReadRows<ShownRelease>((*read)[2], kShownReleaseColumns, [&](const ShownRelease&) {
    return "a release of project " + project;
  });
  if (!history) return history.error();
  shown.history = std::move(*history);
  auto signatures = ReadRows<ShownSignature>((*read)[3], kShownSignatureColumns);
  if (!signatures) return signatures.error();
  shown.signatures = std::move(*signatures);
  auto releaseSignatures = ReadRows<ShownSignature>((*read)[4], kShownSignatureColumns);
  if (!releaseSignatures) return releaseSignatures.error();
  shown.releaseSignatures = std::move(*releaseSignatures);
  auto renewal = ReadRows<ShownRenewal>((*read)[5], kShownRenewalColumns);
  if (!renewal) return renewal.error();
  if (!renewal->empty()) shown.renewal = std::move(renewal->front());
  auto stations = ReadRows<ShownStation>((*read)[6], kShownStationColumns);
  if (!stations) return stations.error();
  shown.stations = std::move(*stations);
  return shown;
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

// The signatures of `all` that are of `of` (a version's or a release's
// number): "KEY (print)" each, the role before it when it has one.
std::string SignersText(const std::vector<ShownSignature>& all, const std::string& of) {
  std::string signers;
  for (const ShownSignature& signature : all) {
    if (signature.of != of) continue;
    signers += (signers.empty() ? "" : ", ") +
               (signature.role.empty() ? "" : signature.role + " ") +
               Signer(signature.keyName, signature.publicKey);
  }
  return signers;
}

base::Json SignaturesJson(const std::vector<ShownSignature>& all, const std::string& of) {
  base::Json signatures = base::Json::array();
  for (const ShownSignature& signature : all) {
    if (signature.of != of) continue;
    base::Json entry = {{"key", Signer(signature.keyName, signature.publicKey)},
                        {"publicKey", signature.publicKey},
                        {"signature", signature.signature},
                        {"login", signature.signedBy}};
    if (!signature.role.empty()) entry["role"] = signature.role;
    signatures.push_back(entry);
  }
  return signatures;
}

// A version's manifest's bytes, as its signatures are of; none when it
// cannot be stated.
std::optional<std::string> ManifestText(const std::string& project, const ShownVersion& version) {
  const base::Result<std::string> bytes = signing::ManifestBytes(
      {project, version.version, static_cast<std::uint64_t>(version.imageSize), version.imageSha256,
       version.protection, version.macPool});
  return bytes ? std::optional(*bytes) : std::nullopt;
}

// "renewal 4 of release sha 1a2b3c4d5e6f..., issued ..., expires ..." of
// the newest renewal, or what is wrong with it.
std::string RenewalText(const ShownRenewal& shown) {
  const std::optional<signing::Renewal> renewal = signing::ParseRenewal(shown.statement);
  const std::string signer = ", signed by " + Signer(shown.keyName, shown.publicKey);
  if (!renewal) return "renewal " + shown.sequence + ": not one in canonical form" + signer;
  return "renewal " + shown.sequence + " (line " + renewal->line + "): the release of SHA-256 " +
         renewal->releaseSha256.substr(0, 12) + "... current from " + renewal->issued + " until " +
         renewal->expires + signer;
}

std::vector<std::string> ShownProjectLines(const ShownProject& shown) {
  const std::string& current = shown.versions.front().current;
  std::vector<std::string> lines{"project " + shown.project + ": " + CurrentText(current)};
  for (const ShownVersion& version : shown.versions) {
    const std::string number = std::to_string(version.version);
    std::string approvals;
    for (const ShownApproval& approval : shown.approvals) {
      if (approval.version != number) continue;
      approvals += (approvals.empty() ? "approved by " : ", ") + approval.approvedBy + " at " +
                   approval.approvedAt;
    }
    lines.push_back("  version " + number + (number == current ? " (current)" : "") + ": SHA-256 " +
                    version.imageSha256 + ", " + std::to_string(version.imageSize) +
                    " bytes, protection " + devlink::ProtectionText(version.protection) +
                    ", MAC pool " + version.macPool);
    lines.push_back("    added by " + version.addedBy + " at " + version.addedAt + ", " +
                    (approvals.empty() ? "not approved" : approvals) +
                    (version.note.empty() ? "" : "; " + version.note));
    const std::string signers = SignersText(shown.signatures, number);
    lines.push_back("    signed by " + (signers.empty() ? "nobody" : signers));
  }
  if (!shown.history.empty()) lines.push_back("  history:");
  for (const ShownRelease& release : shown.history) {
    lines.push_back("    " + release.releasedAt + "  " + release.releasedBy + " released version " +
                    std::to_string(release.version) + ": " + release.why);
    if (!release.sequence) {
      lines.push_back("      not signed: no station uses it");
      continue;
    }
    const std::string more = SignersText(shown.releaseSignatures, *release.sequence);
    lines.push_back("      release " + *release.sequence + ", signed by " +
                    Signer(release.keyName, release.publicKey) + (more.empty() ? "" : ", " + more));
  }
  lines.push_back(shown.renewal ? "  " + RenewalText(*shown.renewal) : "  never renewed");
  for (const ShownStation& station : shown.stations) {
    lines.push_back("  station " + station.station + ": " + station.releaseRefused);
  }
  return lines;
}

base::Json ShownProjectJson(const ShownProject& shown) {
  base::Json versions = base::Json::array(), history = base::Json::array(),
             stations = base::Json::array();
  for (const ShownVersion& version : shown.versions) {
    const std::string number = std::to_string(version.version);
    base::Json approvals = base::Json::array();
    for (const ShownApproval& approval : shown.approvals) {
      if (approval.version == number) {
        approvals.push_back({{"login", approval.approvedBy}, {"at", approval.approvedAt}});
      }
    }
    const std::optional<std::string> manifest = ManifestText(shown.project, version);
    base::Json entry = {{"version", version.version},
                        {"imageSha256", version.imageSha256},
                        {"imageSize", version.imageSize},
                        {"protection", devlink::ProtectionText(version.protection)},
                        {"macPool", version.macPool},
                        {"note", version.note},
                        {"addedBy", version.addedBy},
                        {"addedAt", version.addedAt},
                        {"manifest", manifest ? base::Json(*manifest) : base::Json()}};
    entry["approvals"] = approvals;
    entry["signatures"] = SignaturesJson(shown.signatures, number);
    versions.push_back(entry);
  }
  for (const ShownRelease& release : shown.history) {
    base::Json entry = {{"releasedAt", release.releasedAt},
                        {"releasedBy", release.releasedBy},
                        {"version", release.version},
                        {"why", release.why}};
    if (release.sequence) {
      base::Json signatures = SignaturesJson(shown.releaseSignatures, *release.sequence);
      signatures.insert(signatures.begin(),
                        base::Json{{"key", Signer(release.keyName, release.publicKey)},
                                   {"publicKey", release.publicKey},
                                   {"signature", release.signature},
                                   {"login", release.releasedBy}});
      entry["sequence"] = ValueJson(Decimal::Of(*release.sequence));
      entry["signedBy"] = Signer(release.keyName, release.publicKey);
      entry["statement"] = release.statement;
      entry["signatures"] = signatures;
    }
    history.push_back(entry);
  }
  for (const ShownStation& station : shown.stations) {
    stations.push_back({{"station", station.station}, {"releaseRefused", station.releaseRefused}});
  }
  base::Json renewal;
  if (shown.renewal) {
    renewal = {{"sequence", ValueJson(Decimal::Of(shown.renewal->sequence))},
               {"statement", shown.renewal->statement},
               {"key", Signer(shown.renewal->keyName, shown.renewal->publicKey)},
               {"publicKey", shown.renewal->publicKey},
               {"signature", shown.renewal->signature},
               {"login", shown.renewal->renewedBy}};
  }
  return {{"project", shown.project},
          {"current", ValueJson(Decimal::Of(shown.versions.front().current))},
          {"versions", versions},
          {"history", history},
          {"renewal", renewal},
          {"stations", stations}};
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
