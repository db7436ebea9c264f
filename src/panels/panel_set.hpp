#pragma once

// What a marking of reference panels leaves for the run: per panel set (ground or airborne) its images,
// the rectangles the operator dragged over the panels and the homographies that put each image on the
// 761 nm grid.

#include <array>
#include <filesystem>
#include <opencv2/core/matx.hpp>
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
