/*
 * Holds the arithmetic and counting rules behind the marking windows. updata_image cuts and
 * enlarges the crops and reports where they start and how large they are. CompositePoint and
 * DisplayPoint convert through those same numbers, so the state's col_start, row_start and
 * factor_new must belong to the view on display. EndOfGroup judges one group by its level counts,
 * CountSetLevels the whole set by its rectangle table.
 */
#include "panels/marking_model.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>

namespace rzcal {
namespace {

// Halves to the even neighbour, as the view arithmetic is defined.
int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

const char* SetWord(int gray_type) { return gray_type == 0 ? "地面" : "空中"; }

}  // namespace

// gray_tif_all is declared first and so initialised first; row_all reads its rows because
// `composite` has been moved from by then. channel_num must be at least 1.
gray_window_state::gray_window_state(cv::Mat composite, std::string name, int first_image, int channel_num)
    : gray_tif_all(std::move(composite)),
      window_name(std::move(name)),
      group_start(first_image),
      factor(channel_num, 1.0),
      col_all(channel_num),
      row_all(channel_num, gray_tif_all.rows / 2),
      col_start(channel_num, 0),
      row_start(channel_num, 0),
      factor_new(channel_num, 1.0),
      level_count(channel_num, 0) {
  const int width = gray_tif_all.cols / channel_num;
  for (int k = 0; k < channel_num; ++k) col_all[k] = width / 2 + width * k;
}

PanelView updata_image(const cv::Mat& img2, const std::vector<double>& factor, const std::vector<int>& col_all,
                       const std::vector<int>& row_all, cv::Point point3) {
  const int channel_num = static_cast<int>(factor.size());
  const int image_width = img2.cols / channel_num;
  const int image_height = img2.rows;
  PanelView view{img2.clone(), std::vector<int>(channel_num), std::vector<int>(channel_num),
                 std::vector<double>(channel_num)};
  const bool first_panel = point3.x < image_width;
  for (int k = 0; k < channel_num; ++k) {
    // A point in the first panel shows every panel through the first panel's crop.
    const int source = first_panel ? 0 : k;
    // Truncation keeps the crop's size even: a 600 x 480 panel at factor 1.1 gives hw 272 and hh
    // 218, a crop of 544 x 436.
    const int hh = static_cast<int>(image_height / factor[source] / 2);
    const int hw = static_cast<int>(image_width / factor[source] / 2);
    const int centre_col = col_all[source] - image_width * source;
    // Centred on the point where it can be; near an edge the crop keeps its size and moves inside the
    // image, so that zooming out to factor 1 shows the whole image again wherever the pointer is.
    int row_begin = std::clamp(row_all[source] - hh, 0, std::max(0, image_height - 2 * hh));
    int row_end = std::min(image_height, row_begin + 2 * hh);
    int col_begin = std::clamp(centre_col - hw, 0, std::max(0, image_width - 2 * hw));
    int col_end = std::min(image_width, col_begin + 2 * hw);
    const double rh = static_cast<double>(row_end - row_begin) / image_height;
    const double rw = static_cast<double>(col_end - col_begin) / image_width;
    // The point transforms scale x and y by one factor, so the smaller share wins. In the 600 x
    // 480 case rh is 0.9083 and rw 0.9067: the rows shrink from 436 to 435 and factor_new becomes
    // 0.9067, not 1 / 1.1.
    if (rh > rw) {
      row_end = row_begin + RoundEven(rw * image_height);
      view.factor_new[k] = rw;
    } else {
      col_end = col_begin + RoundEven(rh * image_width);
      view.factor_new[k] = rh;
    }
    view.col_start[k] = col_begin;
    view.row_start[k] = row_begin;
    const cv::Mat crop =
        img2(cv::Range(row_begin, row_end), cv::Range(image_width * k + col_begin, image_width * k + col_end));
    // A header onto view.image with the target size and type already, so resize writes into the
    // view itself.
    cv::Mat panel = view.image(cv::Rect(image_width * k, 0, image_width, image_height));
    cv::resize(crop, panel, cv::Size(image_width, image_height), 0, 0, cv::INTER_LINEAR);
  }
  return view;
}

cv::Point gray_window_state::CompositePoint(int m, cv::Point in_panel) const {
  return {RoundEven(in_panel.x * factor_new[m]) + col_start[m] + kDisplayPanelWidth * m,
          RoundEven(in_panel.y * factor_new[m]) + row_start[m]};
}

// The result includes the panel's left edge, which CompositePoint's argument leaves out. Rounding
// can lose a pixel: in panel 1 with factor_new 0.5 and col_start 150, in-panel x 101 becomes
// composite 800, which returns as display 700, in-panel 100.
cv::Point gray_window_state::DisplayPoint(int m, cv::Point composite) const {
  const int panel_left = kDisplayPanelWidth * m;
  return {static_cast<int>(std::lround((composite.x - panel_left - col_start[m]) / factor_new[m])) + panel_left,
          static_cast<int>(std::lround((composite.y - row_start[m]) / factor_new[m]))};
}

PanelRectangleTable FreshRectangleTable(int groups, int channel_num) {
  return PanelRectangleTable(
      groups, std::vector<std::vector<PanelRectangle>>(gray_number_max, std::vector<PanelRectangle>(channel_num)));
}

std::string TooManyLevelsWarning() { return "请框选" + std::to_string(gray_number_max) + "阶灰板！"; }

GroupEnd EndOfGroup(const std::vector<int>& level_count) {
  // Tested before the sum, so {3, 2, 2} stops the marking instead of being reported as unequal.
  // level_count must not be empty.
  if (*std::max_element(level_count.begin(), level_count.end()) > gray_number_max) return GroupEnd::kStopMarking;
  const int sum = std::accumulate(level_count.begin(), level_count.end(), 0);
  if (sum % static_cast<int>(level_count.size()) != 0) return GroupEnd::kUnequalLevels;
  return GroupEnd::kNext;
}

std::optional<std::string> MarkingRefusal(int gray_type, std::size_t image_count, int channel_num) {
  // Needs its own test: 0 % channel_num is 0 and would pass as whole groups.
  if (image_count == 0) return std::string("暂未选择") + SetWord(gray_type) + "灰板影像！";
  if (image_count % channel_num != 0) return std::string(SetWord(gray_type)) + "灰板数量错误！";
  return std::nullopt;
}

SetLevelCount CountSetLevels(const PanelRectangleTable& gray_area, int gray_type) {
  int total = 0;
  for (std::size_t g = 0; g < gray_area.size(); ++g) {
    int count = gray_number_max;
    for (int l = 0; l < gray_number_max; ++l) {
      // The size tests come first, so a missing level or slot counts as unmarked and is not
      // indexed.
      if (l >= static_cast<int>(gray_area[g].size()) || gray_area[g][l].empty() ||
          IsEmptyRectangle(gray_area[g][l][0])) {
        --count;
      }
    }
    if (count == 0) {
      return {std::nullopt, "第" + std::to_string(g + 1) + "组" + SetWord(gray_type) + "灰板影像未正确框选！"};
    }
    total += count;
  }
  const int groups = static_cast<int>(gray_area.size());
  if (groups == 0) return {std::nullopt, "第1组" + std::string(SetWord(gray_type)) + "灰板影像未正确框选！"};
  // With gray_number_max at 2 and empty groups already refused, a group counts 1 or 2, so the
  // total divides evenly only when the groups agree: 1 + 2 + 2 = 5 fails for three groups.
  if (total % groups != 0) {
    return {std::nullopt, gray_type == 0 ? "地面灰板  不同影像框选阶数不同！" : "空中灰板 不同影像框选阶数不同！"};
  }
  return {total / groups, ""};
}

}  // namespace rzcal
