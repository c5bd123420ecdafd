// `db project ...`: the line's firmware in one place. The database numbers
// the versions, takes each image's digest, refuses an approval by the
// person who added the version, and keeps every version, approval and
// release as it was written; the commands add to it and show it.
#include <filesystem>
#include <optional>

#include "commands/image_identity.h"
#include "commands/port_run.h"
#include "commands/text.h"
#include "line/db_access.h"
#include "line/db_commands.h"
#include "line/schema.h"
#include "line/release_watch.h"
#include "link/arm_usb.h"
#include "link/frames.h"
#include "link/parameters.h"

namespace cli {
namespace {

// A statement the server refused: a rule of the database (the usage's
// fault), a right the login role lacks (which group it needs), or else.
CommandResult Refusal(const pg::Result& result, const std::string& subject, const char* group) {
  if (result.Violation()) return Refused(kExitUsageError, subject, result.Message());
  if (result.Denied()) {
    return Refused(kExitStationFileError, subject,
                   result.Message() + "; the login role needs to be a member of " + group);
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

}  // namespace

CommandResult DbProjectAdd(const std::string& conninfo, const NewVersion& version) {
  const auto outside = [&](std::uintmax_t size) {
    return Refused(kExitUsageError, version.image,
                   std::to_string(size) + " bytes; an image holds 1 to " +
                       std::to_string(devlink::kImageSize) + " (the adapter's image area)");
  };
  // Not read whole when it cannot be an image: a wrong path to a large
  // file costs no memory.
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(version.image, error);
  if (!error && size > devlink::kImageSize) return outside(size);
  std::string bytes;
  const std::optional<ImageIdentity> identity = ReadImage(version.image, bytes);
  if (!identity) return Refused(kExitImageMissing, version.image, "cannot be read");
  if (identity->size == 0 || identity->size > devlink::kImageSize) return outside(identity->size);
  const std::uint32_t protection =
      static_cast<std::uint32_t>(devlink::ParseNumberText(version.protection, 32).value());
  Opened opened = Open(conninfo);
  if (opened.refused) return *opened.refused;
  pg::Connection& db = *opened.connection;
  const pg::Result pool = db.Exec("SELECT FROM mac_pool WHERE name = $1", {version.macPool});
  if (!pool.Ok()) return Failed(pool);
  if (pool.Rows() == 0) {
    return Refused(kExitUsageError, "MAC pool " + version.macPool, "no such pool (db pool list)");
  }
  // One transaction: a version whose stored digest is not the file's is
  // never left behind.
  const pg::Result begun = db.Exec("BEGIN");
  if (!begun.Ok()) return Failed(begun);
  const pg::Result project =
      db.Exec("INSERT INTO project (name) VALUES ($1) ON CONFLICT DO NOTHING", {version.project});
  if (!project.Ok()) return Refusal(project, "project " + version.project, kEngineerRole);
  const pg::Result added = db.Exec(
      "INSERT INTO project_version (project, image, protection, mac_pool, note) VALUES ($1, "
      "$2::bytea, $3, $4, $5) RETURNING version, image_sha256",
      {version.project, ByteaText(bytes), std::to_string(protection), version.macPool,
       version.note});
  if (!added.Ok()) return Refusal(added, "project " + version.project, kEngineerRole);
  const int number = static_cast<int>(added.Integer(0, 0));
  const std::string name = VersionName(version.project, number);
  if (added.Text(0, 1) != identity->sha256) {
    return Refused(kExitImageMismatch, name,
                   "the database took SHA-256 " + added.Text(0, 1) + " for an image of SHA-256 " +
                       identity->sha256 + "; nothing was added");
  }
  const pg::Result committed = db.Exec("COMMIT");
  if (!committed.Ok()) return Failed(committed);
  CommandResult result;
  result.lines.push_back(name + ": SHA-256 " + identity->sha256 + ", " +
                         std::to_string(identity->size) + " bytes, protection " +
                         devlink::ProtectionText(protection) + ", MAC pool " + version.macPool);
  result.lines.push_back("Another person approves it: db project approve " + version.project + " " +
                         std::to_string(number));
  result.json["project"] = version.project;
  result.json["version"] = number;
  result.json["imageSha256"] = identity->sha256;
  result.json["imageSize"] = identity->size;
  return result;
}

CommandResult DbProjectApprove(const std::string& conninfo, const std::string& project,
                               int version) {
  Opened opened = Open(conninfo);
  if (opened.refused) return *opened.refused;
  pg::Connection& db = *opened.connection;
  const std::string name = VersionName(project, version), number = std::to_string(version);
  const pg::Result state = db.Exec("SELECT a.approved_by, " + UtcText("a.approved_at") +
                                       " FROM project_version v LEFT JOIN version_approval a USING "
                                       "(project, version) WHERE v.project = $1 AND v.version = $2",
                                   {project, number});
  if (!state.Ok()) return Failed(state);
  if (state.Rows() == 0) return Refused(kExitUsageError, name, "no such version (db project show)");
  if (!state.IsNull(0, 0)) {
    return Refused(kExitUsageError, name,
                   "already approved by " + state.Text(0, 0) + " at " + state.Text(0, 1));
  }
  // The database sets who and when, and refuses the person who added it.
  const pg::Result approved = db.Exec(
      ("INSERT INTO version_approval (project, version) VALUES ($1, $2) RETURNING approved_by, " +
       UtcText("approved_at")),
      {project, number});
  if (!approved.Ok()) return Refusal(approved, name, kApproverRole);
  CommandResult result;
  result.lines.push_back(name + ": approved by " + approved.Text(0, 0) + " at " +
                         approved.Text(0, 1) + "; release it: db project release " + project + " " +
                         number + " --why TEXT");
  result.json["project"] = project;
  result.json["version"] = version;
  result.json["approvedBy"] = approved.Text(0, 0);
  result.json["approvedAt"] = approved.Text(0, 1);
  return result;
}

CommandResult DbProjectRelease(const std::string& conninfo, const std::string& project, int version,
                               const std::string& why) {
  const std::string name = VersionName(project, version), number = std::to_string(version);
  if (why.find_first_not_of(" \t") == std::string::npos) {
    return Refused(kExitUsageError, "--why", "says why the line changes firmware: not empty");
  }
  Opened opened = Open(conninfo);
  if (opened.refused) return *opened.refused;
  pg::Connection& db = *opened.connection;
  const pg::Result state =
      db.Exec((std::string("SELECT a.version IS NOT NULL, current_version($1)") +
               " FROM project_version v LEFT JOIN version_approval a USING (project, version) "
               "WHERE v.project = $1 AND v.version = $2"),
              {project, number});
  if (!state.Ok()) return Failed(state);
  if (state.Rows() == 0) return Refused(kExitUsageError, name, "no such version (db project show)");
  if (state.Text(0, 0) != "t") {
    return Refused(kExitUsageError, name,
                   "not approved: another person approves it first (db project approve)");
  }
  const std::string before = Field(state, 0, 1);
  if (before == number) return Refused(kExitUsageError, name, "already the current version");
  const pg::Result released = db.Exec(("INSERT INTO release_event (project, version, why) VALUES "
                                       "($1, $2, $3) RETURNING released_by, " +
                                       UtcText("released_at")),
                                      {project, number, why});
  if (!released.Ok()) return Refusal(released, name, kApproverRole);
  CommandResult result;
  result.lines.push_back(name + ": released by " + released.Text(0, 0) + " at " +
                         released.Text(0, 1) +
                         (before.empty() ? std::string() : " (was version " + before + ")") +
                         "; stations take it for their next adapter");
  result.json["project"] = project;
  result.json["version"] = version;
  result.json["previous"] = FieldNumber(state, 0, 1);
  result.json["releasedBy"] = released.Text(0, 0);
  result.json["releasedAt"] = released.Text(0, 1);
  return result;
}

CommandResult DbProjectList(const std::string& conninfo) {
  Opened opened = Open(conninfo);
  if (opened.refused) return *opened.refused;
  const pg::Result rows = opened.connection->Exec(
      "SELECT p.name, current_version(p.name), (SELECT count(*) FROM project_version v WHERE "
      "v.project = p.name), (SELECT count(*) FROM version_approval a WHERE a.project = p.name) "
      "FROM project p ORDER BY p.name");
  if (!rows.Ok()) return Failed(rows);
  CommandResult result;
  Json projects = Json::array();
  for (int row = 0; row < rows.Rows(); ++row) {
    const std::string current = Field(rows, row, 1);
    result.lines.push_back(PaddedTo(rows.Text(row, 0), 16) + "  " +
                           (current.empty() ? "nothing released" : "current version " + current) +
                           ", " + rows.Text(row, 2) + " version(s), " + rows.Text(row, 3) +
                           " approved");
    projects.push_back({{"project", rows.Text(row, 0)},
                        {"current", FieldNumber(rows, row, 1)},
                        {"versions", rows.Integer(row, 2)},
                        {"approved", rows.Integer(row, 3)}});
  }
  if (projects.empty()) {
    result.lines.push_back(
        "no projects yet: db project add NAME --image FILE --protection WORD --mac-pool POOL");
  }
  result.json["projects"] = projects;
  return result;
}

CommandResult DbProjectShow(const std::string& conninfo, const std::string& project) {
  Opened opened = Open(conninfo);
  if (opened.refused) return *opened.refused;
  pg::Connection& db = *opened.connection;
  const pg::Result versions =
      db.Exec(("SELECT v.version, v.image_sha256, v.image_size, v.protection, v.mac_pool, v.note, "
               "v.added_by, " +
               UtcText("v.added_at") + ", a.approved_by, " + UtcText("a.approved_at") +
               ", current_version($1) FROM project_version v LEFT JOIN version_approval a USING "
               "(project, version) WHERE v.project = $1 ORDER BY v.version"),
              {project});
  if (!versions.Ok()) return Failed(versions);
  if (versions.Rows() == 0) {
    return Refused(kExitUsageError, "project " + project, "no such project (db project list)");
  }
  const pg::Result history =
      db.Exec(("SELECT " + UtcText("released_at") +
               ", released_by, version, why FROM release_event WHERE project = $1 ORDER BY id"),
              {project});
  if (!history.Ok()) return Failed(history);

  const std::string current = Field(versions, 0, 10);
  CommandResult result;
  result.lines.push_back("project " + project + ": " +
                         (current.empty() ? "nothing released" : "current version " + current));
  Json versionList = Json::array(), releases = Json::array();
  for (int row = 0; row < versions.Rows(); ++row) {
    const std::string approvedBy = Field(versions, row, 8);
    const std::string protection =
        devlink::ProtectionText(static_cast<std::uint32_t>(versions.Integer(row, 3)));
    result.lines.push_back("  version " + versions.Text(row, 0) +
                           (versions.Text(row, 0) == current ? " (current)" : "") + ": SHA-256 " +
                           versions.Text(row, 1) + ", " + versions.Text(row, 2) +
                           " bytes, protection " + protection + ", MAC pool " +
                           versions.Text(row, 4));
    result.lines.push_back(
        "    added by " + versions.Text(row, 6) + " at " + versions.Text(row, 7) + ", " +
        (approvedBy.empty() ? "not approved"
                            : "approved by " + approvedBy + " at " + versions.Text(row, 9)) +
        (versions.Text(row, 5).empty() ? "" : "; " + versions.Text(row, 5)));
    Json entry = {{"version", versions.Integer(row, 0)},   {"imageSha256", versions.Text(row, 1)},
                  {"imageSize", versions.Integer(row, 2)}, {"protection", protection},
                  {"macPool", versions.Text(row, 4)},      {"note", versions.Text(row, 5)},
                  {"addedBy", versions.Text(row, 6)},      {"addedAt", versions.Text(row, 7)}};
    if (!approvedBy.empty()) {
      entry["approvedBy"] = approvedBy;
      entry["approvedAt"] = versions.Text(row, 9);
    }
    versionList.push_back(entry);
  }
  if (history.Rows() > 0) result.lines.push_back("  history:");
  for (int row = 0; row < history.Rows(); ++row) {
    result.lines.push_back("    " + history.Text(row, 0) + "  " + history.Text(row, 1) +
                           " released version " + history.Text(row, 2) + ": " +
                           history.Text(row, 3));
    releases.push_back({{"releasedAt", history.Text(row, 0)},
                        {"releasedBy", history.Text(row, 1)},
                        {"version", history.Integer(row, 2)},
                        {"why", history.Text(row, 3)}});
  }
  result.json["project"] = project;
  result.json["current"] = FieldNumber(versions, 0, 10);
  result.json["versions"] = versionList;
  result.json["history"] = releases;
  return result;
}

}  // namespace cli
