#pragma once

// The operator's marking of reference panels, without any window: the composite of a panel group, the
// mouse handler's rules and the course of a set's marking. The view, the rectangles and the transforms
// are the model's (panels/marking_model.hpp); the windows and their layout are src/marking's, which only
// forwards (event, x, y, flags) here and shows what comes back, so every rule runs in tests without a display.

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
#include "panels/marking_model.hpp"
#include "panels/panel_finder.hpp"
#include "panels/panel_set.hpp"

namespace rzcal {

// The stretch of every image put into the composite: the 10th and 90th percentiles a, b (linear between
// ranks) set the black point a - 0.1 (b - a) and the white point b + 0.5 (b - a). Any one-channel depth in,
// CV_8U out; an image of one value gives all 0.
cv::Mat StretchPanelImage(const cv::Mat& image);

// `gray_imshow`'s drawing: title i with its baseline starting at (600 i, 30), "waiting..." in red, the
// others in cyan. The titles become pixels of the composite.
inline constexpr std::string_view kWaitingTitle = "waiting...";
void DrawPanelTitles(cv::Mat& composite, const std::vector<std::string>& titles);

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
  // The proposal the instructions tell of as things stand: none once a drag replaced it, so that the key
  // for it is offered only while it is shown.
  std::optional<PanelProposal> ProposalToTell() const;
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
