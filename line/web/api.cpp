#include "line/web/api.h"

#include <span>

namespace line::web {

base::Json LineJson(const LineNow& line) {
  base::Json json{{"stations", RowsJson<StationNow>(line.stations, kStationNowColumns)},
                  {"adapters", RowsJson<AdapterInWork>(line.adapters, kAdapterInWorkColumns)},
                  {"recent", RowsJson<RecentResult>(line.recent, kRecentResultColumns)}};
  if (line.moreStations > 0) json["moreStations"] = line.moreStations;
  if (line.moreAdapters > 0) json["moreAdapters"] = line.moreAdapters;
  return json;
}

base::Json YieldJson(const Yield& yield) {
  base::Json json{{"hours", RowsJson<YieldCount>(yield.hours, kHourColumns)},
                  {"stations", RowsJson<YieldCount>(yield.stations, kStationYieldColumns)},
                  {"failures", RowsJson<FailureCount>(yield.failures, kFailureColumns)},
                  {"medianSeconds", ValueJson(yield.medianSeconds)}};
  if (yield.moreStations > 0) json["moreStations"] = yield.moreStations;
  if (yield.moreFailures > 0) json["moreFailures"] = yield.moreFailures;
  return json;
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
