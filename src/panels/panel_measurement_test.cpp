/*
 * Checks panel averaging in two stages: pure geometry on literal cases, then the whole measurement
 * on a synthetic flight that the fixture writes once into a temporary folder. SetOf turns the
 * flight's session file into a PanelSet with the true homographies, which the tests hand to
 * MeasurePanelRadiance; results are compared with truth.json or with a second run. A test that
 * needs an altered marking changes its own copy of the set, so the folder stays as written and the
 * tests do not depend on their order. The last test compares homographies found from the images
 * with the true ones.
 */
#include "panels/panel_measurement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "capture/nu_matrix.hpp"
#include "sim/flight.hpp"
#include "sim/flight_truth.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A rectangle holds release column, release row, press column, press row, and the window is x, y,
// width, height. {200, 150, 100, 100} therefore spans columns 100 to 200 and rows 100 to 150,
// giving {100, 100, 100, 50} whichever corner was pressed first.
TEST(PanelWindow, PutsCornersInOrderAndCutsTheWindowToTheGrid) {
  struct Case {
    const char* what;
    PanelRectangle rectangle;
    int slot;
    cv::Rect window;
  };
  // Slot 2 starts at composite column 1200, so a press at 500 lies at -700 and is cut to 0, while
  // the release at 1300 lies at 100: width 100. Past the bottom right, 700 and 900 are cut to 600
  // and 800, leaving 50 x 20. Rows -20 and -40 both become 0, so that window has no height.
  const Case cases[] = {
      {"dragged down and right", {200, 150, 100, 100}, 0, {100, 100, 100, 50}},
      {"in slot 3, shifted by its panel", {200 + 1800, 150, 100 + 1800, 100}, 3, {100, 100, 100, 50}},
      {"dragged up and left", {100, 100, 200, 150}, 0, {100, 100, 100, 50}},
      {"pressed in the panel before", {1300, 700, 500, 650}, 2, {0, 650, 100, 50}},
      {"beyond the bottom right", {700, 900, 550, 780}, 0, {550, 780, 50, 20}},
      {"above the top", {100, -20, 50, -40}, 0, {50, 0, 50, 0}},
      {"of zero width", {100, 150, 100, 100}, 0, {100, 100, 0, 50}},
  };
  for (const Case& c : cases) EXPECT_EQ(PanelWindow(c.rectangle, c.slot), c.window) << c.what;
}

TEST(HomographyProblem, RefusesMatricesThatLeaveTheGridWithoutTheImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    cv::Matx33d reference_from_camera;
    cv::Size camera;
    const char* problem;  // "" when usable
  };
  // The 0.55 scale puts 1080 x 1280 pixels on columns 10 to 604 and rows 100 to 804, which covers
  // most of the grid. A shift by 200 still covers 400 of 600 columns, whereas 700 passes the last
  // one. A tenth in each direction covers 60 x 80 pixels, 1 % of the grid. In the rank 2 case the
  // third row is the sum of the other two.
  const Case cases[] = {
      {"the identity for a narrowband camera", cv::Matx33d::eye(), {600, 800}, ""},
      {"a Bayer camera's image scaled down onto the grid", {0.55, 0, 10, 0, 0.55, 100, 0, 0, 1}, {1080, 1280}, ""},
      {"a shift of a third of the grid", {1, 0, 200, 0, 1, 0, 0, 0, 1}, {600, 800}, ""},
      {"all zeros", cv::Matx33d::zeros(), {600, 800}, "the matrix is singular"},
      {"of rank 2", {1, 0, 0, 0, 1, 0, 1, 1, 0}, {600, 800}, "the matrix is singular"},
      {"not finite", {1, 0, nan, 0, 1, 0, 0, 0, 1}, {600, 800}, "not finite"},
      {"shifted off the grid", {1, 0, 700, 0, 1, 0, 0, 0, 1}, {600, 800}, "onto 0 % of the 600 x 800 grid"},
      {"shrunk to a tenth", {0.1, 0, 0, 0, 0.1, 0, 0, 0, 1}, {600, 800}, "onto 1 % of the 600 x 800 grid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string problem = HomographyProblem(c.reference_from_camera, c.camera);
    // The usable cases need an exact comparison, because HasSubstr("") would accept any message.
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_THAT(problem, HasSubstr(c.problem));
    }
  }
}

// One flight with a ground and an airborne panel group (two levels marked) and a uniform gray-board
// capture; the session file holds the rectangles and the true homographies.
class PanelMeasurementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Flight() dereferences folder_, so the folder must exist before the flight is written. All
    // tests of the fixture share it and must only read from it.
    folder_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 0;  // the panel groups alone
    options.greyboard = true;
    options.ground_panels = options.airborne_panels = true;
    options.seed = 5;
    WriteSyntheticFlight(Flight(), options);
  }
  static void TearDownTestSuite() { delete folder_; }
  static fs::path Flight() { return folder_->path() / "flight"; }
  static Json ReadJson(const char* name) { return Json::parse(std::ifstream(Flight() / name)); }

  // The session's panel set, with the true homographies.
  static PanelSet SetOf(const Json& session, const std::string& set, const char* area_key) {
    PanelSet panels;
    // The keys are built from the set's name, as in "ground_panel_images"; the rectangles need a
    // key of their own because the airborne ones stand under "fly_gray_area".
    for (const Json& image : session[set + "_panel_images"])
      panels.images.push_back(Flight() / image.get<std::string>());
    panels.gray_area = session[area_key].get<PanelRectangleTable>();
    PanelHomographies homographies;
    for (const Json& group : session[set + "_homographies"]) {
      std::vector<std::optional<cv::Matx33d>>& slots = homographies.emplace_back();
      for (const Json& h : group) {
        // A null entry stays in the list as nullopt, since dropping it would shift the later slots
        // to wrong indices.
        slots.push_back(h.is_null() ? std::nullopt : std::optional(HomographyOf(h)));
      }
    }
    panels.homographies = homographies;
    return panels;
  }

  static cv::Mat NuMatrix() { return *read_bin(Flight() / "raw" / "RZ300_NU.bin"); }

  static testing::TempFolder* folder_;
};
testing::TempFolder* PanelMeasurementTest::folder_ = nullptr;

TEST_F(PanelMeasurementTest, MarkedWindowsAverageToThePanelsTrueRadianceInBandOrder) {
  const Json session = ReadJson("session.json");
  const Json truth = ReadJson("truth.json");
  for (const auto& [set, area_key] : {std::pair{"ground", "ground_gray_area"}, {"airborne", "fly_gray_area"}}) {
    const PanelSet panels = SetOf(session, set, area_key);
    const PanelValues measured =
        MeasurePanelRadiance(panels, *panels.homographies, NuMatrix(), std::nullopt, ProductKind::EightBand(), 2, set);
    // The sizes are asserted, not merely expected, because the indexing below would run past the
    // end of a shorter result.
    ASSERT_EQ(measured.size(), 2u);
    for (int level = 0; level < 2; ++level) {
      ASSERT_EQ(measured[level].size(), 1u) << "one panel group";
      const Json& expected = truth["panels"][set]["levels"][level]["true_radiance"];
      for (int band = 0; band < 8; ++band) {
        // The tolerance is relative, 0.2 % of the true value: a true radiance of 50 allows an
        // error of 0.1.
        EXPECT_NEAR(measured[level][0][band], expected[band].get<double>(), 2e-3 * expected[band].get<double>())
            << set << " level " << level << " band " << band;
      }
    }
  }
}

TEST_F(PanelMeasurementTest, TheGrayBoardPlaneDividesOnlyThe761nmValues) {
  const Json session = ReadJson("session.json");
  PanelSet panels = SetOf(session, "ground", "ground_gray_area");
  // Three-band rectangles: the narrowband slots of the same marking.
  for (auto& level : panels.gray_area[0]) level.resize(3);
  for (auto& group : *panels.homographies) group.resize(3);
  // Rectangles, homographies and images are all cut to three slots, so that the same slot index
  // means the same camera in each of them.
  panels.images.resize(3);
  const ProductKind kind = ProductKind::ThreeBand();
  const PanelValues plain =
      MeasurePanelRadiance(panels, *panels.homographies, NuMatrix(), std::nullopt, kind, 1, "ground");
  const PanelValues divided =
      MeasurePanelRadiance(panels, *panels.homographies, NuMatrix(),
                           Flight() / "raw" / "RZ300_0001_(greyboard)_761nm.tif", kind, 1, "ground");
  ASSERT_EQ(plain[0][0].size(), 3u);
  // The two runs differ only in the gray-board file, so bands without the division must agree
  // exactly; index 1 is the 761 nm value.
  EXPECT_EQ(divided[0][0][0], plain[0][0][0]);
  EXPECT_NE(divided[0][0][1], plain[0][0][1]);
  EXPECT_EQ(divided[0][0][2], plain[0][0][2]);
}

TEST_F(PanelMeasurementTest, AnEmptyWindowIsRefusedNamingGroupLevelAndCamera) {
  const Json session = ReadJson("session.json");
  PanelSet panels = SetOf(session, "airborne", "fly_gray_area");
  // The indices are group 0, level 1, slot 3, which the expected message counts from one as group
  // 1, level 2.
  PanelRectangle& rectangle = panels.gray_area[0][1][3];
  rectangle = {rectangle[2], rectangle[1], rectangle[2], rectangle[3]};  // zero width
  try {
    MeasurePanelRadiance(panels, *panels.homographies, NuMatrix(), std::nullopt, ProductKind::EightBand(), 2,
                         "airborne");
    // Reached only when the call returns normally. An exception of another type is not caught here
    // and fails the test as well.
    FAIL() << "a window without pixels has no mean";
  } catch (const PanelWindowError& error) {
    EXPECT_THAT(error.what(), HasSubstr("airborne panel group 1, level 2, VNIR01"));
  }
}

TEST_F(PanelMeasurementTest, FoundHomographiesAgreeWithTheTrueOnes) {
  const Json session = ReadJson("session.json");
  const PanelSet panels = SetOf(session, "ground", "ground_gray_area");
  const PanelHomographies found = FindPanelHomographies(panels.images, ProductKind::EightBand());
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].size(), 5u);
  EXPECT_FALSE(found[0][1]) << "the 761 nm grid itself";
  // Matrices that differ by a factor describe the same homography, so mapped points are compared,
  // not elements. Each grid point goes to the camera by the inverse of the true matrix and returns
  // by the found one, and must land within one pixel in column and row.
  for (const int slot : {0, 2, 3, 4}) {
    ASSERT_TRUE(found[0][slot]);
    const cv::Matx33d truth = *(*panels.homographies)[0][slot];
    // Where both put the centre of the grid's panels, in grid pixels.
    const cv::Matx33d back = truth.inv();
    for (const cv::Point2d grid : {cv::Point2d(200, 400), cv::Point2d(400, 400)}) {
      const cv::Vec3d camera = back * cv::Vec3d(grid.x, grid.y, 1);
      const cv::Vec3d mapped = *found[0][slot] * camera;
      // The third component is the projective scale; without dividing by it the first two are not
      // pixel positions.
      EXPECT_NEAR(mapped[0] / mapped[2], grid.x, 1.0) << "slot " << slot;
      EXPECT_NEAR(mapped[1] / mapped[2], grid.y, 1.0) << "slot " << slot;
    }
  }
}

}  // namespace
}  // namespace rzcal
