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
#include "link/parameters.h"
#include "station/mac_pool.h"

namespace line {

Opened Open(const std::string& conninfo, bool schemaNeeded) {
  Opened opened;
  const std::string problem = pg::ConninfoProblem(conninfo);
  if (!problem.empty()) {
    opened.refused = commands::Refused(commands::kExitUsageError, "--db", problem);
    return opened;
  }
  opened.connection = std::make_unique<pg::Connection>(conninfo);
  if (!opened.connection->Ok()) {
    opened.refused = LineRefused(pg::kDatabaseSubject, opened.connection->Failure());
  } else if (schemaNeeded) {
    const std::string schema = SchemaProblem(*opened.connection);
    if (!schema.empty()) {
      opened.refused = LineRefused(pg::kDatabaseSubject, {base::ErrorKind::rules, schema});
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

base::Json FieldNumber(const pg::Result& rows, int row, int column) {
  const base::Json number = base::Json::parse(Field(rows, row, column), nullptr, false);
  return number.is_number() ? number : base::Json();
}

base::Json FieldNumber(const pg::Result& rows, int row, const char* column) {
  return FieldNumber(rows, row, rows.Column(column));
}

namespace {

std::optional<std::uint64_t> MacOf(const std::string& text) {
  const auto mac = devlink::ParseNumberText(text, 64);
  if (!mac || *mac >= station::kMacLimit) return std::nullopt;
  return mac;
}

}  // namespace

bool RecordIdText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string NewestFirstKey(const std::string& time) {
  return "coalesce(" + time + ", 'infinity'::timestamptz)";
}

std::vector<pg::Param> UnitKey(const std::string& key) {
  const std::optional<std::uint64_t> mac = devlink::ParseMacText(key);
  return {key, mac ? pg::Param(station::MacNumberText(*mac)) : pg::Param(),
          RecordIdText(key) ? pg::Param(key) : pg::Param()};
}

commands::CommandResult DbInit(const std::string& conninfo) {
  return OnDatabase(
      conninfo,
      [&conninfo](pg::Connection& db) {
        const base::Result<Migrated> migrated = MigrateSchema(db);
        if (!migrated) return LineRefused(pg::kDatabaseSubject, migrated.error());
        commands::CommandResult result;
        const base::Json steps = migrated->applied;
        result.lines.push_back(migrated->applied.empty()
                                   ? "schema version " + std::to_string(migrated->version) +
                                         ": up to date, nothing changed"
                                   : "schema version " + std::to_string(migrated->version) + ": " +
                                         std::to_string(steps.size()) + " step(s) applied");
        result.json["schemaVersion"] = migrated->version;
        result.json["applied"] = steps;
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

commands::CommandResult DbReport(const std::string& conninfo, const std::string& since,
                                 const std::string& station) {
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const std::vector<pg::Param> filter{since.empty() ? pg::Param() : since,
                                        station.empty() ? pg::Param() : station};
    // The time as record_time reads it (UTC, as the stations write it),
    // which is indexed.
    constexpr char kWhere[] =
        " FROM adapter_record WHERE ($1::timestamptz IS NULL OR record_time(record) >= "
        "$1::timestamptz) AND ($2::text IS NULL OR station = $2)";
    // A group: the station, and the firmware its records name (a project's
    // version, or an image file), columns 0 to 4.
    constexpr int kGroupColumns = 5;
    constexpr char kGroup[] =
        "station, record->>'project' AS project, record->>'projectVersion' AS project_version, "
        "record->>'image' AS image, record->>'imageSha256' AS image_sha256";
    // The groups and their failures from one snapshot: records that come
    // in between are in both or in neither.
    pg::Transaction snapshot(db, pg::Transaction::Mode::readOnlySnapshot);
    if (!snapshot.Begun().Ok()) return Failed(snapshot.Begun());
    // The values counted taken out of each record first, so that the
    // groups are sorted on these few columns, not on whole records.
    const pg::Result groups = snapshot.Exec(
        std::string("WITH r AS MATERIALIZED (SELECT ") + kGroup +
            ", record->>'exitCode' = '0' AS passed, (record->>'seconds')::float8 AS seconds" +
            kWhere +
            ") SELECT station, project, project_version, image, image_sha256, count(*) AS units, "
            "count(*) FILTER (WHERE passed) AS passed, round(percentile_cont(0.5) WITHIN GROUP "
            "(ORDER BY seconds)::numeric, 1) AS median FROM r GROUP BY 1, 2, 3, 4, 5 ORDER BY 1, "
            "2, 3, 4, 5",
        filter);
    if (!groups.Ok()) return Failed(groups);
    const pg::Result failures = snapshot.Exec(
        std::string("SELECT ") + kGroup + ", record->>'status' AS status, count(*) AS units" +
            kWhere + " AND record->>'exitCode' <> '0' GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 7 DESC, 6",
        filter);
    if (!failures.Ok()) return Failed(failures);
    const auto group = [](const pg::Result& rows, int row) {
      std::vector<std::string> key;
      for (int column = 0; column < kGroupColumns; ++column)
        key.push_back(Field(rows, row, column));
      return key;
    };
    std::map<std::vector<std::string>, std::vector<std::pair<std::string, long long>>> failed;
    for (int row = 0; row < failures.Rows(); ++row) {
      const std::optional<long long> count = failures.Integer(row, "units");
      if (!count) return BadValue("a count of failures");
      failed[group(failures, row)].emplace_back(failures.Text(row, "status"), *count);
    }
    commands::CommandResult result;
    base::Json entries = base::Json::array();
    for (int row = 0; row < groups.Rows(); ++row) {
      const std::string host = groups.Text(row, "station"), project = groups.Text(row, "project"),
                        version = groups.Text(row, "project_version"),
                        sha = groups.Text(row, "image_sha256");
      const std::optional<long long> units = groups.Integer(row, "units"),
                                     passed = groups.Integer(row, "passed");
      if (!units || !passed) return BadValue("a count of units");
      const std::string firmware = project.empty() ? groups.Text(row, "image")
                                                   : "project " + project + " version " + version;
      result.lines.push_back(host + "  " + firmware + " (SHA-256 " + sha.substr(0, 12) +
                             "...)  units " + std::to_string(*units) + ", passed " +
                             std::to_string(*passed) + ", median " + groups.Text(row, "median") +
                             " s");
      base::Json byText = base::Json::object();
      for (const auto& [text, count] : failed[group(groups, row)]) {
        result.lines.push_back("    failed " + std::to_string(count) + "  " + text);
        byText[text] = count;
      }
      base::Json entry = {{"station", host}};
      if (project.empty()) {
        entry["image"] = firmware;
      } else {
        entry["project"] = project;
        entry["projectVersion"] = FieldNumber(groups, row, "project_version");
      }
      entry["imageSha256"] = sha;
      entry["units"] = *units;
      entry["passed"] = *passed;
      entry["failed"] = byText;
      // No median where the group's records have no seconds.
      entry["medianSeconds"] = FieldNumber(groups, row, "median");
      entries.push_back(entry);
    }
    if (entries.empty()) result.lines.push_back("no records");
    result.json["report"] = entries;
    return result;
  });
}

commands::CommandResult DbFind(const std::string& conninfo, const std::string& key) {
  return OnDatabase(conninfo, [&](pg::Connection& db) {
    const std::vector<pg::Param> unit = UnitKey(key);
    // The records and the MACs never accounted for from one snapshot.
    pg::Transaction snapshot(db, pg::Transaction::Mode::readOnlySnapshot);
    if (!snapshot.Begun().Ok()) return Failed(snapshot.Begun());
    const pg::Result rows = snapshot.Exec(
        "SELECT record->>'time' AS time, station, record->>'port' AS port, coalesce('project ' "
        "|| (record->>'project') || ' version ' || (record->>'projectVersion'), "
        "record->>'image') AS firmware, record->>'imageSha256' AS image_sha256, "
        "record->>'status' AS status, coalesce(record->>'macWritten', record->>'macUnused') AS "
        "mac, record::text AS record FROM adapter_record WHERE id IN (SELECT id FROM "
        "unit_record WHERE " +
            std::string(kUnitMatch) + ") ORDER BY 1",
        unit);
    if (!rows.Ok()) return Failed(rows);
    // A MAC taken by a station that never came back has no record: its row
    // in mac_given is all there is.
    const pg::Result orphans = snapshot.Exec(
        "SELECT utc_text(taken_at) AS time, station, port, mac_text(mac) AS mac FROM mac_given "
        "WHERE state = 'taken' AND mac = mac_number($1)",
        {unit[1]});
    if (!orphans.Ok()) return Failed(orphans);
    commands::CommandResult result;
    base::Json records = base::Json::array();
    for (int row = 0; row < rows.Rows(); ++row) {
      result.lines.push_back(rows.Text(row, "time") + "  " + rows.Text(row, "station") + "  " +
                             rows.Text(row, "port") + "  " + rows.Text(row, "firmware") +
                             " (SHA-256 " + rows.Text(row, "image_sha256") + ")  MAC " +
                             rows.Text(row, "mac") + "  " + rows.Text(row, "status"));
      base::Json record = base::Json::parse(rows.Text(row, "record"), nullptr, false);
      if (record.is_discarded()) {
        return LineRefused(pg::kDatabaseSubject,
                           {base::ErrorKind::bad_value, "a stored record is not JSON"});
      }
      records.push_back(std::move(record));
    }
    for (int row = 0; row < orphans.Rows(); ++row) {
      const std::string line = orphans.Text(row, "time") + "  " + orphans.Text(row, "station") +
                               "  " + orphans.Text(row, "port") + "  MAC " +
                               orphans.Text(row, "mac") +
                               " taken, never accounted for (the station stopped before it "
                               "recorded the adapter)";
      result.lines.push_back(line);
      records.push_back({{"time", orphans.Text(row, "time")},
                         {"station", orphans.Text(row, "station")},
                         {"port", orphans.Text(row, "port")},
                         {"macTaken", orphans.Text(row, "mac")}});
    }
    if (records.empty()) result.lines.push_back("no record of " + key);
    result.json["records"] = records;
    return result;
  });
}

}  // namespace line
