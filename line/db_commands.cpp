#include "line/db_commands.h"

#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "base/console.h"
#include "base/text.h"
#include "commands/port_run.h"
#include "line/db_access.h"
#include "line/db_doctor.h"
#include "line/db_schema.h"
#include "line/rows.h"
#include "link/parameters.h"
#include "signing/statements.h"
#include "station/mac_pool.h"

namespace line {

Opened Open(const std::string& conninfo, bool schemaNeeded) {
  Opened opened;
  if (const base::Status usable = pg::CheckConninfo(conninfo); !usable) {
    opened.refused = commands::Refused(commands::kExitUsageError, "--db", usable.error().text);
    return opened;
  }
  opened.connection = std::make_unique<pg::Connection>(conninfo);
  if (!opened.connection->Ok()) {
    opened.refused = LineRefused(pg::kDatabaseSubject, opened.connection->Failure());
  } else if (schemaNeeded) {
    if (const base::Status schema = CheckSchema(*opened.connection); !schema) {
      opened.refused = LineRefused(pg::kDatabaseSubject, schema.error());
    }
  }
  return opened;
}

commands::CommandResult OnDatabase(
    const std::string& conninfo,
    const std::function<commands::CommandResult(pg::Connection&)>& work, bool schemaNeeded) {
  Opened opened = Open(conninfo, schemaNeeded);
  if (opened.refused) return *opened.refused;
  return work(*opened.connection);
}

commands::CommandResult LineRefused(const std::string& subject, const base::Error& error) {
  return commands::Refused(commands::LineExitCode(error.kind), subject, error.text);
}

commands::CommandResult Failed(const pg::Result& result) {
  return LineRefused(pg::kDatabaseSubject, result.Failure());
}

commands::CommandResult Failed(const base::Error& error) {
  return LineRefused(pg::kDatabaseSubject, error);
}

commands::CommandResult BadValue(const std::string& column) {
  return LineRefused(pg::kDatabaseSubject,
                     {base::ErrorKind::bad_value, pg::UnexpectedValue(column)});
}

std::string RefusalProblem(const pg::Result& result, const char* group) {
  if (!result.Denied()) return result.Problem();
  return result.Message() + "; the login role needs to be a member of " + group;
}

std::string Field(const pg::Result& rows, int row, int column) {
  return rows.IsNull(row, column) ? std::string() : rows.Text(row, column);
}

namespace {

std::optional<std::uint64_t> MacOf(const std::string& text) {
  const auto mac = devlink::ParseNumberText(text, 64);
  if (!mac || *mac >= station::kMacLimit) return std::nullopt;
  return mac;
}

}  // namespace

// UnitKey relies on this to keep other texts away from the uuid cast in kUnitMatch, where they
// would make the whole query fail.
bool RecordIdText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // have.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// In PostgreSQL 'infinity' is later than every finite time stamp, so it comes first in a
// descending order. Unlike NULL it also gives a true or false answer when compared with another
// key.
std::string NewestFirstKey(const std::string& time) {
  return "coalesce(" + time + ", 'infinity'::timestamptz)";
}

std::vector<pg::Param> UnitKey(const std::string& key) {
  const std::optional<std::uint64_t> mac = devlink::ParseMacText(key);
  return {key, mac ? pg::Param(station::MacNumberText(*mac)) : pg::Param(),
          RecordIdText(key) ? pg::Param(key) : pg::Param()};
}

commands::CommandResult DbInit(const std::string& conninfo, bool asSuperuser,
                               const std::string& lineName) {
  if (!lineName.empty()) {
    if (const base::Status stated = signing::CheckStatedText("--line", lineName); !stated) {
      return commands::Refused(commands::kExitUsageError, "--line", stated.error().text);
    }
  }
  return OnDatabase(
      conninfo,
      [&conninfo, asSuperuser, &lineName](pg::Connection& db) {
        if (!asSuperuser) {
          if (const base::Status owner = NotSuperuser(db); !owner) {
            return LineRefused(pg::kDatabaseSubject, owner.error());
          }
        }
        const base::Result<Migrated> migrated = MigrateSchema(db);
        if (!migrated) {
          base::Error error = migrated.error();
          // An older program's db init ran as a superuser, whose objects
          // the owner may not change.
          if (error.kind == base::ErrorKind::rights && !asSuperuser) {
            error.text +=
                "; a database whose schema a superuser made is moved to its owner by "
                "db init --as-superuser, once";
          }
          return LineRefused(pg::kDatabaseSubject, error);
        }
        commands::CommandResult result;
        const base::Json steps = migrated->applied;
        result.lines.push_back(migrated->applied.empty()
                                   ? "schema version " + std::to_string(migrated->version) +
                                         ": up to date, nothing changed"
                                   : "schema version " + std::to_string(migrated->version) + ": " +
                                         std::to_string(steps.size()) + " step(s) applied");
        result.json["schemaVersion"] = migrated->version;
        result.json["applied"] = steps;
        // Named by the owner alone: no group may change the line's name.
        const pg::Result line =
            lineName.empty() ? db.Exec("SELECT name FROM line_name")
                             : db.Exec("UPDATE line_name SET name = $1 RETURNING name", {lineName});
        if (!line.Ok()) return Failed(line);
        if (line.Rows() != 1) return BadValue("the line's name");
        result.lines.push_back("line " + line.Text(0, 0) +
                               ": its release statements say so, and the stations' trust files "
                               "take them with \"line " +
                               line.Text(0, 0) + "\"");
        result.json["line"] = line.Text(0, 0);
        // What crosses the network in the clear, and what the stations
        // need of the server at a failover: warned of, never refused, as a
        // line may run on one server alone.
        base::Json warnings = base::Json::array();
        for (const host::Finding& finding : StartFindings(db, conninfo)) {
          if (!finding.problem) continue;
          result.lines.push_back("warning: " + finding.text);
          result.lines.push_back("         fix: " + finding.fix);
          warnings.push_back({{"text", finding.text}, {"fix", finding.fix}});
        }
        if (!warnings.empty()) result.json["warnings"] = warnings;
        return result;
      },
      false);
}

commands::CommandResult DbPoolAdd(const std::string& conninfo, const std::string& name,
                                  const std::string& first, const std::string& last) {
  const std::optional<std::uint64_t> from = MacOf(first), to = MacOf(last);
  if (!from || !to || *from > *to) {
    return commands::Refused(commands::kExitUsageError, name,
                             "FIRST and LAST must be MAC numbers below 2^48, FIRST not above LAST");
  }
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const std::string fromText = std::to_string(*from), toText = std::to_string(*to);
    // The exclusion constraint refuses the overlap; this names the pool.
    const pg::Result overlapping = db.Exec(
        "SELECT name, mac_text(first_mac), mac_text(last_mac) FROM mac_pool "
        "WHERE int8range(first_mac, last_mac, '[]') && int8range($1::bigint, $2::bigint, '[]') "
        "ORDER BY first_mac LIMIT 1",
        {fromText, toText});
    if (!overlapping.Ok()) return Failed(overlapping);
    const auto overlap = [&](const std::string& other) {
      return commands::Refused(commands::kExitUsageError, name,
                               "the range overlaps the pool " + other);
    };
    if (overlapping.Rows() > 0) {
      return overlap(overlapping.Text(0, 0) + " (" + overlapping.Text(0, 1) + " to " +
                     overlapping.Text(0, 2) + ")");
    }
    const pg::Result added = db.Exec(
        "INSERT INTO mac_pool (name, first_mac, last_mac, next_mac) VALUES ($1, $2, $3, $2)",
        {name, fromText, toText});
    if (!added.Ok()) {
      if (added.Violation())
        return commands::Refused(commands::kExitUsageError, name, added.Problem());
      return Failed(added);
    }
    commands::CommandResult result;
    result.lines.push_back("pool " + name + ": " + station::MacNumberText(*from) + " to " +
                           station::MacNumberText(*to) + ", " + std::to_string(*to - *from + 1) +
                           " addresses");
    result.json["pool"] = name;
    result.json["first"] = station::MacNumberText(*from);
    result.json["last"] = station::MacNumberText(*to);
    return result;
  });
}

commands::CommandResult DbPoolList(const std::string& conninfo) {
  return OnDatabase(conninfo, [](pg::Connection& db) {
    const pg::Result rows = db.Exec(
        "SELECT name, mac_text(first_mac) AS first, mac_text(last_mac) AS last, "
        "next_mac - first_mac AS given, last_mac - next_mac + 1 AS remaining FROM mac_pool "
        "ORDER BY first_mac");
    if (!rows.Ok()) return Failed(rows);
    commands::CommandResult result;
    base::Json pools = base::Json::array();
    for (int row = 0; row < rows.Rows(); ++row) {
      const std::string name = rows.Text(row, "name");
      const std::optional<long long> given = rows.Integer(row, "given"),
                                     left = rows.Integer(row, "remaining");
      if (!given || !left) return BadValue("the MACs of pool " + name);
      result.lines.push_back(base::PaddedTo(name, 16) + "  " + rows.Text(row, "first") + " to " +
                             rows.Text(row, "last") + "  given " + std::to_string(*given) +
                             ", left " + std::to_string(*left));
      pools.push_back({{"pool", name},
                       {"first", rows.Text(row, "first")},
                       {"last", rows.Text(row, "last")},
                       {"given", *given},
                       {"left", *left}});
    }
    if (pools.empty()) result.lines.push_back("no pools yet: db pool add NAME FIRST LAST");
    result.json["pools"] = pools;
    return result;
  });
}

namespace {

// The report's records: since $1 (NULL: all), of station $2 (NULL: all).
// The time as record_time reads it (UTC, as the stations write it), which
// is indexed. A group is a station and the firmware its records name (a
// project's version, or an image file); the values counted are taken out
// of each record first, so that the groups are sorted on these few
// columns, not on whole records.
constexpr char kReportGroups[] = R"sql(
WITH r AS MATERIALIZED (
  SELECT station, record->>'project' AS project, record->>'projectVersion' AS project_version,
         record->>'image' AS image, record->>'imageSha256' AS image_sha256,
         record->>'exitCode' = '0' AS passed, (record->>'seconds')::float8 AS seconds
  FROM adapter_record
  WHERE ($1::timestamptz IS NULL OR record_time(record) >= $1::timestamptz)
    AND ($2::text IS NULL OR station = $2))
SELECT station, project, project_version, image, image_sha256, count(*) AS units,
       count(*) FILTER (WHERE passed) AS passed,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)::numeric, 1) AS median
FROM r GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, 2, 3, 4, 5)sql";
// The same records' failures, per group and final text, most first.
constexpr char kReportFailures[] = R"sql(
SELECT station, record->>'project' AS project, record->>'projectVersion' AS project_version,
       record->>'image' AS image, record->>'imageSha256' AS image_sha256,
       record->>'status' AS status, count(*) AS units
FROM adapter_record
WHERE ($1::timestamptz IS NULL OR record_time(record) >= $1::timestamptz)
  AND ($2::text IS NULL OR station = $2)
  AND record->>'exitCode' <> '0'
GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 7 DESC, 6)sql";

// A group of the report; its texts empty for NULL.
struct ReportGroup {
  std::string station, project, projectVersion, image, imageSha256;
  long long units = 0, passed = 0;
  std::string median;  // seconds, as the database wrote them; empty: none had seconds
  std::vector<std::pair<std::string, long long>> failed;  // by final text, most first
};
const std::vector<Column<ReportGroup>> kReportGroupColumns{
    {"station", &ReportGroup::station},
    {"project", &ReportGroup::project},
    {"project_version", &ReportGroup::projectVersion},
    {"image", &ReportGroup::image},
    {"image_sha256", &ReportGroup::imageSha256},
    {"units", &ReportGroup::units},
    {"passed", &ReportGroup::passed},
    {"median", &ReportGroup::median}};

struct ReportFailure {
  std::string station, project, projectVersion, image, imageSha256, status;
  long long units = 0;
};
const std::vector<Column<ReportFailure>> kReportFailureColumns{
    {"station", &ReportFailure::station},
    {"project", &ReportFailure::project},
    {"project_version", &ReportFailure::projectVersion},
    {"image", &ReportFailure::image},
    {"image_sha256", &ReportFailure::imageSha256},
    {"status", &ReportFailure::status},
    {"units", &ReportFailure::units}};

// What tells one group from another.
template <typename Row>
auto GroupOf(const Row& row) {
  return std::make_tuple(row.station, row.project, row.projectVersion, row.image, row.imageSha256);
}

// The groups and their failures, from one snapshot: records that come in
// between are in both or in neither.
base::Result<std::vector<ReportGroup>> ReadReport(pg::Connection& db, const std::string& since,
                                                  const std::string& station) {
  const std::vector<pg::Param> filter{since.empty() ? pg::Param() : since,
                                      station.empty() ? pg::Param() : station};
  const auto read = InOneSnapshot(db, {{kReportGroups, filter}, {kReportFailures, filter}});
  if (!read) return read.error();
  const pg::Result& groupRows = (*read)[0];
  const pg::Result& failureRows = (*read)[1];
  auto failures =
      ReadRows<ReportFailure>(failureRows, kReportFailureColumns,
                              [](const ReportFailure&) { return "a count of failures"; });
  if (!failures) return failures.error();
  auto groups = ReadRows<ReportGroup>(groupRows, kReportGroupColumns,
                                      [](const ReportGroup&) { return "a count of units"; });
  if (!groups) return groups.error();
  for (ReportGroup& group : *groups) {
    for (const ReportFailure& failure : *failures) {
      if (GroupOf(failure) == GroupOf(group))
        group.failed.emplace_back(failure.status, failure.units);
    }
  }
  return groups;
}

// "project NAME version N", or the image file the records name.
std::string FirmwareOf(const ReportGroup& group) {
  return group.project.empty() ? group.image
                               : "project " + group.project + " version " + group.projectVersion;
}

std::vector<std::string> ReportLines(const std::vector<ReportGroup>& groups) {
  std::vector<std::string> lines;
  for (const ReportGroup& group : groups) {
    lines.push_back(group.station + "  " + FirmwareOf(group) + " (SHA-256 " +
                    group.imageSha256.substr(0, 12) + "...)  units " + std::to_string(group.units) +
                    ", passed " + std::to_string(group.passed) + ", median " + group.median + " s");
    for (const auto& [text, count] : group.failed) {
      lines.push_back("    failed " + std::to_string(count) + "  " + text);
    }
  }
  if (groups.empty()) lines.push_back("no records");
  return lines;
}

base::Json ReportJson(const std::vector<ReportGroup>& groups) {
  base::Json entries = base::Json::array();
  for (const ReportGroup& group : groups) {
    base::Json entry = {{"station", group.station}};
    if (group.project.empty()) {
      entry["image"] = group.image;
    } else {
      entry["project"] = group.project;
      entry["projectVersion"] = ValueJson(Decimal::Of(group.projectVersion));
    }
    entry["imageSha256"] = group.imageSha256;
    entry["units"] = group.units;
    entry["passed"] = group.passed;
    base::Json byText = base::Json::object();
    for (const auto& [text, count] : group.failed) byText[text] = count;
    entry["failed"] = byText;
    // No median where the group's records have no seconds.
    entry["medianSeconds"] = ValueJson(Decimal::Of(group.median));
    entries.push_back(entry);
  }
  return entries;
}

// The records of one unit, and MACs given to it that no record accounts
// for.
constexpr char kUnitRecords[] = R"sql(
SELECT record->>'time' AS time, station, record->>'port' AS port,
       coalesce('project ' || (record->>'project') || ' version ' || (record->>'projectVersion'),
                record->>'image') AS firmware,
       record->>'imageSha256' AS image_sha256, record->>'status' AS status,
       coalesce(record->>'macWritten', record->>'macUnused') AS mac, record::text AS record
FROM adapter_record
WHERE id IN (SELECT id FROM unit_record WHERE usb_serial = $1 OR mac = $2 OR id = $3::uuid)
ORDER BY 1)sql";
// A MAC taken by a station that never came back has no record: its row
// in mac_given is all there is.
constexpr char kOrphanMacs[] = R"sql(
SELECT utc_text(taken_at) AS time,
       station, port, mac_text(mac) AS mac
FROM mac_given WHERE state = 'taken' AND mac = mac_number($1))sql";

struct FoundRecord {
  std::string time, station, port, firmware, imageSha256, status, mac, record;
};
const std::vector<Column<FoundRecord>> kFoundRecordColumns{
    {"time", &FoundRecord::time},
    {"station", &FoundRecord::station},
    {"port", &FoundRecord::port},
    {"firmware", &FoundRecord::firmware},
    {"image_sha256", &FoundRecord::imageSha256},
    {"status", &FoundRecord::status},
    {"mac", &FoundRecord::mac},
    {"record", &FoundRecord::record}};

struct OrphanMac {
  std::string time, station, port, mac;
};
const std::vector<Column<OrphanMac>> kOrphanMacColumns{{"time", &OrphanMac::time},
                                                       {"station", &OrphanMac::station},
                                                       {"port", &OrphanMac::port},
                                                       {"mac", &OrphanMac::mac}};

struct UnitHistory {
  std::vector<FoundRecord> records;
  std::vector<base::Json> stored;  // each record as it is stored
  std::vector<OrphanMac> orphans;
};

// The records and the MACs never accounted for, from one snapshot.
base::Result<UnitHistory> ReadUnitHistory(pg::Connection& db, const std::string& key) {
  const std::vector<pg::Param> unit = UnitKey(key);
  const auto read = InOneSnapshot(db, {{kUnitRecords, unit}, {kOrphanMacs, {unit[1]}}});
  if (!read) return read.error();
  const pg::Result& recordRows = (*read)[0];
  const pg::Result& orphanRows = (*read)[1];
  auto records = ReadRows<FoundRecord>(recordRows, kFoundRecordColumns);
  if (!records) return records.error();
  auto orphans = ReadRows<OrphanMac>(orphanRows, kOrphanMacColumns);
  if (!orphans) return orphans.error();
  UnitHistory history{std::move(*records), {}, std::move(*orphans)};
  for (const FoundRecord& record : history.records) {
    history.stored.push_back(base::Json::parse(record.record, nullptr, false));
    if (history.stored.back().is_discarded()) {
      return base::Error{base::ErrorKind::bad_value, "a stored record is not JSON"};
    }
  }
  return history;
}

std::vector<std::string> UnitHistoryLines(const UnitHistory& history, const std::string& key) {
  std::vector<std::string> lines;
  for (const FoundRecord& record : history.records) {
    lines.push_back(record.time + "  " + record.station + "  " + record.port + "  " +
                    record.firmware + " (SHA-256 " + record.imageSha256 + ")  MAC " + record.mac +
                    "  " + record.status);
  }
  for (const OrphanMac& orphan : history.orphans) {
    lines.push_back(orphan.time + "  " + orphan.station + "  " + orphan.port + "  MAC " +
                    orphan.mac +
                    " taken, never accounted for (the station stopped before it recorded the "
                    "adapter)");
  }
  if (history.records.empty() && history.orphans.empty()) lines.push_back("no record of " + key);
  return lines;
}

base::Json UnitHistoryJson(const UnitHistory& history) {
  base::Json records = base::Json::array();
  for (const base::Json& stored : history.stored) records.push_back(stored);
  for (const OrphanMac& orphan : history.orphans) {
    records.push_back({{"time", orphan.time},
                       {"station", orphan.station},
                       {"port", orphan.port},
                       {"macTaken", orphan.mac}});
  }
  return records;
}

}  // namespace

commands::CommandResult DbReport(const std::string& conninfo, const std::string& since,
                                 const std::string& station) {
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const auto groups = ReadReport(db, since, station);
    if (!groups) return Failed(groups.error());
    commands::CommandResult result;
    result.lines = ReportLines(*groups);
    result.json["report"] = ReportJson(*groups);
    return result;
  });
}

commands::CommandResult DbFind(const std::string& conninfo, const std::string& key) {
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const auto history = ReadUnitHistory(db, key);
    if (!history) return Failed(history.error());
    commands::CommandResult result;
    result.lines = UnitHistoryLines(*history, key);
    result.json["records"] = UnitHistoryJson(*history);
    return result;
  });
}

}  // namespace line
