#include "line/release_watch.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "line/db_schema.h"
#include "line/schema.h"
#include "line/signed_release.h"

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

// At most this many of a project's newest releases are loaded: the one
// offered is the newest that meets the thresholds, and releases waiting
// for signatures are seldom more than one or two.
constexpr int kReleasesLoaded = 8;

// The release of `rows`' row `row` with its own signature and those of
// `more` (sequence, public_key, signature) of the same number.
signing::SignedRelease StoredRelease(const pg::Result& rows, int row, const pg::Result& more) {
  signing::SignedRelease release;
  if (rows.IsNull(row, "statement")) {
    release.statementMissing = base::Error{
        base::ErrorKind::bad_value,
        "the release is not signed (made before releases were, or by an older program): an "
        "approver releases the version again with db project release --key"};
    return release;
  }
  std::optional<signing::ReleaseStatement> statement =
      signing::ParseStatement(rows.Text(row, "statement"));
  if (!statement) {
    release.statementMissing = base::Error{
        base::ErrorKind::bad_value, "the stored release statement is not one in canonical form"};
    return release;
  }
  release.statement = std::move(*statement);
  release.statementSignatures.push_back(SignatureIn(rows, row));
  const std::string sequence = rows.Text(row, "sequence");
  for (int other = 0; other < more.Rows(); ++other) {
    if (more.Text(other, "sequence") != sequence) continue;
    release.statementSignatures.push_back(SignatureIn(more, other));
  }
  return release;
}

// The renewal of `row`'s first row (statement, public_key, signature).
signing::SignedRenewal StoredRenewal(const pg::Result& row) {
  signing::SignedRenewal renewal;
  if (std::optional<signing::Renewal> parsed = signing::ParseRenewal(row.Text(0, "statement"))) {
    renewal.renewal = std::move(*parsed);
  } else {
    renewal.renewalMissing =
        base::Error{base::ErrorKind::bad_value, "the stored renewal is not one in canonical form"};
  }
  renewal.signature = SignatureIn(row, 0);
  return renewal;
}

}  // namespace

station::CurrentVersion LoadCurrentVersion(pg::Connection& connection, const std::string& project,
                                           const signing::Trust& trust) {
  // The newest releases as stored, whatever they say: the station checks
  // their statements, not the rows. A signature or a renewal added
  // between the statements is announced, and loaded again.
  const pg::Result rows = connection.Exec(
      "SELECT version, sequence, statement, public_key, signature FROM release_event WHERE "
      "project = $1 ORDER BY id DESC LIMIT " +
          std::to_string(kReleasesLoaded),
      {project});
  if (!rows.Ok()) return Unused(rows);
  if (rows.Rows() == 0) return NoRelease(connection, project);
  const pg::Result more = connection.Exec(
      "SELECT sequence, public_key, signature FROM release_signature WHERE project = $1 AND "
      "sequence IN (SELECT sequence FROM release_event WHERE project = $1 ORDER BY id DESC "
      "LIMIT " +
          std::to_string(kReleasesLoaded) + ") ORDER BY signed_at, public_key",
      {project});
  if (!more.Ok()) return Unused(more);
  const std::string subject = "project " + project;
  std::vector<signing::SignedRelease> releases;
  std::vector<int> numbers;
  std::map<int, StoredManifest> manifests;
  for (int row = 0; row < rows.Rows(); ++row) {
    const std::optional<int> number = rows.Integer<int>(row, "version");
    if (!number) {
      return Unused(subject,
                    {base::ErrorKind::bad_value, pg::UnexpectedValue("a release's version")});
    }
    if (!manifests.contains(*number)) {
      base::Result<StoredManifest> manifest = LoadManifest(connection, project, *number);
      if (!manifest) return Unused(subject, manifest.error());
      manifests.emplace(*number, std::move(*manifest));
    }
    signing::SignedRelease release = StoredRelease(rows, row, more);
    release.manifest = manifests.at(*number).manifest;
    release.manifestSignatures = SignaturesOf(manifests.at(*number).signatures);
    releases.push_back(std::move(release));
    numbers.push_back(*number);
  }
  // The newest that meets the thresholds, the newer ones waiting; the
  // newest of all when none does.
  std::size_t offered = 0;
  std::vector<signing::WaitingRelease> waiting;
  for (; offered < releases.size(); ++offered) {
    std::optional<signing::WaitingRelease> shortfall = signing::Shortfall(trust, releases[offered]);
    if (!shortfall) break;
    waiting.push_back(std::move(*shortfall));
  }
  if (offered == releases.size()) {
    offered = 0;
    waiting.clear();
  }
  station::ProjectVersion version;
  version.project = project;
  version.version = numbers[offered];
  version.release = std::move(releases[offered]);
  version.waiting = std::move(waiting);
  const pg::Result image =
      connection.Exec("SELECT image FROM project_version WHERE project = $1 AND version = $2",
                      {project, std::to_string(version.version)});
  if (!image.Ok()) return Unused(image);
  std::optional<std::string> bytes = image.Rows() == 1 ? image.Bytes(0, 0) : std::nullopt;
  if (!bytes) return Unused(subject, {base::ErrorKind::bad_value, "its image could not be read"});
  version.image = std::move(*bytes);
  const pg::Result renewal = connection.Exec(
      "SELECT statement, public_key, signature FROM release_renewal WHERE project = $1 ORDER BY "
      "sequence DESC LIMIT 1",
      {project});
  if (!renewal.Ok()) return Unused(renewal);
  if (renewal.Rows() == 1) version.renewal = StoredRenewal(renewal);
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
