#include "line/line_database.h"

#include "line/db_ledger.h"
#include "line/live_state.h"
#include "line/release_watch.h"

namespace line {
namespace {

class Database : public station::Line {
 public:
  explicit Database(std::string conninfo)
      : conninfo_(std::move(conninfo)), client_(std::make_shared<LineClient>(conninfo_)) {}

  std::unique_ptr<station::Ledger> OpenLedger(const std::string& pool,
                                              const std::filesystem::path& spool,
                                              const std::string& station) override {
    return std::make_unique<DbLedger>(conninfo_, pool, spool, station, client_);
  }
  std::unique_ptr<station::Releases> WatchReleases(const std::string& project,
                                                  const signing::Trust& trust) override {
    return std::make_unique<ReleaseWatch>(conninfo_, project, trust, client_);
  }
  std::unique_ptr<station::LiveReport> ReportLive(const std::string& station) override {
    return std::make_unique<LiveState>(station, client_);
  }

 private:
  const std::string conninfo_;
  // One for the station: every part's work on one thread and connection.
  const std::shared_ptr<LineClient> client_;
};

}  // namespace

std::unique_ptr<station::Line> LineDatabase(const std::string& conninfo) {
  return std::make_unique<Database>(conninfo);
}

}  // namespace line
