#include "app/panel_stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/recording_report.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;
using testing::RecordingReport;

TEST(ChoosePanelSet, FirstRuleThatHoldsWins) {
  struct Case {
    bool ground_images;
    int ground_levels;
    bool airborne_images;
    int airborne_levels;
    PanelSetId chosen;
  };
  const Case cases[] = {
      {true, 2, true, 2, PanelSetId::kAirborne},   // airborne with two levels
      {true, 2, true, 1, PanelSetId::kGround},     // ground with two levels beats airborne with one
      {true, 1, true, 1, PanelSetId::kAirborne},   // one level each: airborne
      {true, 1, false, 0, PanelSetId::kGround},    // only ground
      {false, 0, true, 1, PanelSetId::kAirborne},  // only airborne
      {false, 2, true, 1, PanelSetId::kAirborne},  // levels of a set without images do not count
      {true, 2, false, 2, PanelSetId::kGround},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChoosePanelSet(c.ground_images, c.ground_levels, c.airborne_images, c.airborne_levels), c.chosen)
        << c.ground_images << c.ground_levels << c.airborne_images << c.airborne_levels;
  }
}


// A panel group of five images whose names are all a check looks at.
std::vector<std::filesystem::path> Images(int groups) {
  std::vector<std::filesystem::path> images;
  for (int g = 0; g < groups; ++g) {
    for (const char* band : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
      images.push_back("/panels/RZ300_900" + std::to_string(g) + "_" + band + ".tif");
    }
  }
  return images;
}

PanelRectangleTable Marked(int groups) {
  return PanelRectangleTable(groups, {std::vector<PanelRectangle>(5, {200, 150, 100, 100}),
                                      std::vector<PanelRectangle>(5, {0, 0, 0, 0})});
}

// The checks run before any file is read, in this order, and each ends the stage before its first line.
TEST(PanelStageChecks, RefuseInOrderBeforeTheStageBegins) {
  struct Case {
    const char* what;
    std::function<void(RunSettings&)> change;
    const char* warning;
    const char* detail;
  };
  const Case cases[] = {
      {"nothing at all", [](RunSettings&) {}, "请添加灰板影像！", ""},
      {"a uniform gray-board capture, nothing marked",
       [](RunSettings& s) { s.uniform_gray_path = {"/raw/RZ300_0001_(greyboard)_761nm.tif"}; }, "请框选灰板范围！", ""},
      {"images but no marking",
       [](RunSettings& s) {
         s.ground.images = Images(1);
         s.ground.gray_area = PanelRectangleTable(1, {std::vector<PanelRectangle>(5, {0, 0, 0, 0})});
       },
       "请框选灰板范围！", ""},
      {"ground groups differ from its rectangles (tested before airborne)",
       [](RunSettings& s) {
         s.ground.images = Images(2);
         s.ground.gray_area = Marked(1);
         s.airborne.images = Images(1);
         s.airborne.gray_area = Marked(3);
       },
       "请保证灰板影像与波段数量保持一致！", "ground panel set: 10 images make 2 panel groups of 5"},
      {"airborne groups differ from its rectangles",
       [](RunSettings& s) {
         s.ground.images = Images(1);
         s.ground.gray_area = Marked(1);
         s.airborne.images = Images(1);
         s.airborne.gray_area = Marked(2);
       },
       "请保证灰板影像与波段数量保持一致！", "airborne panel set"},
      {"a marking but only a uniform gray-board capture",
       [](RunSettings& s) {
         s.uniform_gray_path = {"/raw/RZ300_0001_(greyboard)_761nm.tif"};
         s.ground.gray_area = Marked(1);
       },
       "请添加灰板影像！", "only a uniform gray-board capture"},
      {"a set with images whose level count was never stored",
       [](RunSettings& s) {
         s.ground.images = Images(1);
         s.ground.gray_area = Marked(1);
         s.gray_number = {0, 0};
       },
       "请框选灰板范围！", "ground panel images are chosen but their level count is 0"},
  };
  for (const Case& c : cases) {
    RunSettings settings;
    settings.channel_num = 5;
    settings.NU_input_path = "/raw/RZ300_NU.bin";
    settings.gray_number = {1, 1};
    c.change(settings);
    RunState state;
    RecordingReport report;
    EXPECT_FALSE(RunPanelStage(settings, state, report)) << c.what;
    ASSERT_EQ(report.warnings.size(), 1u) << c.what;
    EXPECT_EQ(report.warnings[0].substr(0, report.warnings[0].find('\n')), c.warning) << c.what;
    EXPECT_THAT(report.warnings[0], HasSubstr(c.detail)) << c.what;
    EXPECT_TRUE(report.lines.empty()) << c.what;
  }
}

}  // namespace
}  // namespace rzcal
