// The marking window's layout: the instructions below the view and the window's place on the screen.

#include "marking/marking_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace rzcal {
namespace {

// The window shows the whole image, with the instructions below it, on any screen: scaled down (never up)
// with its shape kept, left room for its frame and a desktop panel.
TEST(MarkingWindowGeometry, FitsTheWholeImageOnTheScreenItIsOn) {
  struct Case {
    const char* name;
    int cameras;
    cv::Size screen;
    cv::Size expected;
  };
  const Case cases[] = {
      {"five cameras on 1280 x 1024", 5, {1280, 1024}, {1248, 409}},
      {"three cameras on 1280 x 1024", 3, {1280, 1024}, {1248, 682}},
      {"five cameras on 1920 x 1080", 5, {1920, 1080}, {1888, 619}},
      {"three cameras on a small screen, height-bound", 3, {1000, 600}, {936, 512}},
      {"five cameras on a screen larger than the image", 5, {3840, 2160}, {3000, 984}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Size shown = WithInstructions(cv::Mat(800, 600 * c.cameras, CV_8UC3), {}).size();
    ASSERT_EQ(shown.height, 984);
    const MarkingWindowPlace place = PlaceMarkingWindow(shown, c.screen);
    EXPECT_EQ(place.size, c.expected);
    EXPECT_NEAR(static_cast<double>(place.size.width) / place.size.height,
                static_cast<double>(shown.width) / shown.height, 0.01);
    EXPECT_GE(place.position.x, 0);
    EXPECT_GE(place.position.y, 0);
    EXPECT_LE(place.position.x + place.size.width, c.screen.width);
    EXPECT_LE(place.position.y + place.size.height, c.screen.height);
  }
}

TEST(MarkingInstructions, SayWhatToDoAndWhatTheFinderProposed) {
  const std::vector<std::string> plain = MarkingInstructions(std::nullopt);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_THAT(plain[0], ::testing::HasSubstr("Drag over panel 1, then panel 2, in the first image"));
  EXPECT_THAT(plain[0], ::testing::HasSubstr("Drag in another image to correct"));
  EXPECT_THAT(plain[1], ::testing::HasSubstr("Wheel: zoom. Any key: end this group."));
  PanelProposal found;
  found.levels.resize(2);
  EXPECT_THAT(MarkingInstructions(found)[1], ::testing::HasSubstr("Key a: accept the proposal (magenta, 2 panels)"));
  PanelProposal refused;
  refused.refusal = "two candidates of the same brightness";
  EXPECT_EQ(MarkingInstructions(refused).back(), "No proposal: two candidates of the same brightness");

  // The strip lies below the view, which keeps its pixels.
  const cv::Mat view(800, 1800, CV_8UC3, cv::Scalar(7, 7, 7));
  const cv::Mat shown = WithInstructions(view, MarkingInstructions(refused));
  EXPECT_EQ(cv::norm(shown(cv::Rect(0, 0, 1800, 800)), view, cv::NORM_INF), 0);
  EXPECT_GT(cv::countNonZero(shown(cv::Rect(0, 800, 1800, shown.rows - 800)).reshape(1)), 1000);
}

}  // namespace
}  // namespace rzcal
