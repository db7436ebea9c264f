#pragma once

// What a marking of reference panels leaves for the run: per panel set (ground or airborne) its images,
// the rectangles the operator dragged over the panels and the homographies that put each image on the
// 761 nm grid.

#include <algorithm>
#include <array>
#include <filesystem>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <vector>

namespace rzcal {

// Up to this many panel levels (panels of different brightness) are marked per panel group.
inline constexpr int gray_number_max = 2;

// Composite coordinates (camera slot k occupies columns 600k to 600k + 599), in the order a drag stores
// them: release column, release row, press column, press row. All zero: unmarked.
using PanelRectangle = std::array<int, 4>;

// A rectangle counts as unmarked when its release column and press row are both 0.
inline bool IsEmptyRectangle(const PanelRectangle& rectangle) { return rectangle[0] == 0 && rectangle[3] == 0; }

// The one transform between the composite and a camera (cameras `camera_width` columns wide): camera slot
// `slot`'s pixels of a composite rectangle, whichever corner its drag began at.
inline cv::Rect CameraRectangle(const PanelRectangle& rectangle, int slot, int camera_width) {
  const auto [release_col, release_row, press_col, press_row] = rectangle;
  const int offset = camera_width * slot;
  const int left = std::min(press_col, release_col) - offset;
  const int top = std::min(press_row, release_row);
  return {left, top, std::max(press_col, release_col) - offset - left, std::max(press_row, release_row) - top};
}
// And back: the composite rectangle of camera pixels `rect`, stored as a drag from its top-left corner.
inline PanelRectangle CompositeRectangle(const cv::Rect& rect, int slot, int camera_width) {
  const int offset = camera_width * slot;
  return {rect.x + rect.width + offset, rect.y + rect.height, rect.x + offset, rect.y};
}

// Indexed [panel group][level][camera slot].
using PanelRectangleTable = std::vector<std::vector<std::vector<PanelRectangle>>>;

// Indexed [panel group][camera slot]: camera pixel -> 761 nm grid. The 761 nm slot has none.
using PanelHomographies = std::vector<std::vector<std::optional<cv::Matx33d>>>;

struct PanelSet {
  std::vector<std::filesystem::path> images;  // consecutive panel groups of `channel_num` images, slot order
  PanelRectangleTable gray_area;
  std::optional<PanelHomographies> homographies;  // none: found from the images as the marking finds them
};

// Whether the first rectangle of the table (first group, first level, first slot) is marked.
inline bool FirstRectangleMarked(const PanelRectangleTable& table) {
  return !table.empty() && !table[0].empty() && !table[0][0].empty() && !IsEmptyRectangle(table[0][0][0]);
}

}  // namespace rzcal
