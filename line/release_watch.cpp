#include "line/release_watch.h"

#include <chrono>
#include <utility>

#include "line/db_schema.h"
#include "line/schema.h"
#include "line/signed_release.h"
#include "signing/base64.h"

namespace line {
namespace {

// The line's database failed, or holds no version to use.
station::Problem Unused(std::string subject, base::Error error) {
  return {std::move(subject), std::move(error), true};
}

station::Problem Unused(const pg::Result& failed) {
  return Unused(pg::kDatabaseSubject, failed.Failure());
}

// Why `project` has no release: no such project, or none of its
// versions approved or released yet.
station::Problem NoRelease(pg::Connection& connection, const std::string& project) {
  const pg::Result known = connection.Exec(
      "SELECT EXISTS (SELECT FROM project WHERE name = $1), EXISTS (SELECT FROM version_approval "
      "WHERE project = $1)",
      {project});
  if (!known.Ok()) return Unused(known);
  const std::string subject = "project " + project;
  if (known.Text(0, 0) != "t") {
    return Unused(subject, {base::ErrorKind::bad_value, "no such project (db project list)"});
  }
  // The line's rules: a version is approved by another person, then
  // released.
  if (known.Text(0, 1) != "t") {
    return Unused(subject, {base::ErrorKind::rules,
                            "no approved version: another person approves one (db project "
                            "approve), then it is released (db project release)"});
  }
  return Unused(subject, {base::ErrorKind::rules,
                          "no released version: release an approved one (db project release)"});
}

}  // namespace

station::CurrentVersion LoadCurrentVersion(pg::Connection& connection, const std::string& project,
                                           [[maybe_unused]] const signing::Trust& trust) {
  // The last release as stored, whatever it says: the station checks its
  // statement, not the row.
  const pg::Result current = connection.Exec(
      "SELECT r.version, r.statement, r.public_key, r.signature, v.image FROM release_event r "
      "JOIN project_version v USING (project, version) WHERE r.project = $1 ORDER BY r.id DESC "
      "LIMIT 1",
      {project});
  if (!current.Ok()) return Unused(current);
  const std::string subject = "project " + project;
  if (current.Rows() == 0) return NoRelease(connection, project);
  std::optional<std::string> image = current.Bytes(0, "image");
  if (!image) return Unused(subject, {base::ErrorKind::bad_value, "its image could not be read"});
  const std::optional<int> number = current.Integer<int>(0, "version");
  if (!number) {
    return Unused(
        subject, {base::ErrorKind::bad_value, pg::UnexpectedValue("its current version's number")});
  }
  station::ProjectVersion version;
  version.project = project;
  version.version = *number;
  version.image = std::move(*image);
  signing::SignedRelease& release = version.release;
  if (current.IsNull(0, "statement")) {
    release.statementMissing = base::Error{
        base::ErrorKind::bad_value,
        "the release is not signed (made before releases were, or by an older program): an "
        "approver releases the version again with db project release --key"};
  } else if (auto statement = signing::ParseStatement(current.Text(0, "statement"))) {
    release.statement = std::move(*statement);
    release.statementSignatures.push_back(
        {signing::FromBase64(current.Text(0, "public_key")).value_or(std::string()),
         signing::FromBase64(current.Text(0, "signature")).value_or(std::string())});
  } else {
    release.statementMissing = base::Error{
        base::ErrorKind::bad_value, "the stored release statement is not one in canonical form"};
  }
  base::Result<StoredManifest> manifest = LoadManifest(connection, project, *number);
  if (!manifest) return Unused(subject, manifest.error());
  release.manifest = std::move(manifest->manifest);
  release.manifestSignatures = SignaturesOf(manifest->signatures);
  return version;
}

ReleaseWatch::ReleaseWatch(std::string conninfo, std::string project, signing::Trust trust,
                           std::shared_ptr<LineClient> client)
    : conninfo_(std::move(conninfo)),
      project_(std::move(project)),
      trust_(std::move(trust)),
      client_(std::move(client)) {}

ReleaseWatch::~ReleaseWatch() {
  if (started_) client_->Leave(*this, false);
}

station::CurrentVersion ReleaseWatch::Start() {
  pg::Connection connection(conninfo_, pg::Server::primary);
  if (!connection.Ok()) {
    return Unused(pg::kDatabaseSubject,
                  {base::ErrorKind::unreachable, "cannot be reached: " + connection.Problem()});
  }
  if (const base::Status schema = CheckSchema(connection); !schema) {
    return Unused(pg::kDatabaseSubject, schema.error());
  }
  station::CurrentVersion current = LoadCurrentVersion(connection, project_, trust_);
  // A release made after this load is heard by the client, which loads
  // the current version again once it listens.
  if (current) {
    started_ = true;
    client_->Start(*this);
  }
  return current;
}

bool ReleaseWatch::Connected(pg::Connection& connection) {
  if (!connection.Exec(std::string("LISTEN ") + kReleaseChannel).Ok()) return false;
  // Releases made while it was away are not announced again: the current
  // version is asked for once it is back.
  Heard(LoadCurrentVersion(connection, project_, trust_));
  return true;
}

void ReleaseWatch::Notified(pg::Connection& connection, const std::string& project) {
  if (project == project_) Heard(LoadCurrentVersion(connection, project_, trust_));
}

void ReleaseWatch::Heard(station::CurrentVersion current) {
  const std::lock_guard lock(mutex_);
  heard_ = std::move(current);
}

std::optional<station::CurrentVersion> ReleaseWatch::Poll() {
  const std::lock_guard lock(mutex_);
  return std::exchange(heard_, std::nullopt);
}

}  // namespace line
