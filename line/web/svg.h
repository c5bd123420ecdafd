// The charts of the pages, drawn here as SVG inside the HTML:
// deterministic, and testable as text.
#pragma once

#include <string>
#include <vector>

#include "line/web/html.h"

namespace line::web {

struct Bar {
  std::string label;
  long long passed = 0, failed = 0;
};

// Passed (green) under failed (red), one bar per label, drawn to scale;
// the <svg> element has `id`.
Html BarChart(const std::string& id, const std::vector<Bar>& bars);

}  // namespace line::web
