// The /api/ pages: the JSON of what the queries read, which the live
// events send as well.
#pragma once

#include <vector>

#include "base/json.h"
#include "line/web/queries.h"

namespace line::web {

// {"stations", "adapters", "recent"}, and "moreStations" and
// "moreAdapters" when the lists leave rows out: how many.
base::Json LineJson(const LineNow& line);
// {"hours", "stations", "failures", "medianSeconds"}, and "moreStations"
// and "moreFailures" when the lists leave rows out: how many.
base::Json YieldJson(const Yield& yield);
// {"page", "more", "records"}: a page by its number; "more": there are
// more, older ones. A page past a record is {"older" or "newer": its id,
// "moreNewer", "more", "records"}: "moreNewer", there are newer records
// than the page's first.
base::Json UnitsJson(const UnitSearch& search, const UnitsPage& units);
// {"projects": [{"project", "versions", "releases"}]}, each version and
// release without the project it is under.
base::Json ProjectsJson(const std::vector<ProjectHistory>& projects);

}  // namespace line::web
