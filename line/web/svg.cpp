#include "line/web/svg.h"

#include <algorithm>

#include "base/text.h"

namespace line::web {
namespace {

Html Coordinate(double value) { return Html::Text(base::Format("%.1f", value)); }
Html Number(long long value) { return Html::Text(std::to_string(value)); }

Html Rect(double x, double y, double width, double height, Html fill) {
  return Html::Markup("<rect x=\"") + Coordinate(x) + Html::Markup("\" y=\"") + Coordinate(y) +
         Html::Markup("\" width=\"") + Coordinate(width) + Html::Markup("\" height=\"") +
         Coordinate(height) + Html::Markup("\" fill=\"") + fill + Html::Markup("\"/>");
}

}  // namespace

Html BarChart(const std::string& id, const std::vector<Bar>& bars) {
  constexpr int kWidth = 960, kHeight = 240, kLeft = 40, kBottom = 40, kTop = 10;
  constexpr int kPlot = kHeight - kBottom - kTop;
  // Starts at 1, so bars that are all zero don't lead to a division by zero below.
  long long most = 1;
  for (const Bar& bar : bars) most = std::max(most, bar.passed + bar.failed);
  const double slot = bars.empty() ? 0 : double(kWidth - kLeft) / double(bars.size());
  Html svg = Html::Markup("<svg id=\"") + Html::Text(id) +
             Html::Markup("\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ") +
             Number(kWidth) + Html::Markup(" ") + Number(kHeight) +
             Html::Markup("\" role=\"img\"><text x=\"0\" y=\"") + Number(kTop + 10) +
             Html::Markup("\" font-size=\"12\">") + Number(most) +
             Html::Markup("</text><line x1=\"") + Number(kLeft - 4) + Html::Markup("\" y1=\"") +
             Number(kTop + kPlot) + Html::Markup("\" x2=\"") + Number(kWidth) +
             Html::Markup("\" y2=\"") + Number(kTop + kPlot) + Html::Markup("\" stroke=\"#888\"/>");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    // The bar takes the middle 70 % of its slot. With two bars a slot is 460 wide, so they start
    // at 109 and 569, each 322 wide.
    const double x = kLeft + slot * double(i) + slot * 0.15, width = slot * 0.7;
    // Converted to double before dividing, or whole-number division would cut the heights. With 30
    // passed, 10 failed and a `most` of 40, the heights are 142.5 and 47.5 of the 190 available.
    const double passed = double(kPlot) * double(bar.passed) / double(most);
    const double failed = double(kPlot) * double(bar.failed) / double(most);
    const double base = kTop + kPlot;
    const Html label = Html::Text(bar.label);
    // SVG's y grows downward, so each rectangle starts at its top edge: in that example passed
    // begins at 57.5 and failed at 10, the top of the plot.
    svg += Html::Markup("<g class=\"bar\" data-label=\"") + label +
           Html::Markup("\" data-passed=\"") + Number(bar.passed) +
           Html::Markup("\" data-failed=\"") + Number(bar.failed) + Html::Markup("\"><title>") +
           label + Html::Markup(": ") + Number(bar.passed) + Html::Markup(" passed, ") +
           Number(bar.failed) + Html::Markup(" failed</title>") +
           Rect(x, base - passed, width, passed, Html::Markup("#2e7d32")) +
           Rect(x, base - passed - failed, width, failed, Html::Markup("#c62828")) +
           Html::Markup("<text x=\"") + Coordinate(x + width / 2) + Html::Markup("\" y=\"") +
           Number(kHeight - kBottom + 16) +
           Html::Markup("\" font-size=\"11\" text-anchor=\"middle\">") + label +
           Html::Markup("</text></g>");
  }
  return svg + Html::Markup("</svg>");
}

}  // namespace line::web
