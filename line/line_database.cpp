#include "line/line_database.h"

#include "line/db_ledger.h"
#include "line/live_state.h"
#include "line/release_watch.h"

namespace line {
namespace {

class Database : public station::Line {
 public:
  explicit Database(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  std::unique_ptr<station::Ledger> OpenLedger(const std::string& pool,
                                              const std::filesystem::path& spool,
                                              const std::string& station) override {
    return std::make_unique<DbLedger>(conninfo_, pool, spool, station);
  }
  std::unique_ptr<station::Releases> WatchReleases(const std::string& project) override {
    return std::make_unique<ReleaseWatch>(conninfo_, project);
  }
  std::unique_ptr<station::LiveReport> ReportLive(const std::string& station) override {
    return std::make_unique<LiveState>(conninfo_, station);
  }

 private:
  const std::string conninfo_;
};

}  // namespace

std::unique_ptr<station::Line> LineDatabase(const std::string& conninfo) {
  return std::make_unique<Database>(conninfo);
}

}  // namespace line
