#pragma once

// The operator's marking of reference panels, without any window: the composite of a panel group, the
// zoomed view of it, the mouse handler's state and rules, and the level counts. A windowing layer
// (src/marking) only opens windows, forwards (event, x, y, flags) here and shows what comes back, so every
// rule runs in tests without a display.

#include <array>
#include <filesystem>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_report.hpp"
#include "panels/panel_finder.hpp"
#include "panels/panel_set.hpp"

namespace rzcal {

// OpenCV's numbering of mouse events and flags, so the window layer forwards them unchanged.
inline constexpr int kMouseMove = 0;
inline constexpr int kMouseLeftDown = 1;
inline constexpr int kMouseLeftUp = 4;
inline constexpr int kMouseWheel = 10;
inline constexpr int kMouseFlagLeftButton = 1;
// The wheel's signed delta sits in the upper 16 bits of the flags; forward is positive.
inline int MouseWheelDelta(int flags) { return static_cast<short>((flags >> 16) & 0xffff); }
inline int MouseWheelFlags(int delta) { return static_cast<int>(static_cast<unsigned>(delta & 0xffff) << 16); }

// The handlers take every panel as this wide in the view, whatever the images' width.
inline constexpr int kDisplayPanelWidth = 600;
inline constexpr double kZoomStep = 1.1;
inline constexpr double kMaxZoom = 6.0;

// The state of one open composite window, shared by the calls of its mouse handler. Per-panel fields
// hold one value per camera slot.
struct gray_window_state {
  cv::Mat gray_tif_all;  // the composite: H x W * channel_num, CV_8UC3 (BGR), titles drawn in
  std::string window_name;
  std::optional<cv::Point> press_point;    // display point of the last left press
  std::optional<cv::Point> release_point;  // set from a release until its drag is stored
  int group_start = 0;                     // index in the panel list of the group's first image
  std::vector<double> factor;              // zoom, within [1, kMaxZoom]
  std::vector<int> col_all;                // view centre, composite columns
  std::vector<int> row_all;                // view centre, rows
  std::vector<int> col_start;              // first column of the shown crop, panel-local
  std::vector<int> row_start;              // first row of the shown crop
  std::vector<double> factor_new;          // crop size / panel size, at most 1
  std::vector<int> level_count;            // levels marked per panel

  gray_window_state(cv::Mat composite, std::string name, int first_image, int channel_num);
  int channel_num() const { return static_cast<int>(factor.size()); }
};

// The view of `updata_image`: each panel replaced by its crop resized to the panel's size.
struct PanelView {
  cv::Mat image;
  std::vector<int> col_start;
  std::vector<int> row_start;
  std::vector<double> factor_new;
};

// The view for display point `point3`: a point in the first panel (x below the panel width) shows every
// panel through the first panel's crop, any other point each panel through its own.
PanelView updata_image(const cv::Mat& img2, const std::vector<double>& factor, const std::vector<int>& col_all,
                       const std::vector<int>& row_all, cv::Point point3);

// The stretch of every image put into the composite: the 10th and 90th percentiles a, b (linear between
// ranks) set the black point a - 0.1 (b - a) and the white point b + 0.5 (b - a). Any one-channel depth in,
// CV_8U out; an image of one value gives all 0.
cv::Mat StretchPanelImage(const cv::Mat& image);

// `gray_imshow`'s drawing: title i with its baseline starting at (600 i, 30), "waiting..." in red, the
// others in cyan. The titles become pixels of the composite.
inline constexpr std::string_view kWaitingTitle = "waiting...";
void DrawPanelTitles(cv::Mat& composite, const std::vector<std::string>& titles);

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

// The mouse handler of one composite window. One class serves both panel sets: it writes the tables it is
// given (the set's rectangles in composite coordinates and the drawn ones in display coordinates).
class PanelMouseHandler {
 public:
  using WarningSink = std::function<void(std::string_view)>;

  PanelMouseHandler(gray_window_state& state, PanelRectangleTable& gray_area, PanelRectangleTable& select_range,
                    WarningSink warn);

  // What the finder made of the group: a found proposal is drawn over the panels in its own colour until
  // it is accepted or a drag is stored; a refusal is only told.
  void Propose(PanelProposal proposal);
  const std::optional<PanelProposal>& proposal() const { return proposal_; }
  bool proposal_shown() const { return proposal_ && proposal_->found() && !proposal_replaced_; }
  // The instructions as things stand: the key for the proposal only while one is shown.
  std::vector<std::string> Instructions() const;
  // The view when the group's window opens: the whole composite with the proposal drawn.
  cv::Mat OpeningView();
  // The operator's key for the proposal: every level of it is stored in every camera as if dragged, and
  // each panel's level count becomes the proposal's. False when no proposal is shown.
  bool AcceptProposal();

  // What the window should do after one event.
  struct Response {
    std::optional<cv::Mat> shown;  // show this image
    bool close_window = false;     // let events run for 100 ms, then destroy the window
  };
  Response OnMouse(int event, int x, int y, int flags);

  int group() const { return group_; }
  cv::Size composite_size() const { return state_.gray_tif_all.size(); }

 private:
  cv::Mat ViewFor(cv::Point point);
  void DrawStoredRectangles(cv::Mat& view) const;
  void DrawProposal(cv::Mat& view) const;
  // Whether the drag was stored.
  bool StoreDrag();

  gray_window_state& state_;
  PanelRectangleTable& gray_area_;
  PanelRectangleTable& select_range_;
  WarningSink warn_;
  int group_;
  std::optional<PanelProposal> proposal_;
  bool proposal_replaced_ = false;
};

// "请框选2阶灰板！"
std::string TooManyLevelsWarning();

// How a group's window ended, from its panels' level counts.
enum class GroupEnd {
  kNext,           // go on with the next group
  kStopMarking,    // a press asked for a third level: leave the group loop, count what was marked
  kUnequalLevels,  // the panels hold different numbers of levels: "不同波段框选阶数不同！"
};
GroupEnd EndOfGroup(const std::vector<int>& level_count);
inline constexpr std::string_view kUnequalBandLevelsWarning = "不同波段框选阶数不同！";

// The refusals before anything changes: no panel list, or a list that is not whole groups. nullopt: go on.
std::optional<std::string> MarkingRefusal(int gray_type, std::size_t image_count, int channel_num);

// The set's level count from its rectangle table: per group gray_number_max less its levels without a
// first-slot rectangle; a group without any, or groups that differ, give the warning instead.
struct SetLevelCount {
  std::optional<int> gray_number;
  std::string warning;
};
SetLevelCount CountSetLevels(const PanelRectangleTable& gray_area, int gray_type);

// A group's composite and the homographies that made it (none for the 761 nm slot).
struct PanelComposite {
  cv::Mat composite;
  std::vector<std::optional<cv::Matx33d>> homographies;
};

// What the marking proposes for the group starting at `group_start`, from its images and the homographies
// its composite was built with.
using PanelProposer =
    std::function<PanelProposal(const std::vector<std::filesystem::path>& images, int group_start, int channel_num,
                                const std::vector<std::optional<cv::Matx33d>>& homographies)>;

// The finder on the group's radiance: the 761 nm camera converted with `nu_matrix` (a flat one when empty),
// pairs judged against `reflectances` when given.
PanelProposer FindingProposer(cv::Mat nu_matrix, std::optional<BandRows> reflectances, PanelFinderOptions options = {});

// What `get_gray_area` needs from a windowing layer.
class MarkingWindows {
 public:
  virtual ~MarkingWindows() = default;
  // nullopt when windows can be opened, else the reason (no display).
  virtual std::optional<std::string> Unavailable() = 0;
  // Shows the composite (its titles already drawn) in window `name`, creating the window when needed,
  // and lets it paint.
  virtual void Show(const std::string& name, const cv::Mat& composite) = 0;
  // Attaches the handler to the window and waits until a key is pressed or the window is gone.
  virtual void Interact(const std::string& name, PanelMouseHandler& handler) = 0;
  virtual void DestroyAll() = 0;
};

// Windows that show nothing: the marking's steps without a person (`rzcal mark --auto`).
class NoMarkingWindows : public MarkingWindows {
 public:
  std::optional<std::string> Unavailable() override { return std::nullopt; }
  void Show(const std::string&, const cv::Mat&) override {}
  void Interact(const std::string&, PanelMouseHandler&) override {}
  void DestroyAll() override {}
};

// Registers every image of the group starting at `group_start` onto its 761 nm image (a Bayer camera's
// green plane), stretches and places them, showing the composite at the steps an operator watches.
PanelComposite BuildPanelComposite(const std::vector<std::filesystem::path>& images, int group_start, int channel_num,
                                   MarkingWindows& windows);

// How a group's composite is made; tests of the marking's course pass one that registers nothing.
using CompositeBuilder = std::function<PanelComposite(const std::vector<std::filesystem::path>& images, int group_start,
                                                      int channel_num, MarkingWindows& windows)>;

// `get_gray_area` for the panel set `gray_type` (0 ground, 1 airborne): checks, fresh rectangle tables,
// one window per group, the level count. Warnings go to `report`. Returns true when the marking completed:
// rectangles, homographies and the level count are then stored in `set` and `gray_number`, and the caller
// runs the reflectance table's heading update. A marking that ends early leaves `set` as it was.
// With `propose`, each group's window opens with the finder's proposal; a proposer that throws proposes
// nothing and the marking goes on by hand.
bool MarkPanelSet(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number,
                  MarkingWindows& windows, RunReport& report, const CompositeBuilder& build = BuildPanelComposite,
                  const PanelProposer& propose = {});

// The marking without a person: every group's composite built as the windows' would be, its panels taken
// from the finder. `told` hears each group's capture name and proposal as it is found. When the finder is
// sure of every group and the groups hold the same number of levels, the set's rectangles, homographies
// and level count are stored as a completed marking stores them and true comes back; otherwise the set
// and `gray_number` are left as they were, and the reasons go to `report`.
using ProposalListener = std::function<void(const std::string& capture, const PanelProposal& proposal)>;
bool AutoMarkPanelSet(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number, RunReport& report,
                      const PanelProposer& propose, const ProposalListener& told = {},
                      const CompositeBuilder& build = BuildPanelComposite);

}  // namespace rzcal
