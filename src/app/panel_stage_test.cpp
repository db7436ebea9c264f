#include "app/panel_stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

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

// Every entry of both panels set to `value`.
ReflectanceTable Reflectances(double value) {
  ReflectanceTable table = DefaultReflectanceTable();
  for (ReflectanceRow& row : table.f_all) {
    for (ReflectanceEntry& entry : row) entry = {value, false};
  }
  return table;
}

PanelRectangleTable Marked(int groups) {
  return PanelRectangleTable(
      groups, {std::vector<PanelRectangle>(5, {200, 150, 100, 100}), std::vector<PanelRectangle>(5, {0, 0, 0, 0})});
}

// The checks run before any file is read, in this order, and each ends the stage before its first line,
// leaving its reason in the pane.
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
      // Reflectances that would make every product of a band 0, infinite or clipped: judged only where
      // the marked levels and the product's bands use them.
      {"a panel reflectance never entered",
       [](RunSettings& s) {
         s.ground.images = Images(1);
         s.ground.gray_area = Marked(1);
       },
       "Impossible panel reflectance", "the reflectance table: panel 1, 450nm: the reflectance 0 is impossible"},
      {"above 1 in the second panel's row, with two levels marked",
       [](RunSettings& s) {
         s.airborne.images = Images(1);
         s.airborne.gray_area = Marked(1);
         s.gray_number = {0, 2};
         s.f_all = Reflectances(0.5);
         s.f_all.f_all[1][1].value = 1.5;
         s.f_all_source = "/flight/session.json (f_all)";
       },
       "Impossible panel reflectance", "/flight/session.json (f_all): panel 2, 555nm: the reflectance 1.5 is"},
      {"not a number in the 778 nm band of a 3-band run",
       [](RunSettings& s) {
         s.channel_num = 3;
         s.ground.images = {"/p/RZ300_9000_750nm.tif", "/p/RZ300_9000_761nm.tif", "/p/RZ300_9000_778nm.tif"};
         s.ground.gray_area = PanelRectangleTable(1, {std::vector<PanelRectangle>(3, {200, 150, 100, 100})});
         s.f_all = Reflectances(0.5);
         s.f_all.f_all[0][0].value = 0;  // 450 nm: not a band of this product
         s.f_all.f_all[1][6].value = 0;  // second panel: no second level marked
         s.f_all.f_all[0][6].value = std::numeric_limits<double>::quiet_NaN();
       },
       "Impossible panel reflectance", "panel 1, 778nm: the reflectance nan is impossible"},
  };
  for (const Case& c : cases) {
    RunSettings settings;
    settings.channel_num = 5;
    settings.NU_input_path = "/raw/RZ300_NU.bin";
    settings.gray_number = {1, 1};
    c.change(settings);
    RecordingReport report;
    EXPECT_FALSE(RunPanelStage(settings, report)) << c.what;
    ASSERT_EQ(report.warnings.size(), 1u) << c.what;
    EXPECT_EQ(report.warnings[0].substr(0, report.warnings[0].find('\n')), c.warning) << c.what;
    EXPECT_THAT(report.warnings[0], HasSubstr(c.detail)) << c.what;
    // The reason stays in the pane once the box is gone, with what to do about it.
    ASSERT_EQ(report.lines.size(), 1u) << c.what;
    EXPECT_THAT(report.lines[0], ::testing::StartsWith("-> " + std::string(c.warning))) << c.what;
    EXPECT_THAT(report.lines[0], HasSubstr(c.detail)) << c.what;
    EXPECT_THAT(report.lines[0], ::testing::EndsWith(")")) << c.what << ": no word on what to do";
  }
}

}  // namespace
}  // namespace rzcal
