// What the tests of the line's database share: one PostgreSQL server of
// the tests' own for all cases, a new database for each, and the db
// commands and station run against it.
#pragma once

#include <sstream>

#include "line/schema.h"
#include "tests/pg_server.h"
#include "tests/station_fixture.h"

namespace station_testing {

using testing_support::PgServer;

constexpr char kPool[] = "line";

class DbTest : public testing_support::WithPgDatabase<StationTest> {
 protected:
  CliRun Db(std::vector<std::string> words) {
    words.insert(words.end(), {"--db", db_});
    return RunCli(words);
  }
  // A person's login role (the server's, so made once) in `group`, and
  // the conninfo that logs in as it; a password for logins over TCP.
  std::string Person(const std::string& name, const std::string& group,
                     const std::string& password = {}) const {
    const std::string login = password.empty() ? " LOGIN" : " LOGIN PASSWORD '" + password + "'";
    Query("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + name +
          "') THEN CREATE ROLE " + name + login + "; END IF; IF NOT pg_has_role('" + name + "', '" +
          group + "', 'MEMBER') THEN GRANT " + group + " TO " + name + "; END IF; END$$");
    return db_ + " user=" + name;
  }
  // The docs' viewer, who serves the line's page, once the groups are
  // there.
  std::string Viewer() const { return Person("shift", line::kViewerRole); }
  // A schema and a pool of 256 MACs from kFirstMac.
  void MakePool() {
    ASSERT_EQ(Db({"db", "init"}).code, 0);
    ASSERT_EQ(
        Db({"db", "pool", "add", kPool, MacNumberText(kFirstMac), MacNumberText(kFirstMac + 255)})
            .code,
        0);
  }
  fs::path Spool() const { return dir_.Path() / "spool"; }
  std::vector<std::string> DbStationArguments(const std::string& glob) const {
    return DbStationArguments(glob, db_);
  }
  std::vector<std::string> DbStationArguments(const std::string& glob,
                                              const std::string& conninfo) const {
    return {"--json",     "station", "--image", image_.string(), "--retries",
            "3",          "--watch", glob,      "--db",          conninfo,
            "--mac-pool", kPool,     "--spool", Spool().string()};
  }
  // The MACs the database holds as written and verified, in order.
  std::vector<std::uint64_t> VerifiedMacs() const {
    const std::string list = Query(
        "SELECT coalesce(string_agg(mac::text, ',' ORDER BY mac), '') FROM mac_given WHERE state = "
        "'verified'");
    std::vector<std::uint64_t> macs;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) macs.push_back(std::stoull(item));
    return macs;
  }
  std::vector<std::uint64_t> FirstMacs(std::uint64_t count) const {
    std::vector<std::uint64_t> macs;
    for (std::uint64_t i = 0; i < count; ++i) macs.push_back(kFirstMac + i);
    return macs;
  }

 private:
  static std::string MacNumberText(std::uint64_t mac) { return station::MacNumberText(mac); }
};

}  // namespace station_testing
