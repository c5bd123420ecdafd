#include "line/web/api.h"

#include <span>

namespace line::web {

base::Json LineJson(const LineNow& line) {
  return {{"stations", RowsJson<StationNow>(line.stations, kStationNowColumns)},
          {"adapters", RowsJson<AdapterInWork>(line.adapters, kAdapterInWorkColumns)},
          {"recent", RowsJson<RecentResult>(line.recent, kRecentResultColumns)}};
}

base::Json YieldJson(const Yield& yield) {
  return {{"hours", RowsJson<YieldCount>(yield.hours, kHourColumns)},
          {"stations", RowsJson<YieldCount>(yield.stations, kStationYieldColumns)},
          {"failures", RowsJson<FailureCount>(yield.failures, kFailureColumns)},
          {"medianSeconds", ValueJson(yield.medianSeconds)}};
}

base::Json UnitsJson(const UnitSearch& search, const UnitsPage& units) {
  base::Json records = RowsJson<UnitRecord>(units.records, kUnitColumns);
  if (search.past.empty()) {
    return {{"page", search.page}, {"more", units.more}, {"records", std::move(records)}};
  }
  return {{search.older ? "older" : "newer", search.past},
          {"moreNewer", units.moreNewer},
          {"more", units.more},
          {"records", std::move(records)}};
}

base::Json ProjectsJson(const std::vector<ProjectHistory>& projects) {
  // The project is the group's, not each row's: its column (the first)
  // is left out.
  const auto versionColumns = std::span(kVersionColumns).subspan(1);
  const auto releaseColumns = std::span(kReleaseColumns).subspan(1);
  base::Json list = base::Json::array();
  for (const ProjectHistory& project : projects) {
    list.push_back({{"project", ValueJson(project.project)},
                    {"versions", RowsJson<VersionRow>(project.versions, versionColumns)},
                    {"releases", RowsJson<ReleaseRow>(project.releases, releaseColumns)}});
  }
  return {{"projects", std::move(list)}};
}

}  // namespace line::web
