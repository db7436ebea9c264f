#pragma once

// The layout of a panel-marking window: the instructions on a strip below the view, and where on the
// screen the window goes.

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <vector>

#include "panels/panel_finder.hpp"

namespace rzcal {

// What the operator is told below the panels: how to mark, and what the finder proposed or why it
// proposed nothing. Drawn on a strip under each shown view, never into the composite, so it neither zooms
// nor hides a panel.
inline constexpr char kAcceptProposalKey = 'a';
std::vector<std::string> MarkingInstructions(const std::optional<PanelProposal>& proposal);
// `view` with the strip of `lines` (at most three) below it: the image the window shows. The view's rows
// keep their display coordinates; the strip's rows lie below the last, its height the same for any lines.
cv::Mat WithInstructions(const cv::Mat& view, const std::vector<std::string>& lines);

// Where the window goes: the shown image scaled down (never up) to fit the screen, room left for the
// window's frame and a panel of the desktop, centred. The image keeps its pixels; only the window is smaller.
struct MarkingWindowPlace {
  cv::Size size;
  cv::Point position;
};
MarkingWindowPlace PlaceMarkingWindow(const cv::Size& shown, const cv::Size& screen);

}  // namespace rzcal
