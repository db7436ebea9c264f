// The marking's rules without a display: the mouse handler fed events as a window would, the view
// computation, the composite and the level counts, and the whole marking of a set through scripted windows.

#include "panels/panel_marking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <set>

#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "sim/flight.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A table left by an earlier marking.
const PanelRectangleTable kEarlierTable = {{{PanelRectangle{1, 2, 3, 4}}}};

// A composite whose every pixel differs from its neighbours, so a wrong crop shows in the view.
cv::Mat PatternedComposite(int channel_num) {
  cv::Mat composite(800, 600 * channel_num, CV_8UC3);
  for (int row = 0; row < composite.rows; ++row) {
    for (int col = 0; col < composite.cols; ++col) {
      // The third channel breaks the repeats of the other two. Within one row the second channel
      // returns every 241 columns, but the third then differs by a multiple of 211 modulo 256,
      // which vanishes only after 256 repeats, far beyond the composite's width. The 600 px step
      // between panels is no multiple of 241 either, so a crop taken from the wrong panel cannot
      // match.
      composite.at<cv::Vec3b>(row, col) = cv::Vec3b(row % 251, col % 241, (row * 7 + col * 3) % 256);
    }
  }
  return composite;
}

// One open composite window of group `group` and its handler.
class MarkingWindowTest : public ::testing::Test {
 protected:
  // The tables hold group + 1 groups so that the window's own group is the last valid index. The
  // state gets the index of the group's first image, group * channel_num: group 1 of three cameras
  // starts at image 3.
  explicit MarkingWindowTest(int channel_num = 5, int group = 0)
      : state_(PatternedComposite(channel_num), "RZ300_0001", group * channel_num, channel_num),
        gray_area_(FreshRectangleTable(group + 1, channel_num)),
        select_range_(FreshRectangleTable(group + 1, channel_num)),
        handler_(state_, gray_area_, select_range_, [this](std::string_view text) { warnings_.emplace_back(text); }) {}

  // Sends the events of one real drag: a press, two moves with the button still held, then the
  // release with no button flag. Only the release's response comes back; those of the press and
  // the moves are dropped.
  PanelMouseHandler::Response Drag(cv::Point from, cv::Point to) {
    handler_.OnMouse(kMouseLeftDown, from.x, from.y, kMouseFlagLeftButton);
    handler_.OnMouse(kMouseMove, (from.x + to.x) / 2, (from.y + to.y) / 2, kMouseFlagLeftButton);
    handler_.OnMouse(kMouseMove, to.x, to.y, kMouseFlagLeftButton);
    return handler_.OnMouse(kMouseLeftUp, to.x, to.y, 0);
  }
  // Each notch is an event of its own, so the zoom and its crop are recomputed step by step as
  // they would be under an operator's hand. A positive count zooms in, a negative one out, and 0
  // sends nothing.
  void Wheel(cv::Point at, int notches) {
    for (int i = 0; i < std::abs(notches); ++i)
      handler_.OnMouse(kMouseWheel, at.x, at.y, MouseWheelFlags(notches > 0 ? 120 : -120));
  }
  // The rectangle of every slot for one first-panel drag mapped with the same offsets.
  void ExpectEverySlot(int level, const PanelRectangle& slot0) {
    // A rectangle holds the release corner first and the press corner second, each as x, y. A drag
    // from (100, 100) to (200, 150) is therefore {200, 150, 100, 100}, and slot m differs only by
    // 600 m in both x values.
    for (int m = 0; m < state_.channel_num(); ++m) {
      SCOPED_TRACE("slot " + std::to_string(m));
      EXPECT_EQ(gray_area_[0][level][m], (PanelRectangle{slot0[0] + 600 * m, slot0[1], slot0[2] + 600 * m, slot0[3]}));
    }
  }

  // The order of these members matters: the handler keeps references to the state and both tables
  // and its warning sink writes to warnings_, so it is declared last, built after them and
  // destroyed before them.
  gray_window_state state_;
  PanelRectangleTable gray_area_;
  PanelRectangleTable select_range_;
  std::vector<std::string> warnings_;
  PanelMouseHandler handler_;
};

TEST_F(MarkingWindowTest, AFirstPanelDragMarksTheNextLevelInEveryPanel) {
  Drag({100, 100}, {200, 150});
  ExpectEverySlot(0, {200, 150, 100, 100});
  EXPECT_THAT(state_.level_count, ElementsAre(1, 1, 1, 1, 1));
  // Without zoom the display and composite coordinates coincide, so the drawn table holds the same
  // numbers as the stored one: slot 4 is shifted by 2400, giving 2600 and 2500.
  EXPECT_EQ(select_range_[0][0][4], (PanelRectangle{2600, 150, 2500, 100}));
  // A stored drag uses up its release point, so a later redraw cannot store the same drag a second
  // time.
  EXPECT_FALSE(state_.release_point);

  Drag({300, 500}, {400, 600});
  ExpectEverySlot(1, {400, 600, 300, 500});
  ExpectEverySlot(0, {200, 150, 100, 100});
  EXPECT_THAT(state_.level_count, ElementsAre(2, 2, 2, 2, 2));
  EXPECT_EQ(EndOfGroup(state_.level_count), GroupEnd::kNext);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(MarkingWindowTest, OneWheelStepAtTheFirstPanelsCentreZoomsEveryPanelAndTheDragFollowsTheView) {
  // At factor 1.1 the crop is about 545.5 columns by 727.3 rows around (300, 400). Its left edge
  // falls at 27.3 and its top at 36.4, and the first whole pixels inside are column 28 and row 37.
  // Columns 28 to 571 make 544, so the real scale is 544 / 600 and not 1 / 1.1.
  Wheel({300, 400}, 1);
  EXPECT_THAT(state_.factor, ::testing::Each(::testing::DoubleEq(1.1)));
  EXPECT_THAT(state_.row_start, ::testing::Each(37));
  EXPECT_THAT(state_.col_start, ::testing::Each(28));
  EXPECT_THAT(state_.factor_new, ::testing::Each(::testing::DoubleEq(544.0 / 600.0)));

  // Every panel shows rows 37 to 761 and columns 28 to 571 of its own image.
  const PanelView view = updata_image(state_.gray_tif_all, state_.factor, state_.col_all, state_.row_all, {300, 400});
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE("panel " + std::to_string(k));
    cv::Mat expected;
    // The ranges exclude their ends, hence 762 and 572. Both the crop and the interpolation must
    // match the view's exactly, since the comparison below allows no difference in any pixel.
    cv::resize(state_.gray_tif_all(cv::Range(37, 762), cv::Range(600 * k + 28, 600 * k + 572)), expected,
               cv::Size(600, 800), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(view.image(cv::Rect(600 * k, 0, 600, 800)), expected, cv::NORM_INF), 0);
  }

  // The drag is in display pixels and must be mapped back through the crop. With the scale 544 /
  // 600, x 100 becomes 28 + 90.67 = 118.67, stored as 119, and y 100 becomes 37 + 90.67 = 127.67,
  // stored as 128; the release (200, 150) becomes (209, 173) in the same way.
  Drag({100, 100}, {200, 150});
  ExpectEverySlot(0, {209, 173, 119, 128});
}

TEST_F(MarkingWindowTest, AWheelStepOverAnotherPanelZoomsOnlyThatPanel) {
  // x 1500 lies in panel 2, which spans 1200 to 1799. Only the first panel's wheel acts on the
  // whole group; elsewhere the zoom and the remembered centre change for the panel under the
  // pointer alone, and that centre is kept in composite coordinates, not relative to the panel.
  Wheel({1500, 200}, 1);
  EXPECT_THAT(state_.factor, ElementsAre(1.0, 1.0, ::testing::DoubleEq(1.1), 1.0, 1.0));
  EXPECT_EQ(state_.col_all[2], 1500);
  EXPECT_EQ(state_.row_all[2], 200);
  EXPECT_EQ(state_.row_start[2], 0);  // the crop reaches above the panel and is cut at its top
  EXPECT_EQ(state_.col_start[0], 0);
}

TEST_F(MarkingWindowTest, ZoomStaysWithinOneAndSixAndZoomingOutFullyShowsTheWholePanel) {
  // Forty notches overrun the limit in both directions, so the exact comparisons with 6.0 and 1.0
  // test the clamping. A factor that came back only approximately to 1 would leave a crop slightly
  // smaller than the panel.
  Wheel({300, 400}, 40);
  EXPECT_THAT(state_.factor, ::testing::Each(6.0));
  Wheel({300, 400}, -40);
  EXPECT_THAT(state_.factor, ::testing::Each(1.0));
  EXPECT_THAT(state_.factor_new, ::testing::Each(1.0));
  EXPECT_THAT(state_.col_start, ::testing::Each(0));
  EXPECT_THAT(state_.row_start, ::testing::Each(0));
  const PanelView view = updata_image(state_.gray_tif_all, state_.factor, state_.col_all, state_.row_all, {300, 400});
  EXPECT_EQ(cv::norm(view.image, state_.gray_tif_all, cv::NORM_INF), 0);
}

// Zoomed in and out again near a corner, wherever the pointer went: at factor 1 the whole composite shows,
// and in between the view never holds less than its zoom's share of the image.
TEST_F(MarkingWindowTest, ZoomingOutNearACornerShowsTheWholeCompositeAgain) {
  // The first two corners lie in the first panel and zoom the whole group; (2000, 20) lies in
  // panel 3 and zooms only that one. The integer division below picks the panel to look at: 0, 0
  // and 3.
  for (const cv::Point corner : {cv::Point(30, 40), cv::Point(590, 790), cv::Point(2000, 20)}) {
    SCOPED_TRACE(::testing::PrintToString(corner));
    Wheel(corner, 5);
    const int zoomed = corner.x / 600;
    // The tolerance of 0.01 is 6 of 600 columns, enough for rounding the crop to whole pixels,
    // which costs about 0.002 at the first notch. A crop that lost its part beyond the border
    // instead of being moved inside would miss it.
    EXPECT_NEAR(state_.factor_new[zoomed], 1 / state_.factor[zoomed], 0.01) << "a crop of the zoom's size";
    Wheel(corner, -5);
    EXPECT_THAT(state_.factor, ::testing::Each(1.0));
    const PanelView view = updata_image(state_.gray_tif_all, state_.factor, state_.col_all, state_.row_all, corner);
    EXPECT_EQ(cv::norm(view.image, state_.gray_tif_all, cv::NORM_INF), 0);
  }
}

TEST_F(MarkingWindowTest, APressInTheFirstPanelAfterTwoLevelsWarnsAndClosesTheWindow) {
  Drag({100, 100}, {200, 150});
  Drag({300, 500}, {400, 600});
  // The press alone is enough, no release follows. It raises the first panel's count to 3, one
  // more than the two levels a group can hold, and that value is what later tells EndOfGroup to
  // stop the whole marking rather than go on to the next group.
  const PanelMouseHandler::Response response = handler_.OnMouse(kMouseLeftDown, 50, 50, kMouseFlagLeftButton);
  EXPECT_TRUE(response.close_window);
  EXPECT_THAT(warnings_, ElementsAre("请框选2阶灰板！"));
  EXPECT_EQ(state_.level_count[0], 3);
  EXPECT_EQ(EndOfGroup(state_.level_count), GroupEnd::kStopMarking);
  // A press in another panel is an ordinary press.
  warnings_.clear();
  // Puts back the count that the refused press raised, so that the next press meets the same two
  // marked levels and differs only in its panel.
  state_.level_count[0] = 2;
  EXPECT_FALSE(handler_.OnMouse(kMouseLeftDown, 700, 50, kMouseFlagLeftButton).close_window);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(MarkingWindowTest, ADragInAnotherPanelReMarksThatCameraLevelByLevel) {
  Drag({100, 100}, {200, 150});
  Drag({300, 500}, {400, 600});
  // Panel 3 already holds as many levels as the first panel, so this drag starts it again at level
  // 0 and its count drops from 2 to 1. Its level 1 rectangle stays in the table until a second
  // drag overwrites it; closing the window in between leaves the counts unequal.
  Drag({1900, 110}, {2010, 160});
  EXPECT_EQ(gray_area_[0][0][3], (PanelRectangle{2010, 160, 1900, 110}));
  EXPECT_EQ(select_range_[0][0][3], (PanelRectangle{2010, 160, 1900, 110}));
  EXPECT_EQ(gray_area_[0][1][3], (PanelRectangle{2200, 600, 2100, 500}));
  EXPECT_THAT(state_.level_count, ElementsAre(2, 2, 2, 1, 2));
  EXPECT_EQ(EndOfGroup(state_.level_count), GroupEnd::kUnequalLevels);

  Drag({1910, 510}, {2020, 620});
  EXPECT_EQ(gray_area_[0][1][3], (PanelRectangle{2020, 620, 1910, 510}));
  EXPECT_THAT(state_.level_count, ElementsAre(2, 2, 2, 2, 2));
  EXPECT_EQ(EndOfGroup(state_.level_count), GroupEnd::kNext);
}

TEST_F(MarkingWindowTest, ACameraNeverHoldsMoreLevelsThanTheFirstPanel) {
  Drag({100, 100}, {200, 150});
  Drag({1900, 110}, {2010, 160});  // panel 3 has caught up with the first: starts again at level 0
  // The count of panel 3 is again equal to the first panel's single level, so this drag too goes
  // to level 0 and replaces the one before it. Level 1 would open to this camera only after a
  // second drag in the first panel.
  Drag({1910, 120}, {2020, 170});
  EXPECT_EQ(gray_area_[0][0][3], (PanelRectangle{2020, 170, 1910, 120}));
  EXPECT_TRUE(IsEmptyRectangle(gray_area_[0][1][3]));
  EXPECT_THAT(state_.level_count, ElementsAre(1, 1, 1, 1, 1));
}

// Kept as the marking has always stored it: the panel under the release takes the drag, both ends
// relative to that panel, so the press end lies outside it.
TEST_F(MarkingWindowTest, ADragFromAnotherPanelReleasedInTheFirstReMarksOnlyTheFirstPanel) {
  Drag({100, 100}, {200, 150});
  // The press is in panel 1 and the release in panel 0. The stored press x of 700 is thus outside
  // the 0 to 599 of its own panel. Because the drag did not begin in the first panel, it is not
  // copied to the other cameras, and slot 1 keeps its earlier rectangle.
  Drag({700, 300}, {250, 350});
  EXPECT_EQ(gray_area_[0][0][0], (PanelRectangle{250, 350, 700, 300}));
  EXPECT_EQ(gray_area_[0][0][1], (PanelRectangle{800, 150, 700, 100}));
  EXPECT_THAT(state_.level_count, ElementsAre(1, 1, 1, 1, 1));
}

TEST_F(MarkingWindowTest, AReleaseRightOfTheLastPanelOrWithoutAPressStoresNothing) {
  // Five panels end at x 3000, so the release at 3050 belongs to no camera. The drag is dropped as
  // a whole, though its press was inside panel 4, and its release point is cleared so that it
  // cannot be taken up later.
  Drag({2900, 100}, {3050, 150});
  EXPECT_THAT(state_.level_count, ElementsAre(0, 0, 0, 0, 0));
  EXPECT_FALSE(state_.release_point);

  // A window that never saw the press.
  gray_window_state state(PatternedComposite(5), "RZ300_0002", 0, 5);
  // This window has a state and tables of its own, because the fixture's handler has already seen
  // a press above. A lone release can arrive when the button went down outside the window.
  PanelRectangleTable area = FreshRectangleTable(1, 5);
  PanelRectangleTable drawn = FreshRectangleTable(1, 5);
  PanelMouseHandler handler(state, area, drawn, [](std::string_view) {});
  handler.OnMouse(kMouseLeftUp, 200, 150, 0);
  EXPECT_THAT(state.level_count, ElementsAre(0, 0, 0, 0, 0));
  EXPECT_FALSE(state.release_point);
}

// A proposal of two levels, its rectangles in every slot at the same place of each image.
PanelProposal TwoLevelProposal(int channel_num) {
  PanelProposal proposal;
  // These are the rectangles of the two drags used by the hand marking tests, in the same corner
  // order and in composite coordinates. Accepting the proposal must therefore give exactly the
  // tables that the drags give.
  for (const PanelRectangle& first : {PanelRectangle{200, 150, 100, 100}, PanelRectangle{400, 600, 300, 500}}) {
    FoundPanelLevel& level = proposal.levels.emplace_back();
    for (int m = 0; m < channel_num; ++m) {
      level.rectangles.push_back({first[0] + 600 * m, first[1], first[2] + 600 * m, first[3]});
    }
  }
  return proposal;
}

// The test pattern can never be taken for the proposal's colour: its first channel is a remainder
// of 251 and stays at 250 or less, while magenta needs 255 there. Interpolating while zoomed
// cannot raise it either.
bool IsMagenta(const cv::Mat& view, cv::Point at) { return view.at<cv::Vec3b>(at) == cv::Vec3b(255, 0, 255); }

TEST_F(MarkingWindowTest, TheProposalIsDrawnInItsOwnColourWhenTheGroupOpensAndAcceptedLikeTwoDrags) {
  EXPECT_FALSE(IsMagenta(handler_.OpeningView(), {100, 100}));
  handler_.Propose(TwoLevelProposal(5));
  const cv::Mat opening = handler_.OpeningView();
  for (int m = 0; m < 5; ++m) {
    EXPECT_TRUE(IsMagenta(opening, {100 + 600 * m, 100})) << "panel " << m;
    // Looks one pixel inside the stored corner (400, 600), where the outline of the second level
    // ends. Together with the first level's corner at (100, 100) it shows that both levels are
    // drawn in each panel.
    EXPECT_TRUE(IsMagenta(opening, {399 + 600 * m, 599})) << "panel " << m;
  }
  ASSERT_TRUE(handler_.AcceptProposal());
  ExpectEverySlot(0, {200, 150, 100, 100});
  ExpectEverySlot(1, {400, 600, 300, 500});
  EXPECT_THAT(state_.level_count, ElementsAre(2, 2, 2, 2, 2));
  EXPECT_EQ(EndOfGroup(state_.level_count), GroupEnd::kNext);
  EXPECT_FALSE(handler_.AcceptProposal()) << "accepted once";
}

TEST_F(MarkingWindowTest, TheProposalFollowsTheZoom) {
  handler_.Propose(TwoLevelProposal(5));
  Wheel({300, 400}, 1);
  // Rows 37 to 761 and columns 28 to 571 shown: the corner (100, 100) is at ((100 - 28) / f, (100 - 37) / f).
  const PanelMouseHandler::Response response = handler_.OnMouse(kMouseWheel, 300, 400, MouseWheelFlags(0));
  // The event before this was a wheel event with a delta of 0, which redraws without zooming, so
  // the crop of the single notch still holds.
  ASSERT_TRUE(response.shown);
  // One scale serves both axes: 72 / f is 79.4 and 63 / f is 69.5 just below the half, so the
  // corner is looked for at (79, 69).
  const double f = 544.0 / 600.0;
  EXPECT_TRUE(
      IsMagenta(*response.shown, {static_cast<int>(std::lround(72 / f)), static_cast<int>(std::lround(63 / f))}));
}

TEST_F(MarkingWindowTest, ADragReplacesTheProposal) {
  handler_.Propose(TwoLevelProposal(5));
  // The drag stays clear of (100, 100), so its own outline cannot hide whether the proposal's
  // corner is gone from the view. Replacing is all or nothing: one stored drag also discards the
  // proposal's second level, which then has to be marked by hand.
  const PanelMouseHandler::Response response = Drag({50, 60}, {80, 90});
  ASSERT_TRUE(response.shown);
  EXPECT_FALSE(IsMagenta(*response.shown, {100, 100}));
  EXPECT_FALSE(handler_.proposal_shown());
  EXPECT_FALSE(handler_.AcceptProposal());
  EXPECT_FALSE(handler_.ProposalToTell()) << "no key offered for a proposal gone";
  ExpectEverySlot(0, {80, 90, 50, 60});
  EXPECT_TRUE(IsEmptyRectangle(gray_area_[0][1][0]));
  EXPECT_THAT(state_.level_count, ElementsAre(1, 1, 1, 1, 1));
}

TEST_F(MarkingWindowTest, ARefusalIsOnlyTold) {
  PanelProposal refused;
  refused.refusal = "no uniform area of at least 8 x 8 px";
  handler_.Propose(refused);
  EXPECT_FALSE(handler_.proposal_shown());
  EXPECT_FALSE(handler_.AcceptProposal());
  EXPECT_THAT(state_.level_count, ElementsAre(0, 0, 0, 0, 0));
  // The refusal stays readable after the failed accept, since the window's instructions take their
  // reason from it.
  EXPECT_EQ(handler_.proposal()->refusal, "no uniform area of at least 8 x 8 px");
}

// A later group's window writes its own group of the tables.
class SecondGroupWindowTest : public MarkingWindowTest {
 protected:
  // Three cameras, second group: the images start at index 3 and the tables hold two groups, so a
  // handler writing to group 0 by mistake would be seen.
  SecondGroupWindowTest() : MarkingWindowTest(3, 1) {}
};

TEST_F(SecondGroupWindowTest, WritesItsOwnGroup) {
  EXPECT_EQ(handler_.group(), 1);
  Drag({100, 100}, {200, 150});
  EXPECT_EQ(gray_area_[1][0][2], (PanelRectangle{1400, 150, 1300, 100}));
  EXPECT_TRUE(IsEmptyRectangle(gray_area_[0][0][0]));
}

TEST(StretchPanelImage, MapsTheTenthToNinetiethPercentileSpanWithMargins) {
  // With 101 values from 0 to 100 the percentiles fall on whole ranks and need no interpolation.
  // The span is 80, so black lies 8 below 10 and white 40 above 90, a width of 128.
  cv::Mat ramp(1, 101, CV_16U);
  for (int i = 0; i <= 100; ++i) ramp.at<std::uint16_t>(0, i) = static_cast<std::uint16_t>(i);
  // a = 10, b = 90: black at 2, white at 130.
  const cv::Mat stretched = StretchPanelImage(ramp);
  EXPECT_EQ(stretched.type(), CV_8U);
  EXPECT_EQ(stretched.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(stretched.at<std::uint8_t>(0, 2), 0);
  EXPECT_EQ(stretched.at<std::uint8_t>(0, 66), 127);  // 127.5 truncated
  // The largest input stays below white: (100 - 2) / 128 * 255 = 195.2, truncated to 195. At the
  // other end, input 0 lies under the black point and is held at 0 instead of wrapping round to a
  // bright value.
  EXPECT_EQ(stretched.at<std::uint8_t>(0, 100), 195);
  cv::Mat interpolated(1, 4, CV_64F);
  interpolated.at<double>(0, 0) = 0;
  interpolated.at<double>(0, 1) = 10;
  interpolated.at<double>(0, 2) = 20;
  // Four values put the percentiles between ranks. The span of 24 gives the width 38.4, and the
  // value 20 becomes 19.4 / 38.4 * 255 = 128.8, stored as 128.
  interpolated.at<double>(0, 3) = 30;
  // Ranks 0.3 and 2.7: a = 3, b = 27, black at 0.6, white at 39.
  EXPECT_EQ(StretchPanelImage(interpolated).at<std::uint8_t>(0, 2), static_cast<int>((20 - 0.6) / 38.4 * 255));
  // Both percentiles are 500 here, so black and white coincide and the stretch would divide by
  // zero; such an image has to come out black.
  EXPECT_EQ(cv::countNonZero(StretchPanelImage(cv::Mat(4, 4, CV_16U, cv::Scalar(500)))), 0);
}

TEST(DrawPanelTitles, WritesWaitingInRedAndTheOthersInCyanIntoEachPanel) {
  // The background is 1 in every channel, so both drawn pixels and pixels wrongly cleared to 0 can
  // be told from untouched ones.
  cv::Mat composite(800, 1800, CV_8UC3, cv::Scalar::all(1));
  DrawPanelTitles(composite, {"waiting...", "761nm(adjustable)", "waiting..."});
  // Collects the distinct colours of a panel's top 40 rows. The tests ask only whether a pure
  // colour occurs, so they do not depend on the font's shapes or edges. Channels are in blue,
  // green, red order: red is {0, 0, 255} and cyan {255, 255, 0}.
  const auto colours_in = [&](int panel) {
    std::set<std::array<int, 3>> colours;
    const cv::Mat strip = composite(cv::Rect(600 * panel, 0, 600, 40));
    for (auto it = strip.begin<cv::Vec3b>(); it != strip.end<cv::Vec3b>(); ++it)
      colours.insert({(*it)[0], (*it)[1], (*it)[2]});
    return colours;
  };
  EXPECT_TRUE(colours_in(0).count({0, 0, 255}));
  EXPECT_TRUE(colours_in(1).count({255, 255, 0}));
  EXPECT_FALSE(colours_in(1).count({0, 0, 255}));
  // countNonZero takes one channel only, so the three channels are laid side by side first. The
  // result also limits the titles to the top 40 rows, leaving the image below them unmarked.
  EXPECT_EQ(cv::countNonZero(composite(cv::Rect(0, 40, 1800, 760)).reshape(1) != 1), 0);
}

struct RefusalCase {
  const char* name;
  int gray_type;
  std::size_t images;
  int channel_num;
  std::optional<std::string> warning;
};

TEST(MarkingRefusal, RefusesAMissingOrBrokenListInTheSetsWords) {
  // An empty list needs its own answer, because 0 is divisible by any camera count and would pass
  // as whole groups. Otherwise the remainder decides: 7 images for five cameras leave 2, as do 5
  // images for three, while 10 for five make two groups.
  const RefusalCase cases[] = {
      {"no ground list", 0, 0, 5, "暂未选择地面灰板影像！"},
      {"no airborne list", 1, 0, 3, "暂未选择空中灰板影像！"},
      {"ground list not whole groups", 0, 7, 5, "地面灰板数量错误！"},
      {"airborne list not whole groups", 1, 4, 3, "空中灰板数量错误！"},
      {"two whole groups", 0, 10, 5, std::nullopt},
      {"a five-image group for three cameras", 1, 5, 3, "空中灰板数量错误！"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkingRefusal(c.gray_type, c.images, c.channel_num), c.warning);
  }
}

struct LevelCase {
  const char* name;
  int gray_type;
  std::vector<std::array<bool, 2>> marked;  // per group: level 0 and level 1 hold a first-slot rectangle
  std::optional<int> gray_number;
  std::string warning;
};

TEST(CountSetLevels, CountsEveryGroupsLevelsAndRefusesGroupsThatDiffer) {
  // An unmarked group is reported before differing counts are, with its number counted from 1. In
  // the last case the second and third groups agree with each other, so comparing only neighbours
  // at the end of the list would miss the first group's extra level.
  const LevelCase cases[] = {
      {"one group, two levels", 0, {{true, true}}, 2, ""},
      {"two groups, one level each", 1, {{true, false}, {true, false}}, 1, ""},
      {"a level 1 without level 0 still counts once", 0, {{false, true}}, 1, ""},
      {"second group unmarked", 0, {{true, true}, {false, false}}, std::nullopt, "第2组地面灰板影像未正确框选！"},
      {"first airborne group unmarked",
       1,
       {{false, false}, {true, true}},
       std::nullopt,
       "第1组空中灰板影像未正确框选！"},
      {"ground groups differ", 0, {{true, true}, {true, false}}, std::nullopt, "地面灰板  不同影像框选阶数不同！"},
      {"airborne groups differ", 1, {{true, false}, {true, true}}, std::nullopt, "空中灰板 不同影像框选阶数不同！"},
      {"three groups holding 2, 1 and 1 levels",
       0,
       {{true, true}, {true, false}, {true, false}},
       std::nullopt,
       "地面灰板  不同影像框选阶数不同！"},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    PanelRectangleTable table = FreshRectangleTable(static_cast<int>(c.marked.size()), 5);
    for (std::size_t g = 0; g < c.marked.size(); ++g) {
      for (int l = 0; l < 2; ++l) {
        // Only the first slot is filled, and that suffices: the set's count is read from the first
        // camera, since differences between cameras are settled earlier, when each group's window
        // ends.
        if (c.marked[g][l]) table[g][l][0] = {200, 150, 100, 100};
      }
    }
    const SetLevelCount count = CountSetLevels(table, c.gray_type);
    EXPECT_EQ(count.gray_number, c.gray_number);
    EXPECT_EQ(count.warning, c.warning);
  }
}

// Windows that replay, group after group, what an operator does, and record what they were shown.
class ScriptedWindows : public MarkingWindows {
 public:
  using Script = std::function<void(PanelMouseHandler&)>;
  explicit ScriptedWindows(std::vector<Script> groups) : groups_(std::move(groups)) {}

  std::optional<std::string> Unavailable() override { return unavailable; }
  void Show(const std::string& name, const cv::Mat& composite) override {
    shown.push_back({name, composite.size()});
    // A cv::Mat copy shares its pixels, so without the clone later drawing into the composite
    // would change what was recorded here.
    last_composite = composite.clone();
  }
  void Interact(const std::string& name, PanelMouseHandler& handler) override {
    interacted.push_back(name);
    // The number of windows opened so far is the group's index. A group without a script is left
    // alone, which is the same as an operator closing its window unmarked.
    const std::size_t group = interacted.size() - 1;
    if (group < groups_.size()) groups_[group](handler);
  }
  void DestroyAll() override { ++destroyed; }

  std::optional<std::string> unavailable;
  std::vector<std::pair<std::string, cv::Size>> shown;
  std::vector<std::string> interacted;
  cv::Mat last_composite;
  int destroyed = 0;

 private:
  std::vector<Script> groups_;
};

// A press and a release are all that storing needs; the moves in between only affect what is
// displayed. The responses are ignored, so a script goes on even after the handler asks for the
// window to close.
void DragIn(PanelMouseHandler& handler, cv::Point from, cv::Point to) {
  handler.OnMouse(kMouseLeftDown, from.x, from.y, kMouseFlagLeftButton);
  handler.OnMouse(kMouseLeftUp, to.x, to.y, 0);
}
const ScriptedWindows::Script kTwoLevels = [](PanelMouseHandler& handler) {
  DragIn(handler, {100, 100}, {200, 150});
  DragIn(handler, {300, 500}, {400, 600});
};
const ScriptedWindows::Script kOneLevel = [](PanelMouseHandler& handler) { DragIn(handler, {100, 100}, {200, 150}); };
const ScriptedWindows::Script kNothing = [](PanelMouseHandler&) {};

// A composite without registration, for the course of a marking: blank panels and identity homographies.
PanelComposite BlankComposite(const std::vector<fs::path>& images, int group_start, int channel_num,
                              MarkingWindows& windows) {
  PanelComposite built{cv::Mat(800, 600 * channel_num, CV_8UC3, cv::Scalar::all(1)),
                       std::vector<std::optional<cv::Matx33d>>(channel_num, cv::Matx33d::eye())};
  // The reference camera is not registered onto itself, so its slot has no homography, as in a
  // composite built from real images.
  built.homographies[kReferenceSlot].reset();
  windows.Show(images[group_start].filename().string().substr(0, 10), built.composite);
  return built;
}

// The whole marking of a set on a simulated panel group, its images repeated to make more groups.
class MarkPanelSetTest : public ::testing::Test {
 protected:
  // The simulated images are written once and shared by the suite's tests, which only read them.
  // The fixed seed makes every run see the same panels.
  static void SetUpTestSuite() {
    flight_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 0;  // the panel groups alone
    options.seed = 11;
    options.ground_panels = true;
    WriteSyntheticFlight(flight_->path() / "flight", options);
  }
  static void TearDownTestSuite() { delete flight_; }

  static std::vector<fs::path> PanelImages(int channel_num, int groups) {
    const ProductKind kind = channel_num == 5 ? ProductKind::EightBand() : ProductKind::ThreeBand();
    const PathList one = kind.ListRawImages(flight_->path() / "flight" / "panels" / "ground");
    std::vector<fs::path> images;
    // The same files are listed again for each group. Registration and marking do not mind, but
    // all groups then carry one capture name, which is why a warning about the second group names
    // the first one's capture.
    for (int g = 0; g < groups; ++g) images.insert(images.end(), one.begin(), one.end());
    return images;
  }

  static testing::TempFolder* flight_;
  testing::RecordingReport report_;
  // Entry 0 belongs to the ground set and entry 1 to the airborne one. A marking writes only the
  // entry of its own set, and one that fails must leave both at these values.
  std::array<int, 2> gray_number_{0, 1};
};

testing::TempFolder* MarkPanelSetTest::flight_ = nullptr;

TEST_F(MarkPanelSetTest, TwoLevelsInEveryGroupStoreRectanglesHomographiesAndTheLevelCount) {
  PanelSet set;
  set.images = PanelImages(5, 1);
  ScriptedWindows windows({kTwoLevels});
  ASSERT_TRUE(MarkPanelSet(0, 5, set, gray_number_, windows, report_));
  EXPECT_THAT(gray_number_, ElementsAre(2, 1));
  EXPECT_TRUE(report_.warnings.empty());
  ASSERT_EQ(set.gray_area.size(), 1u);
  EXPECT_EQ(set.gray_area[0][1][4], (PanelRectangle{2800, 600, 2700, 500}));
  ASSERT_TRUE(set.homographies);
  ASSERT_EQ(set.homographies->size(), 1u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ((*set.homographies)[0][k].has_value(), k != kReferenceSlot) << "slot " << k;
  // Shown blank first, then complete, in one window named by the capture.
  ASSERT_EQ(windows.shown.size(), 2u);
  EXPECT_EQ(windows.shown[0].second, cv::Size(3000, 800));
  EXPECT_EQ(windows.shown[0].first, windows.interacted[0]);
  EXPECT_EQ(windows.shown[1].first, windows.interacted[0]);
  EXPECT_EQ(windows.interacted[0].size(), 10u);
  // Every panel holds its registered image, not the blank composite's ones.
  for (int k = 0; k < 5; ++k) {
    // The top 100 rows are skipped so that title pixels do not count as image. The rest has 600 x
    // 700 x 3 = 1,260,000 channel values, of which more than 100,000 must differ from the blank
    // value 1.
    const cv::Mat panel = windows.last_composite(cv::Rect(600 * k, 100, 600, 700));
    EXPECT_GT(cv::countNonZero(panel.reshape(1) != 1), 100000) << "panel " << k;
  }
}

TEST_F(MarkPanelSetTest, ThreeCamerasGiveAThreePanelComposite) {
  PanelSet set;
  set.images = PanelImages(3, 1);
  ScriptedWindows windows({kOneLevel});
  ASSERT_TRUE(MarkPanelSet(1, 3, set, gray_number_, windows, report_));
  EXPECT_THAT(gray_number_, ElementsAre(0, 1));
  EXPECT_EQ(windows.shown.back().second, cv::Size(1800, 800));
  EXPECT_EQ(set.gray_area[0][0][2], (PanelRectangle{1400, 150, 1300, 100}));
}

TEST_F(MarkPanelSetTest, AFirstGroupClosedWithoutMarkingEndsTheMarkingSilentlyKeepingTheOldResults) {
  PanelSet set;
  set.images = PanelImages(3, 3);
  set.gray_area = kEarlierTable;
  ScriptedWindows windows({kNothing, kTwoLevels, kTwoLevels});
  EXPECT_FALSE(MarkPanelSet(0, 3, set, gray_number_, windows, report_, BlankComposite));
  // The first group closed unmarked is taken as the operator giving up: the remaining two windows
  // never open and no warning is given. Later groups left unmarked are reported instead.
  EXPECT_EQ(windows.interacted.size(), 1u);
  EXPECT_TRUE(report_.warnings.empty());
  EXPECT_FALSE(set.homographies);
  EXPECT_THAT(gray_number_, ElementsAre(0, 1));
  EXPECT_EQ(set.gray_area, kEarlierTable) << "the earlier marking erased";
}

TEST_F(MarkPanelSetTest, GroupsWithDifferentLevelCountsStoreNothing) {
  PanelSet set;
  set.images = PanelImages(3, 2);
  ScriptedWindows windows({kTwoLevels, kOneLevel});
  EXPECT_FALSE(MarkPanelSet(0, 3, set, gray_number_, windows, report_, BlankComposite));
  EXPECT_THAT(report_.warnings, ElementsAre("地面灰板  不同影像框选阶数不同！"));
  EXPECT_FALSE(set.homographies);
  EXPECT_TRUE(set.gray_area.empty());
  EXPECT_THAT(gray_number_, ElementsAre(0, 1));
}

TEST_F(MarkPanelSetTest, PanelsWithDifferentLevelsInAGroupStopTheMarking) {
  PanelSet set;
  set.images = PanelImages(3, 1);
  ScriptedWindows windows({[](PanelMouseHandler& handler) {
    kTwoLevels(handler);
    // This third drag is in panel 2, which has caught up with the first, so it starts again at
    // level 0. The counts become 2, 2 and 1 and the group ends unequal.
    DragIn(handler, {1300, 100}, {1400, 150});
  }});
  EXPECT_FALSE(MarkPanelSet(1, 3, set, gray_number_, windows, report_, BlankComposite));
  EXPECT_THAT(report_.warnings, ElementsAre("不同波段框选阶数不同！"));
  EXPECT_FALSE(set.homographies);
  EXPECT_THAT(gray_number_, ElementsAre(0, 1));
}

TEST_F(MarkPanelSetTest, AThirdLevelAskedForInTheFirstGroupLeavesTheRestUnmarked) {
  PanelSet set;
  set.images = PanelImages(3, 2);
  ScriptedWindows windows({[](PanelMouseHandler& handler) {
                             kTwoLevels(handler);
                             handler.OnMouse(kMouseLeftDown, 50, 50, kMouseFlagLeftButton);
                           },
                           kTwoLevels});
  EXPECT_FALSE(MarkPanelSet(0, 3, set, gray_number_, windows, report_, BlankComposite));
  // The third press ends the marking before the second window opens, so its script never runs. The
  // level count is still taken over the whole table, finds group 2 empty and adds the second
  // warning.
  EXPECT_EQ(windows.interacted.size(), 1u);
  EXPECT_THAT(report_.warnings, ElementsAre("请框选2阶灰板！", "第2组地面灰板影像未正确框选！"));
  // Nothing half-marked: the second group has no homographies, which a session file could not hold.
  EXPECT_FALSE(set.homographies);
  EXPECT_TRUE(set.gray_area.empty());
}

// A set marked before keeps its marking whole when a new marking of it ends early, however it ends.
TEST_F(MarkPanelSetTest, AMarkingThatEndsEarlyLeavesTheEarlierOneWhole) {
  const auto third_press = [](PanelMouseHandler& handler) {
    kTwoLevels(handler);
    handler.OnMouse(kMouseLeftDown, 50, 50, kMouseFlagLeftButton);
  };
  // The two ways of ending early take different paths: closing the first window unmarked leaves
  // silently, while a third press goes on to the level count and fails there. Neither may touch
  // the stored set.
  for (const auto& first : {kNothing, ScriptedWindows::Script(third_press)}) {
    PanelSet set;
    set.images = PanelImages(3, 2);
    ScriptedWindows earlier({kOneLevel, kOneLevel});
    ASSERT_TRUE(MarkPanelSet(1, 3, set, gray_number_, earlier, report_, BlankComposite));
    // Copied before the second marking so that there is something to compare with; the new one
    // works on the same set object.
    const PanelSet marked = set;
    ScriptedWindows again({first, kTwoLevels});
    EXPECT_FALSE(MarkPanelSet(1, 3, set, gray_number_, again, report_, BlankComposite));
    EXPECT_EQ(set.gray_area, marked.gray_area);
    ASSERT_TRUE(set.homographies);
    EXPECT_EQ(set.homographies->size(), 2u);
    EXPECT_THAT(gray_number_, ElementsAre(0, 1));
  }
}

// A proposer that gives each group, in turn, the next of `proposals` and records what it was given.
struct ScriptedProposer {
  std::vector<PanelProposal> proposals;
  std::vector<int> asked;
  // The returned function refers to this object and uses up its list, so the object must outlive
  // the marking. Once the list is empty it throws, which stands for a finder that fails on a
  // group.
  PanelProposer Get() {
    return [this](const std::vector<fs::path>&, int group_start, int channel_num,
                  const std::vector<std::optional<cv::Matx33d>>& homographies) {
      EXPECT_EQ(static_cast<int>(homographies.size()), channel_num) << "the composite's homographies";
      asked.push_back(group_start);
      if (proposals.empty()) throw std::runtime_error("no proposal left");
      PanelProposal next = proposals.front();
      proposals.erase(proposals.begin());
      return next;
    };
  }
};

PanelProposal OneLevelProposal(int channel_num) {
  PanelProposal proposal = TwoLevelProposal(channel_num);
  proposal.levels.pop_back();
  return proposal;
}

PanelProposal Refused() {
  PanelProposal proposal;
  proposal.refusal = "two candidates of the same brightness";
  return proposal;
}

TEST_F(MarkPanelSetTest, TheAcceptKeyTakesTheProposalAndAFailingFinderLeavesTheMarkingByHand) {
  PanelSet set;
  set.images = PanelImages(3, 2);
  // One proposal for two groups: the second request throws. The failure becomes that group's
  // refusal text, its window opens all the same, and the two drags there must store what the
  // accept key stored in the first group.
  ScriptedProposer proposer{{TwoLevelProposal(3)}, {}};
  std::vector<std::optional<PanelProposal>> seen;
  const ScriptedWindows::Script accept = [&](PanelMouseHandler& handler) {
    seen.push_back(handler.proposal());
    handler.AcceptProposal();
  };
  ScriptedWindows windows({accept, [&](PanelMouseHandler& handler) {
                             seen.push_back(handler.proposal());
                             kTwoLevels(handler);
                           }});
  ASSERT_TRUE(MarkPanelSet(0, 3, set, gray_number_, windows, report_, BlankComposite, proposer.Get()));
  // The proposer is given the index of each group's first image, so three cameras make it 0 and
  // then 3, not the group numbers 0 and 1.
  EXPECT_THAT(proposer.asked, ElementsAre(0, 3));
  EXPECT_THAT(gray_number_, ElementsAre(2, 1));
  EXPECT_EQ(set.gray_area[0][1][2], (PanelRectangle{1600, 600, 1500, 500}));
  EXPECT_EQ(set.gray_area[1][1][2], (PanelRectangle{1600, 600, 1500, 500}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0] && seen[0]->found());
  ASSERT_TRUE(seen[1]);
  EXPECT_EQ(seen[1]->refusal, "the finder failed: no proposal left");
  EXPECT_TRUE(report_.warnings.empty());
}

struct AutoCase {
  const char* name;
  std::vector<PanelProposal> proposals;  // per group
  bool marked;
  std::optional<int> gray_number;
  std::vector<std::string> warnings;
};

TEST_F(MarkPanelSetTest, AutoMarkingStoresWhatAHandMarkingStoresOnlyWhenSureOfEveryGroup) {
  const AutoCase cases[] = {
      {"two levels in both groups", {TwoLevelProposal(3), TwoLevelProposal(3)}, true, 2, {}},
      {"one level in both groups", {OneLevelProposal(3), OneLevelProposal(3)}, true, 1, {}},
      {"the second group refused",
       {TwoLevelProposal(3), Refused()},
       false,
       std::nullopt,
       {"1 of 2 panel groups without panels found for certain: RZ300_9001"}},
      {"groups with different levels",
       {TwoLevelProposal(3), OneLevelProposal(3)},
       false,
       std::nullopt,
       {"地面灰板  不同影像框选阶数不同！"}},
  };
  for (const AutoCase& c : cases) {
    SCOPED_TRACE(c.name);
    PanelSet set;
    set.images = PanelImages(3, 2);
    set.gray_area = kEarlierTable;
    std::array<int, 2> gray_number = {0, 1};
    testing::RecordingReport report;
    ScriptedProposer proposer{c.proposals, {}};
    std::vector<std::string> told;
    const bool marked = AutoMarkPanelSet(
        0, 3, set, gray_number, report, proposer.Get(),
        [&told](const std::string& capture, const PanelProposal& proposal) {
          told.push_back(capture + (proposal.found() ? " found" : " refused"));
        },
        BlankComposite);
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(report.warnings, c.warnings);
    // The listener hears of refused groups as well as found ones, so it is called twice in each
    // case, whether or not the set is stored.
    EXPECT_EQ(told.size(), 2u);
    if (c.gray_number) {
      EXPECT_THAT(gray_number, ElementsAre(*c.gray_number, 1));
      ASSERT_EQ(set.gray_area.size(), 2u);
      EXPECT_EQ(set.gray_area[1][0][1], (PanelRectangle{800, 150, 700, 100}));
      // Level 1 must be empty exactly when one level was proposed; the comparison covers both
      // outcomes in one line.
      EXPECT_EQ(IsEmptyRectangle(set.gray_area[1][1][0]), *c.gray_number == 1);
      ASSERT_TRUE(set.homographies);
      EXPECT_EQ(set.homographies->size(), 2u);
    } else {
      EXPECT_THAT(gray_number, ElementsAre(0, 1));
      EXPECT_EQ(set.gray_area, kEarlierTable);
      EXPECT_FALSE(set.homographies);
    }
  }
}

TEST_F(MarkPanelSetTest, RefusalsChangeNothing) {
  PanelSet set;
  set.images = PanelImages(5, 1);
  set.gray_area = kEarlierTable;
  ScriptedWindows no_display({});
  no_display.unavailable = "无法打开灰板框选窗口！";
  EXPECT_FALSE(MarkPanelSet(0, 5, set, gray_number_, no_display, report_));
  // Four images are left for five cameras, which is no whole group. The first call above had a
  // full list and failed only for want of a display, so each refusal is tested alone.
  set.images.pop_back();
  ScriptedWindows windows({kTwoLevels});
  EXPECT_FALSE(MarkPanelSet(0, 5, set, gray_number_, windows, report_));
  EXPECT_THAT(report_.warnings, ElementsAre("无法打开灰板框选窗口！", "地面灰板数量错误！"));
  EXPECT_EQ(set.gray_area, kEarlierTable);
  // Both refusals come before any composite is built or shown, so neither costs the registration
  // of a group.
  EXPECT_TRUE(windows.shown.empty() && no_display.shown.empty());
}

}  // namespace
}  // namespace rzcal
