/*
 * Turns the images of a panel group into marked panel rectangles, by an operator's mouse or by a
 * finder alone. For each group a composite is built with one panel per camera, registered to the
 * reference camera, and a proposer may suggest rectangles on it. In the manual path the mouse
 * handler shares the window state and two tables with its caller: one table holds composite
 * coordinates for measuring, the other window coordinates for drawing. A view has to be built
 * before anything is drawn on it or a drag is stored, because that sets the crop used to convert
 * points. Both paths work on local tables and write to the set only once every check has passed.
 */
#include "panels/panel_marking.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/demosaic.hpp"
#include "registration/registration.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// OpenCV colours are in blue, green, red order. Red marks what is in progress (the press, the
// drag, a waiting title), cyan what is stored or loaded, and magenta what is only proposed.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kCyan(255, 255, 0);
const cv::Scalar kMagenta(255, 0, 255);

// The value at fractional rank `rank` of `values` (reordered), linear between neighbours.
double ValueAtRank(std::vector<double>& values, double rank) {
  // The values must not be empty and the rank must lie between 0 and size - 1. For 40, 10, 30, 20
  // at rank 2.7, low is 2, the neighbours are 30 and 40, and the result is 37.
  const auto low = static_cast<std::size_t>(std::floor(rank));
  // A full sort is not needed: afterwards position low holds its sorted value and nothing behind
  // it is smaller, so the minimum of the tail is the next value in order.
  std::nth_element(values.begin(), values.begin() + low, values.end());
  const double low_value = values[low];
  // The highest rank has no upper neighbour to interpolate towards.
  if (low + 1 >= values.size()) return low_value;
  const double high_value = *std::min_element(values.begin() + low + 1, values.end());
  return low_value + (rank - low) * (high_value - low_value);
}

}  // namespace

// Maps an image to 8 bits by its own 10 % and 90 % ranks, so a few extreme pixels do not set the
// contrast. The result is for display only: each image gets its own scale, so grey values cannot
// be compared between panels.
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
  // The range is widened by a tenth of the spread below and half of it above, leaving more room
  // for bright detail. With a = 100 and b = 200 the limits are 90 and 250, so a pixel of 170
  // becomes 127.5, stored as 127.
  const double c = a - 0.1 * (b - a);
  const double d = b + 0.5 * (b - a);
  // An image whose two ranks are equal has no range to divide by and stays black. Written as a
  // negation, the test also catches NaN limits.
  if (!(d > c)) return stretched;
  cv::Mat source;
  image.convertTo(source, CV_64F);
  for (int row = 0; row < source.rows; ++row) {
    const double* in = source.ptr<double>(row);
    std::uint8_t* out = stretched.ptr<std::uint8_t>(row);
    for (int col = 0; col < source.cols; ++col) {
      const double scaled = std::clamp((in[col] - c) / (d - c) * 255.0, 0.0, 255.0);
      // std::clamp passes NaN through, and converting NaN to an integer is undefined, so such
      // pixels are set to black explicitly.
      out[col] = std::isnan(scaled) ? 0 : static_cast<std::uint8_t>(scaled);
    }
  }
  return stretched;
}

void DrawPanelTitles(cv::Mat& composite, const std::vector<std::string>& titles) {
  // The window shows the composite at about 0.4 of its size: thin strokes on a black outline stay
  // readable there, and each title is kept within its own panel.
  constexpr int kFont = cv::FONT_HERSHEY_COMPLEX;
  // All titles share one scale, the one the widest title needs, and it never exceeds 1. Widths are
  // measured at scale 1, so the quotient is directly the scale to use.
  double scale = 1.0;
  for (const std::string& title : titles) {
    int baseline = 0;
    const int width = cv::getTextSize(title, kFont, 1.0, 2, &baseline).width;
    if (width > 0) scale = std::min(scale, 0.95 * kDisplayPanelWidth / width);
  }
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const cv::Scalar colour = titles[i] == kWaitingTitle ? kRed : kCyan;
    const cv::Point origin(kDisplayPanelWidth * static_cast<int>(i) + 4, 30);
    // The thicker black text has to come first; the coloured text over it leaves the black visible
    // as an outline.
    cv::putText(composite, titles[i], origin, kFont, scale, cv::Scalar(0, 0, 0), 4, cv::LINE_AA);
    cv::putText(composite, titles[i], origin, kFont, scale, colour, 2, cv::LINE_AA);
  }
}

// Keeps references to the state and both tables, so these must outlive the handler. The group
// index follows from the first image: a start of 10 with 5 cameras is group 2.
PanelMouseHandler::PanelMouseHandler(gray_window_state& state, PanelRectangleTable& gray_area,
                                     PanelRectangleTable& select_range, WarningSink warn)
    : state_(state),
      gray_area_(gray_area),
      select_range_(select_range),
      warn_(std::move(warn)),
      group_(state.group_start / state.channel_num()) {}

// Has to be called before the window asks for its opening view if the proposal is to appear there.
// A new proposal also counts as not yet replaced.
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

// Writes the proposal as if it had been dragged in every panel. The level counts are set, not
// increased, so they equal the number of proposed levels in all cameras; marking it as replaced
// keeps it from being accepted twice.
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

// Proposed rectangles are in composite coordinates and are converted through the current crop, so
// they follow the zoom. Stored rectangles, in contrast, are drawn at the window position kept for
// them.
void PanelMouseHandler::DrawProposal(cv::Mat& view) const {
  if (!proposal_shown()) return;
  for (std::size_t l = 0; l < proposal_->levels.size(); ++l) {
    for (int m = 0; m < state_.channel_num(); ++m) {
      const auto [release_col, release_row, press_col, press_row] = proposal_->levels[l].rectangles.at(m);
      const cv::Point top_left = state_.DisplayPoint(m, {press_col, press_row});
      // cv::rectangle paints both corners, so taking one pixel off treats the release corner as
      // exclusive.
      const cv::Point bottom_right = state_.DisplayPoint(m, {release_col, release_row}) - cv::Point(1, 1);
      cv::rectangle(view, top_left, bottom_right, kMagenta, 2);
      cv::putText(view, std::to_string(l + 1), top_left + cv::Point(0, -6), cv::FONT_HERSHEY_SIMPLEX, 0.8, kMagenta, 2);
    }
  }
}

// Besides returning the image, this saves the crop origins and zoom factors it was made with.
// Point conversions rely on them, so call it before DrawProposal or StoreDrag.
cv::Mat PanelMouseHandler::ViewFor(cv::Point point) {
  PanelView view = updata_image(state_.gray_tif_all, state_.factor, state_.col_all, state_.row_all, point);
  state_.col_start = std::move(view.col_start);
  state_.row_start = std::move(view.row_start);
  state_.factor_new = std::move(view.factor_new);
  return view.image;
}

void PanelMouseHandler::DrawStoredRectangles(cv::Mat& view) const {
  for (int m = 0; m < state_.channel_num(); ++m) {
    // The count can be one above the limit after a refused press, so it is capped here to stay
    // inside the table.
    for (int l = 0; l < std::min(state_.level_count[m], gray_number_max); ++l) {
      const PanelRectangle& drawn = select_range_[group_][l][m];
      cv::rectangle(view, cv::Point(drawn[0], drawn[1]), cv::Point(drawn[2], drawn[3]), kCyan, 2);
    }
  }
}

// Each event that changes the display starts from a fresh view and draws the overlays on it, so an
// earlier drag frame does not remain. The press point survives between events; a release is only
// noted in its branch and is stored at the end.
PanelMouseHandler::Response PanelMouseHandler::OnMouse(int event, int x, int y, int flags) {
  Response response;
  const int panel_width = kDisplayPanelWidth;
  const int channel_num = state_.channel_num();
  if (event == kMouseLeftDown) {
    state_.press_point = cv::Point(x, y);
    cv::Mat view = ViewFor({x, y});
    if (state_.level_count[0] == gray_number_max && x < panel_width) {
      warn_(TooManyLevelsWarning());
      // Counting past the limit makes the release test at the end of this method fail, so letting
      // go of the button stores nothing more.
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
      // Zooming out stops at 1, the whole image, and zooming in at kMaxZoom.
      return std::clamp(factor, 1.0, kMaxZoom);
    };
    if (x < panel_width) {
      const double factor = zoom(state_.factor[0]);
      // Every panel centres on the point under the pointer, seen through its own crop.
      for (int k = 0; k < channel_num; ++k) {
        // The first panel's factor overrides any separate zoom of the others. The centres are
        // still read through the crop on screen, since ViewFor replaces that only after the loop.
        state_.factor[k] = factor;
        const cv::Point centre = state_.CompositePoint(k, {x, y});
        state_.col_all[k] = centre.x;
        state_.row_all[k] = centre.y;
      }
    } else if (const int k = x / panel_width; k < channel_num) {
      state_.factor[k] = zoom(state_.factor[k]);
      const cv::Point centre = state_.CompositePoint(k, {x - panel_width * k, y});
      state_.col_all[k] = centre.x;
      state_.row_all[k] = centre.y;
    }
    cv::Mat view = ViewFor({x, y});
    DrawProposal(view);
    response.shown = view;
  }

  const int most_levels = *std::max_element(state_.level_count.begin(), state_.level_count.end());
  if (state_.release_point && most_levels <= gray_number_max) {
    cv::Mat view = ViewFor({x, y});
    // The view was built just before, so the drag is converted through that crop. A drag that was
    // not stored leaves the proposal on display.
    if (StoreDrag()) proposal_replaced_ = true;
    DrawStoredRectangles(view);
    DrawProposal(view);
    response.shown = view;
    // Without this reset the next event of any kind would store the same drag again.
    state_.release_point.reset();
  }
  return response;
}

// Needs both a press and a release point. Returns false, with the tables and counts unchanged,
// when the drag cannot be stored.
bool PanelMouseHandler::StoreDrag() {
  const int panel_width = kDisplayPanelWidth;
  const int channel_num = state_.channel_num();
  const cv::Point press = *state_.press_point;
  const cv::Point release = *state_.release_point;
  const int most_levels = *std::max_element(state_.level_count.begin(), state_.level_count.end());
  // The drag's ends in the composite, taken relative to panel m and seen through its crop.
  const auto store = [&](int m, int l, cv::Point in_panel_release, cv::Point in_panel_press) {
    const cv::Point composite_release = state_.CompositePoint(m, in_panel_release);
    const cv::Point composite_press = state_.CompositePoint(m, in_panel_press);
    gray_area_[group_][l][m] = {composite_release.x, composite_release.y, composite_press.x, composite_press.y};
  };
  if (press.x < panel_width && release.x < panel_width) {
    // Looks at the highest count of all panels, since each panel writes at its own next level and
    // must not index past the table.
    if (most_levels >= gray_number_max) return false;
    // One drag in the first panel marks the next level in every panel at once.
    for (int m = 0; m < channel_num; ++m) {
      const int l = state_.level_count[m];
      store(m, l, release, press);
      // The same drag is repeated one panel width further right for each camera, which is where it
      // shows in the window.
      select_range_[group_][l][m] = {release.x + panel_width * m, release.y, press.x + panel_width * m, press.y};
      state_.level_count[m] += 1;
    }
    return true;
  }
  // A drag that reaches another panel re-marks the panel under its release, both ends taken relative to
  // that panel. A release right of the last panel (the pointer left the window) names no panel.
  const int m = release.x / panel_width;
  if (m >= channel_num) return false;
  // A panel that has caught up with the first one starts again at level 0. With two levels in
  // both, one drag replaces level 0 and leaves the count at 1, and a second replaces level 1 and
  // makes the counts equal again.
  if (state_.level_count[m] >= state_.level_count[0]) state_.level_count[m] = 0;
  const int l = state_.level_count[m];
  const cv::Point panel_origin(panel_width * m, 0);
  store(m, l, release - panel_origin, press - panel_origin);
  select_range_[group_][l][m] = {release.x, release.y, press.x, press.y};
  state_.level_count[m] += 1;
  return true;
}

// Gives nothing once a found proposal is no longer shown. A refused proposal is still returned, so
// that its reason can be told.
std::optional<PanelProposal> PanelMouseHandler::ProposalToTell() const {
  if (proposal_ && proposal_->found() && !proposal_shown()) return std::nullopt;
  return proposal_;
}

// The reference plane is read first because every other camera is registered to it; its own
// homography stays empty. At most five cameras fit the titles, and the image list must reach
// group_start + channel_num.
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
    // Titles enter the returned composite only here, so the last call has to follow the last
    // placed panel.
    DrawPanelTitles(result.composite, titles);
    windows.Show(CaptureName(images[image].filename().string()), result.composite);
  };
  const auto place = [&](const cv::Mat& plane, int k) {
    cv::Mat grey = StretchPanelImage(plane);
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    // Covers the whole panel, including the waiting title drawn earlier. With images 1280 wide,
    // slot 3 starts at column 3840.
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
    // Neighbouring pixels of a raw Bayer mosaic lie under different colour filters, so the
    // interpolated green plane is registered and shown instead.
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
  // The inputs are captured by value, so the proposer can outlive this call; the copied cv::Mat
  // still shares its pixels.
  return [nu_matrix = std::move(nu_matrix), reflectances = std::move(reflectances), options](
             const std::vector<fs::path>& images, int group_start, int channel_num,
             const std::vector<std::optional<cv::Matx33d>>& homographies) {
    const ProductKind kind = ProductKind::OfChannelNum(channel_num);
    return FindPanels(PanelGroupRadianceOnGrid(images, group_start, kind, homographies, nu_matrix), kind, reflectances,
                      options);
  };
}

// Runs one window per group and returns true only if the whole set was marked. On false, the set
// and gray_number are unchanged.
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
  PanelRectangleTable gray_area = FreshRectangleTable(groups, channel_num);
  PanelRectangleTable select_range = FreshRectangleTable(groups, channel_num);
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
    // Closing comes before the checks, so no window stays open on either way out of the loop.
    windows.DestroyAll();
    // Stopping early is not yet a failure: the count below decides whether the rectangles marked
    // so far are enough.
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

// Marks without a window and accepts the result only if every group has a found proposal. Unlike
// the manual path, it needs a callable proposer, and an exception from it reaches the caller.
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
    // The loop goes on after an unsure group, so the warning can name all of them at once and the
    // listener hears about each group.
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
