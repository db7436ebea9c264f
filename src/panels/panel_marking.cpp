#include "panels/panel_marking.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "core/messages.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/demosaic.hpp"
#include "registration/registration.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Halves to the even neighbour, as the view arithmetic is defined.
int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kCyan(255, 255, 0);
const cv::Scalar kMagenta(255, 0, 255);
const cv::Scalar kWhite(255, 255, 255);

// The value at fractional rank `rank` of `values` (reordered), linear between neighbours.
double ValueAtRank(std::vector<double>& values, double rank) {
  const auto low = static_cast<std::size_t>(std::floor(rank));
  std::nth_element(values.begin(), values.begin() + low, values.end());
  const double low_value = values[low];
  if (low + 1 >= values.size()) return low_value;
  const double high_value = *std::min_element(values.begin() + low + 1, values.end());
  return low_value + (rank - low) * (high_value - low_value);
}

const char* SetWord(int gray_type) { return gray_type == 0 ? "地面" : "空中"; }

}  // namespace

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
    cv::Mat panel = view.image(cv::Rect(image_width * k, 0, image_width, image_height));
    cv::resize(crop, panel, cv::Size(image_width, image_height), 0, 0, cv::INTER_LINEAR);
  }
  return view;
}

cv::Mat StretchPanelImage(const cv::Mat& image) {
  cv::Mat values64;
  image.convertTo(values64, CV_64F);
  values64 = values64.reshape(1, 1).clone();
  std::vector<double> values(values64.begin<double>(), values64.end<double>());
  cv::Mat stretched(image.size(), CV_8U, cv::Scalar(0));
  if (values.empty()) return stretched;
  const double last = static_cast<double>(values.size() - 1);
  const double a = ValueAtRank(values, 0.1 * last);
  const double b = ValueAtRank(values, 0.9 * last);
  const double c = a - 0.1 * (b - a);
  const double d = b + 0.5 * (b - a);
  if (!(d > c)) return stretched;
  cv::Mat source;
  image.convertTo(source, CV_64F);
  for (int row = 0; row < source.rows; ++row) {
    const double* in = source.ptr<double>(row);
    std::uint8_t* out = stretched.ptr<std::uint8_t>(row);
    for (int col = 0; col < source.cols; ++col) {
      const double scaled = std::clamp((in[col] - c) / (d - c) * 255.0, 0.0, 255.0);
      out[col] = std::isnan(scaled) ? 0 : static_cast<std::uint8_t>(scaled);
    }
  }
  return stretched;
}

void DrawPanelTitles(cv::Mat& composite, const std::vector<std::string>& titles) {
  // The window shows the composite at about 0.4 of its size: thin strokes on a black outline stay
  // readable there, and each title is kept within its own panel.
  constexpr int kFont = cv::FONT_HERSHEY_COMPLEX;
  double scale = 1.0;
  for (const std::string& title : titles) {
    int baseline = 0;
    const int width = cv::getTextSize(title, kFont, 1.0, 2, &baseline).width;
    if (width > 0) scale = std::min(scale, 0.95 * kDisplayPanelWidth / width);
  }
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const cv::Scalar colour = titles[i] == kWaitingTitle ? kRed : kCyan;
    const cv::Point origin(kDisplayPanelWidth * static_cast<int>(i) + 4, 30);
    cv::putText(composite, titles[i], origin, kFont, scale, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
    cv::putText(composite, titles[i], origin, kFont, scale, colour, 2, cv::LINE_AA);
  }
}

std::vector<std::string> MarkingInstructions(const std::optional<PanelProposal>& proposal) {
  std::vector<std::string> lines = {
      tr("Drag over panel 1, then panel 2, in the first image (750nm). Drag in another image to correct its "
         "rectangle."),
      tr("Wheel: zoom. Any key: end this group.")};
  if (proposal && proposal->found()) {
    lines.back() += " " + Fill(proposal->levels.size() == 1
                                   ? tr("Key {0}: accept the proposal (magenta, {1} panel) and end the group.")
                                   : tr("Key {0}: accept the proposal (magenta, {1} panels) and end the group."),
                               {std::string(1, kAcceptProposalKey), std::to_string(proposal->levels.size())});
  } else if (proposal) {
    lines.push_back(Fill(tr("No proposal: {0}"), {proposal->refusal}));
  }
  return lines;
}

namespace {

// Text beyond ASCII (the instructions in Chinese) drawn with a CJK face that fontconfig finds; OpenCV's
// own fonts have Latin letters only. None when no such face is installed.
cv::Ptr<cv::freetype::FreeType2> WideTextFont() {
  static const cv::Ptr<cv::freetype::FreeType2> font = []() -> cv::Ptr<cv::freetype::FreeType2> {
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(":lang=zh-cn"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return nullptr;
    FcChar8* file = nullptr;
    int index = 0;
    std::string path;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) path = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    FcPatternDestroy(match);
    if (path.empty()) return nullptr;
    try {
      cv::Ptr<cv::freetype::FreeType2> loaded = cv::freetype::createFreeType2();
      loaded->loadFontData(path, index);
      return loaded;
    } catch (const cv::Exception&) {
      return nullptr;
    }
  }();
  return font;
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::vector<std::string> PanelMouseHandler::Instructions() const {
  // A proposal a drag replaced has nothing left to accept.
  if (proposal_ && proposal_->found() && !proposal_shown()) return MarkingInstructions(std::nullopt);
  return MarkingInstructions(proposal_);
}

cv::Mat WithInstructions(const cv::Mat& view, const std::vector<std::string>& lines) {
  constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
  constexpr int kLineHeight = 56;
  constexpr int kLeft = 12;
  // As large as fits the width: the window is shown at about 0.4 of the image's size.
  // A wide-text face draws at a pixel height: that of the Latin font at scale 1, 30 px, times the scale.
  constexpr int kWideHeight = 30;
  const cv::Ptr<cv::freetype::FreeType2> wide = WideTextFont();
  const auto wide_line = [&](const std::string& line) { return wide && !IsAscii(line); };
  double scale = 1.5;
  for (const std::string& line : lines) {
    int baseline = 0;
    const cv::Size size = wide_line(line) ? wide->getTextSize(line, kWideHeight, -1, &baseline)
                                          : cv::getTextSize(line, kFont, 1.0, 2, &baseline);
    if (size.width > 0) scale = std::min(scale, (view.cols - 2.0 * kLeft) / size.width);
  }
  // Always room for three lines: the window keeps the shape it was given when it opened.
  constexpr std::size_t kLines = 3;
  cv::Mat strip(kLineHeight * static_cast<int>(kLines) + 16, view.cols, view.type(), cv::Scalar::all(0));
  for (std::size_t i = 0; i < lines.size() && i < kLines; ++i) {
    const cv::Point origin(kLeft, kLineHeight * static_cast<int>(i + 1));
    const cv::Scalar colour = i == 2 ? kMagenta : kWhite;
    if (wide_line(lines[i])) {
      wide->putText(strip, lines[i], origin, static_cast<int>(kWideHeight * scale), colour, -1, cv::LINE_AA, true);
    } else {
      cv::putText(strip, lines[i], origin, kFont, scale, colour, 2, cv::LINE_AA);
    }
  }
  cv::Mat shown;
  cv::vconcat(view, strip, shown);
  return shown;
}

MarkingWindowPlace PlaceMarkingWindow(const cv::Size& shown, const cv::Size& screen) {
  // Room for a window frame at each side, a title bar and a desktop panel.
  constexpr int kSideRoom = 16;
  constexpr int kTitleRoom = 40;
  constexpr int kPanelRoom = 48;
  const double scale = std::min({1.0, (screen.width - 2.0 * kSideRoom) / shown.width,
                                 (screen.height - static_cast<double>(kTitleRoom + kPanelRoom)) / shown.height});
  const cv::Size size(static_cast<int>(shown.width * scale), static_cast<int>(shown.height * scale));
  const int x = std::max(0, (screen.width - size.width) / 2);
  const int y = std::max(kTitleRoom, (screen.height - kPanelRoom - size.height + kTitleRoom) / 2);
  return {size, {x, y}};
}

PanelMouseHandler::PanelMouseHandler(gray_window_state& state, PanelRectangleTable& gray_area,
                                     PanelRectangleTable& select_range, WarningSink warn)
    : state_(state),
      gray_area_(gray_area),
      select_range_(select_range),
      warn_(std::move(warn)),
      group_(state.group_start / state.channel_num()) {}

void PanelMouseHandler::Propose(PanelProposal proposal) {
  proposal_ = std::move(proposal);
  proposal_replaced_ = false;
}

cv::Mat PanelMouseHandler::OpeningView() {
  cv::Mat view = ViewFor({state_.col_all[0], state_.row_all[0]});
  DrawStoredRectangles(view);
  DrawProposal(view);
  return view;
}

bool PanelMouseHandler::AcceptProposal() {
  if (!proposal_shown()) return false;
  const std::vector<FoundPanelLevel>& levels = proposal_->levels;
  for (int m = 0; m < state_.channel_num(); ++m) {
    for (std::size_t l = 0; l < levels.size(); ++l) {
      const PanelRectangle& rectangle = levels[l].rectangles.at(m);
      gray_area_[group_][l][m] = rectangle;
      // Drawn where the unzoomed view shows it.
      select_range_[group_][l][m] = rectangle;
    }
    state_.level_count[m] = static_cast<int>(levels.size());
  }
  proposal_replaced_ = true;
  return true;
}

void PanelMouseHandler::DrawProposal(cv::Mat& view) const {
  if (!proposal_shown()) return;
  const int panel_width = kDisplayPanelWidth;
  for (std::size_t l = 0; l < proposal_->levels.size(); ++l) {
    for (int m = 0; m < state_.channel_num(); ++m) {
      const auto [release_col, release_row, press_col, press_row] = proposal_->levels[l].rectangles.at(m);
      // Composite to display coordinates through the crop this panel shows.
      const auto x = [&](int col) {
        return static_cast<int>(std::lround((col - panel_width * m - state_.col_start[m]) / state_.factor_new[m])) +
               panel_width * m;
      };
      const auto y = [&](int row) {
        return static_cast<int>(std::lround((row - state_.row_start[m]) / state_.factor_new[m]));
      };
      const cv::Point top_left(x(press_col), y(press_row));
      const cv::Point bottom_right(x(release_col) - 1, y(release_row) - 1);
      cv::rectangle(view, top_left, bottom_right, kMagenta, 2);
      cv::putText(view, std::to_string(l + 1), top_left + cv::Point(0, -6), cv::FONT_HERSHEY_SIMPLEX, 0.8, kMagenta, 2);
    }
  }
}

cv::Mat PanelMouseHandler::ViewFor(cv::Point point) {
  PanelView view = updata_image(state_.gray_tif_all, state_.factor, state_.col_all, state_.row_all, point);
  state_.col_start = std::move(view.col_start);
  state_.row_start = std::move(view.row_start);
  state_.factor_new = std::move(view.factor_new);
  return view.image;
}

void PanelMouseHandler::DrawStoredRectangles(cv::Mat& view) const {
  for (int m = 0; m < state_.channel_num(); ++m) {
    for (int l = 0; l < std::min(state_.level_count[m], gray_number_max); ++l) {
      const PanelRectangle& drawn = select_range_[group_][l][m];
      cv::rectangle(view, cv::Point(drawn[0], drawn[1]), cv::Point(drawn[2], drawn[3]), kCyan, 2);
    }
  }
}

PanelMouseHandler::Response PanelMouseHandler::OnMouse(int event, int x, int y, int flags) {
  Response response;
  const int panel_width = kDisplayPanelWidth;
  const int channel_num = state_.channel_num();
  if (event == kMouseLeftDown) {
    state_.press_point = cv::Point(x, y);
    cv::Mat view = ViewFor({x, y});
    if (state_.level_count[0] == gray_number_max && x < panel_width) {
      warn_(TooManyLevelsWarning());
      state_.level_count[0] += 1;
      response.close_window = true;
      return response;
    }
    cv::circle(view, {x, y}, 10, kRed, 2);
    DrawStoredRectangles(view);
    DrawProposal(view);
    response.shown = view;
  } else if (event == kMouseMove && (flags & kMouseFlagLeftButton) != 0 && state_.press_point) {
    cv::Mat view = ViewFor(*state_.press_point);
    DrawStoredRectangles(view);
    DrawProposal(view);
    cv::rectangle(view, *state_.press_point, cv::Point(x, y), kRed, 2);
    response.shown = view;
  } else if (event == kMouseLeftUp && state_.press_point) {
    // A release without a press in this window (pressed before it took events) is no drag.
    state_.release_point = cv::Point(x, y);
  } else if (event == kMouseWheel) {
    const int delta = MouseWheelDelta(flags);
    const auto zoom = [delta](double factor) {
      if (delta > 0) factor *= kZoomStep;
      if (delta < 0) factor /= kZoomStep;
      return std::clamp(factor, 1.0, kMaxZoom);
    };
    if (x < panel_width) {
      const double factor = zoom(state_.factor[0]);
      for (int k = 0; k < channel_num; ++k) {
        state_.factor[k] = factor;
        state_.col_all[k] = RoundEven(x * state_.factor_new[k]) + state_.col_start[k] + panel_width * k;
        state_.row_all[k] = RoundEven(y * state_.factor_new[k]) + state_.row_start[k];
      }
    } else if (const int k = x / panel_width; k < channel_num) {
      state_.factor[k] = zoom(state_.factor[k]);
      state_.col_all[k] =
          RoundEven((x - panel_width * k) * state_.factor_new[k]) + state_.col_start[k] + panel_width * k;
      state_.row_all[k] = RoundEven(y * state_.factor_new[k]) + state_.row_start[k];
    }
    cv::Mat view = ViewFor({x, y});
    DrawProposal(view);
    response.shown = view;
  }

  const int most_levels = *std::max_element(state_.level_count.begin(), state_.level_count.end());
  if (state_.release_point && most_levels <= gray_number_max) {
    cv::Mat view = ViewFor({x, y});
    if (StoreDrag()) proposal_replaced_ = true;
    DrawStoredRectangles(view);
    DrawProposal(view);
    response.shown = view;
    state_.release_point.reset();
  }
  return response;
}

bool PanelMouseHandler::StoreDrag() {
  const int panel_width = kDisplayPanelWidth;
  const int channel_num = state_.channel_num();
  const cv::Point press = *state_.press_point;
  const cv::Point release = *state_.release_point;
  const int most_levels = *std::max_element(state_.level_count.begin(), state_.level_count.end());
  const auto& crop_scale = state_.factor_new;
  if (press.x < panel_width && release.x < panel_width) {
    if (most_levels >= gray_number_max) return false;
    // One drag in the first panel marks the next level in every panel at once.
    for (int m = 0; m < channel_num; ++m) {
      const int l = state_.level_count[m];
      gray_area_[group_][l][m] = {RoundEven(release.x * crop_scale[m]) + panel_width * m + state_.col_start[m],
                                  RoundEven(release.y * crop_scale[m]) + state_.row_start[m],
                                  RoundEven(press.x * crop_scale[m]) + panel_width * m + state_.col_start[m],
                                  RoundEven(press.y * crop_scale[m]) + state_.row_start[m]};
      select_range_[group_][l][m] = {release.x + panel_width * m, release.y, press.x + panel_width * m, press.y};
      state_.level_count[m] += 1;
    }
    return true;
  }
  // A drag that reaches another panel re-marks the panel under its release, both ends taken relative to
  // that panel. A release right of the last panel (the pointer left the window) names no panel.
  const int m = release.x / panel_width;
  if (m >= channel_num) return false;
  if (state_.level_count[m] >= state_.level_count[0]) state_.level_count[m] = 0;
  const int l = state_.level_count[m];
  gray_area_[group_][l][m] = {
      RoundEven((release.x - panel_width * m) * crop_scale[m]) + state_.col_start[m] + panel_width * m,
      RoundEven(release.y * crop_scale[m]) + state_.row_start[m],
      RoundEven((press.x - panel_width * m) * crop_scale[m]) + state_.col_start[m] + panel_width * m,
      RoundEven(press.y * crop_scale[m]) + state_.row_start[m]};
  select_range_[group_][l][m] = {release.x, release.y, press.x, press.y};
  state_.level_count[m] += 1;
  return true;
}

std::string TooManyLevelsWarning() { return "请框选" + std::to_string(gray_number_max) + "阶灰板！"; }

GroupEnd EndOfGroup(const std::vector<int>& level_count) {
  if (*std::max_element(level_count.begin(), level_count.end()) > gray_number_max) return GroupEnd::kStopMarking;
  const int sum = std::accumulate(level_count.begin(), level_count.end(), 0);
  if (sum % static_cast<int>(level_count.size()) != 0) return GroupEnd::kUnequalLevels;
  return GroupEnd::kNext;
}

std::optional<std::string> MarkingRefusal(int gray_type, std::size_t image_count, int channel_num) {
  if (image_count == 0) return std::string("暂未选择") + SetWord(gray_type) + "灰板影像！";
  if (image_count % channel_num != 0) return std::string(SetWord(gray_type)) + "灰板数量错误！";
  return std::nullopt;
}

SetLevelCount CountSetLevels(const PanelRectangleTable& gray_area, int gray_type) {
  int total = 0;
  for (std::size_t g = 0; g < gray_area.size(); ++g) {
    int count = gray_number_max;
    for (int l = 0; l < gray_number_max; ++l) {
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
  if (total % groups != 0) {
    return {std::nullopt, gray_type == 0 ? "地面灰板  不同影像框选阶数不同！" : "空中灰板 不同影像框选阶数不同！"};
  }
  return {total / groups, ""};
}

PanelComposite BuildPanelComposite(const std::vector<fs::path>& images, int group_start, int channel_num,
                                   MarkingWindows& windows) {
  const int i = group_start;
  std::vector<std::string> titles(channel_num, std::string(kWaitingTitle));
  const cv::Mat base = ReadRawSamples(images[i + kReferenceSlot]);
  const int W = base.cols;
  const int H = base.rows;
  PanelComposite result{cv::Mat(H, W * channel_num, CV_8UC3, cv::Scalar::all(1)),
                        std::vector<std::optional<cv::Matx33d>>(channel_num)};
  const auto show = [&](int image) {
    DrawPanelTitles(result.composite, titles);
    windows.Show(CaptureName(images[image].filename().string()), result.composite);
  };
  const auto place = [&](const cv::Mat& plane, int k) {
    cv::Mat grey = StretchPanelImage(plane);
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    colour.copyTo(result.composite(cv::Rect(W * k, 0, W, H)));
  };
  show(i + kReferenceSlot);
  place(base, kReferenceSlot);
  static const std::array<const char*, 5> kTitles = {"750nm(relate all images)", "761nm(adjustable)",
                                                     "778nm(adjustable)", "VNIR01(adjustable)", "VNIR02(adjustable)"};
  titles[kReferenceSlot] = kTitles[kReferenceSlot];
  for (int k = 0; k < channel_num; ++k) {
    if (k == kReferenceSlot) continue;
    cv::Mat image = ReadRawSamples(images[i + k]);
    if (kCameraSlots[k].type == CameraType::kBayer) image = HLD1(image).G;
    PanelRegistration registered = img_registration(base, image);
    result.homographies[k] = registered.reference_from_camera;
    place(registered.warped, k);
    titles[k] = kTitles[k];
    if (k == channel_num - 1) show(i + k);
  }
  return result;
}

PanelProposer FindingProposer(cv::Mat nu_matrix, std::optional<BandRows> reflectances, PanelFinderOptions options) {
  return [nu_matrix = std::move(nu_matrix), reflectances = std::move(reflectances), options](
             const std::vector<fs::path>& images, int group_start, int channel_num,
             const std::vector<std::optional<cv::Matx33d>>& homographies) {
    const ProductKind kind = ProductKind::OfChannelNum(channel_num);
    return FindPanels(PanelGroupRadianceOnGrid(images, group_start, kind, homographies, nu_matrix), kind, reflectances,
                      options);
  };
}

bool MarkPanelSet(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number,
                  MarkingWindows& windows, RunReport& report, const CompositeBuilder& build,
                  const PanelProposer& propose) {
  if (const auto refusal = MarkingRefusal(gray_type, set.images.size(), channel_num)) {
    report.Warning(*refusal);
    return false;
  }
  if (const auto reason = windows.Unavailable()) {
    report.Warning(*reason);
    return false;
  }
  const int groups = static_cast<int>(set.images.size()) / channel_num;
  const auto fresh = [&] {
    return PanelRectangleTable(
        groups, std::vector<std::vector<PanelRectangle>>(gray_number_max,
                                                         std::vector<PanelRectangle>(channel_num, PanelRectangle{})));
  };
  // The set keeps its earlier marking until this one completes: a window closed early loses nothing.
  PanelRectangleTable gray_area = fresh();
  PanelRectangleTable select_range = fresh();
  PanelHomographies homographies(groups, std::vector<std::optional<cv::Matx33d>>(channel_num));

  for (int g = 0; g < groups; ++g) {
    // A group window closed without a first rectangle ends the marking without a word.
    if (g > 0 && IsEmptyRectangle(gray_area[g - 1][0][0])) return false;
    const int i = g * channel_num;
    PanelComposite built = build(set.images, i, channel_num, windows);
    std::optional<PanelProposal> proposal;
    if (propose) {
      try {
        proposal = propose(set.images, i, channel_num, built.homographies);
      } catch (const std::exception& error) {
        // The finder is a help: without it the operator marks by hand as always.
        proposal = PanelProposal{};
        proposal->refusal = std::string("the finder failed: ") + error.what();
      }
    }
    homographies[g] = std::move(built.homographies);
    gray_window_state state(std::move(built.composite), CaptureName(set.images[i].filename().string()), i, channel_num);
    PanelMouseHandler handler(state, gray_area, select_range,
                              [&report](std::string_view message) { report.Warning(message); });
    if (proposal) handler.Propose(std::move(*proposal));
    windows.Interact(state.window_name, handler);
    const GroupEnd end = EndOfGroup(state.level_count);
    windows.DestroyAll();
    if (end == GroupEnd::kStopMarking) break;
    if (end == GroupEnd::kUnequalLevels) {
      report.Warning(kUnequalBandLevelsWarning);
      return false;
    }
  }
  const SetLevelCount levels = CountSetLevels(gray_area, gray_type);
  // A failed count leaves the set as it was: a fractional level count could not serve a run, nor groups
  // without homographies be saved.
  if (!levels.gray_number) {
    report.Warning(levels.warning);
    return false;
  }
  set.gray_area = std::move(gray_area);
  set.homographies = std::move(homographies);
  gray_number[gray_type] = *levels.gray_number;
  return true;
}

bool AutoMarkPanelSet(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number, RunReport& report,
                      const PanelProposer& propose, const ProposalListener& told, const CompositeBuilder& build) {
  if (const auto refusal = MarkingRefusal(gray_type, set.images.size(), channel_num)) {
    report.Warning(*refusal);
    return false;
  }
  const int groups = static_cast<int>(set.images.size()) / channel_num;
  NoMarkingWindows windows;
  PanelRectangleTable gray_area;
  PanelHomographies homographies;
  std::vector<std::string> unsure;
  for (int g = 0; g < groups; ++g) {
    const int i = g * channel_num;
    PanelComposite built = build(set.images, i, channel_num, windows);
    const PanelProposal proposal = propose(set.images, i, channel_num, built.homographies);
    const std::string capture = CaptureName(set.images[i].filename().string());
    if (told) told(capture, proposal);
    if (!proposal.found()) unsure.push_back(capture);
    gray_area.push_back(ProposalRectangles(proposal, channel_num));
    homographies.push_back(std::move(built.homographies));
  }
  if (!unsure.empty()) {
    std::string names;
    for (const std::string& capture : unsure) names += (names.empty() ? "" : ", ") + capture;
    report.Warning(std::to_string(unsure.size()) + " of " + std::to_string(groups) +
                   " panel groups without panels found for certain: " + names);
    return false;
  }
  const SetLevelCount levels = CountSetLevels(gray_area, gray_type);
  if (!levels.gray_number) {
    report.Warning(levels.warning);
    return false;
  }
  set.gray_area = std::move(gray_area);
  set.homographies = std::move(homographies);
  gray_number[gray_type] = *levels.gray_number;
  return true;
}

}  // namespace rzcal
