#include "sim/real_scene.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "capture/calibration.hpp"
#include "capture/listing.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/narrowband.hpp"
#include "registration/default_homography.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Indexed by camera slot, so the order must match that of kSourceBandOfSlot and kCameraSlots.
const std::vector<std::string> kSuffixes = {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"};

// Divides by the third coordinate because a homography's last row need not be 0 0 1.
cv::Point2d Apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
  return {q[0] / q[2], q[1] / q[2]};
}

// Takes three rows of three numbers, the outer index being the row, as truth.json stores its
// matrices.
cv::Matx33d MatrixOf(const nlohmann::json& m) {
  return cv::Matx33d(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
}

// The content is no TIFF, so this serves only tests that depend on which files exist, not on their
// samples.
void Touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// Source size, and where a step right (one column) and a step down (one row) of the source go on the grid.
struct MappingCase {
  std::string name;
  cv::Size source;
  cv::Point2d column_step, row_step;
};

class GridFromSourceTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(GridFromSourceTest, TurnsAndScalesAndKeepsEveryCameraOnTheSource) {
  const MappingCase& c = GetParam();
  const cv::Matx33d grid_from_source = GridFromSource(c.source);
  const cv::Point2d origin = Apply(grid_from_source, {0, 0});
  // Subtracting the mapped origin removes the translation, which leaves the turn and the scale to
  // compare.
  EXPECT_NEAR(cv::norm(Apply(grid_from_source, {1, 0}) - origin - c.column_step), 0, 1e-12);
  EXPECT_NEAR(cv::norm(Apply(grid_from_source, {0, 1}) - origin - c.row_step), 0, 1e-12);
  for (int slot = 0; slot < 5; ++slot) {
    // Camera to grid first, then grid to source. A slot without a default matrix gets the
    // identity, so its own pixels count as grid pixels.
    const cv::Matx33d source_from_camera =
        grid_from_source.inv() * DefaultHomography(slot).value_or(cv::Matx33d::eye());
    const cv::Size frame = slot == kReferenceSlot ? cv::Size(600, 800) : cv::Size(1080, 1280);
    // Four corners stand for the whole frame: as long as the homography's denominator keeps its
    // sign, straight edges stay straight, and the source rectangle is convex.
    for (const cv::Point2d corner :
         {cv::Point2d(0, 0), cv::Point2d(frame.width - 1, 0), cv::Point2d(0, frame.height - 1),
          cv::Point2d(frame.width - 1, frame.height - 1)}) {
      const cv::Point2d p = Apply(source_from_camera, corner);
      // Keeps two pixels free on each side: for a width of 1280 the last column is 1279 and p.x
      // may reach 1277.
      EXPECT_TRUE(p.x >= 2 && p.y >= 2 && p.x <= c.source.width - 3 && p.y <= c.source.height - 3)
          << kSuffixes[slot] << " corner " << corner << " lands at " << p;
    }
  }
}

// Each step is 1 / kSourcePxPerGridPx = 1 / 1.25 = 0.8 grid pixels long.
INSTANTIATE_TEST_SUITE_P(RealScene, GridFromSourceTest,
                         // Landscape turns clockwise: a step right goes down the grid, a step down goes left.
                         ::testing::Values(MappingCase{"Landscape", {1280, 960}, {0, 0.8}, {-0.8, 0}},
                                           MappingCase{"Portrait", {960, 1280}, {0.8, 0}, {0, 0.8}}),
                         [](const ::testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

TEST(GridFromSource, RefusesAFrameTooSmallForTheCameras) {
  // Turned and scaled, this frame covers 704 x 880 grid pixels. That exceeds the reference
  // camera's 600 x 800, so a comparison with that size alone would accept it.
  EXPECT_THROW(GridFromSource({1100, 880}), std::invalid_argument);
}

TEST(CompleteCaptures, ListsStemsWithAllFiveBandsInOrder) {
  testing::TempFolder folder;
  for (int band = 1; band <= 5; ++band) {
    Touch(folder / ("IMG_0002_" + std::to_string(band) + ".tif"));
    Touch(folder / ("IMG_0001_" + std::to_string(band) + ".tif"));
    // Lacks band 5 and would sort first, so a listing that overlooks the gap shows at once.
    if (band < 5) Touch(folder / ("IMG_0000_" + std::to_string(band) + ".tif"));
  }
  Touch(folder / "IMG_0003_1.tif.bak");
  Touch(folder / "_1.tif");
  EXPECT_THAT(CompleteCaptures(folder.path()), ElementsAre("IMG_0001", "IMG_0002"));
}

// A source capture of planes tilted differently in each band: every camera's radiance is known at every
// pixel, and which band it came from shows.
struct Ramp {
  double offset, per_column, per_row;  // DN above black
};
// Samples must fit 16 bits: the highest is band 5's last pixel, 4800 + 500 + 10 * 1279 + 40 * 959
// = 56450. Whole coefficients keep the cast exact.
constexpr std::array<Ramp, 6> kRamps = {{{0, 0, 0},  // band numbers start at 1
                                         {100, 20, 5},
                                         {200, 5, 30},
                                         {300, 15, 15},
                                         {400, 30, 10},
                                         {500, 10, 40}}};

void WriteRampCapture(const std::filesystem::path& folder, const std::string& stem, int bands) {
  for (int band = 1; band <= bands; ++band) {
    cv::Mat samples(960, 1280, CV_16U);
    for (int row = 0; row < samples.rows; ++row) {
      for (int col = 0; col < samples.cols; ++col) {
        const Ramp& r = kRamps[band];
        samples.at<std::uint16_t>(row, col) =
            static_cast<std::uint16_t>(kSourceBlackLevel + r.offset + r.per_column * col + r.per_row * row);
      }
    }
    // A failed ASSERT returns from this helper only; the caller goes on.
    ASSERT_TRUE(cv::imwrite((folder / (stem + "_" + std::to_string(band) + ".tif")).string(), samples));
  }
}

// The parameter is the camera slot. TEST_F and TEST_P tests form separate suites, so the set-up
// runs once for each and must be repeatable after the tear-down. A TEST_F body must not call
// GetParam.
class RampSceneTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder;
    std::filesystem::create_directories(folder_->path() / "source");
    WriteRampCapture(folder_->path() / "source", "IMG_0007", 5);
    WriteRampCapture(folder_->path() / "source", "IMG_0003", 4);  // incomplete: not the first complete one
    WriteRealScene(folder_->path() / "source", folder_->path() / "scene", RealSceneOptions{});
    truth_ = new nlohmann::json(nlohmann::json::parse(std::ifstream(folder_->path() / "scene" / "truth.json")));
  }
  static void TearDownTestSuite() {
    delete truth_;
    delete folder_;
  }
  static std::filesystem::path Raw() { return folder_->path() / "scene" / "raw"; }

  static testing::TempFolder* folder_;
  static nlohmann::json* truth_;
};

testing::TempFolder* RampSceneTest::folder_ = nullptr;
nlohmann::json* RampSceneTest::truth_ = nullptr;

// The group is numbered from the capture, so that groups made from several captures share one folder.
TEST_F(RampSceneTest, WritesOneGroupOfTheFirstCompleteCapture) {
  const std::vector<CaptureGroup> groups = GroupCaptures(getFileName_RZ300(Raw(), ".tif"), kChannelNum8Band);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].images.size(), 5u);
  for (int slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(groups[0].images[slot].filename(), "RZ300_0007_" + kSuffixes[slot] + ".tif");
    const nlohmann::json& camera = (*truth_)["groups"][0]["cameras"][slot];
    EXPECT_EQ(camera["file"], "RZ300_0007_" + kSuffixes[slot] + ".tif");
    EXPECT_EQ(camera["source_file"], "IMG_0007_" + std::to_string(kSourceBandOfSlot[slot]) + ".tif");
  }
  EXPECT_TRUE(read_bin(Raw() / "RZ300_NU.bin").has_value());
  EXPECT_EQ((*truth_)["source"]["capture"], "IMG_0007");
  EXPECT_FALSE(std::filesystem::exists(folder_->path() / ".scene.partial"));
}

// Converted as products convert it, each camera's image gives back its real band, seen through the
// shared mapping and the camera's default matrix, scaled to the bright reflectance under the group's light.
TEST_P(RampSceneTest, EveryCameraConvertsBackToItsBandThroughTheMapping) {
  const int slot = GetParam();
  const nlohmann::json& group = (*truth_)["groups"][0];
  const nlohmann::json& camera = group["cameras"][slot];
  const std::filesystem::path image = Raw() / camera["file"].get<std::string>();
  const cv::Matx33d source_from_camera =
      MatrixOf((*truth_)["grid_from_source"]).inv() * MatrixOf(camera["rendered_camera_to_grid"]);
  const Ramp& ramp = kRamps[kSourceBandOfSlot[slot]];
  const double bright_above_black = camera["source_bright_dn"].get<double>() - kSourceBlackLevel;
  // The camera's first band: its only one, or the Bayer camera's L1.
  const int band = camera["bands"][0];
  // Radiance per source DN above black: the bright percentile stands for a surface of reflectance
  // 0.6, whose radiance is 0.6 * irradiance / pi. Dividing a measured radiance by this gives
  // source DN comparable with the ramp.
  const double scale =
      kBrightReflectance * group["level_irradiance"][band].get<double>() / std::numbers::pi / bright_above_black;

  cv::Mat radiance;
  if (kCameraSlots[slot].type == CameraType::kBayer) {
    radiance = VK100_cal_L(image, read_VK100_xmp(image, slot)).L1;
  } else {
    // Only the reference slot has an NU matrix. The result is converted to CV_64F because
    // at<double> below reads the elements without converting them.
    RZ300_cal_L(image, slot == kReferenceSlot ? read_bin(Raw() / "RZ300_NU.bin") : std::nullopt,
                read_RZ300_xmp(image, slot))
        .convertTo(radiance, CV_64F);
  }
  ASSERT_EQ(radiance.size(), (slot == kReferenceSlot ? cv::Size(600, 800) : cv::Size(1080, 1280)));
  double worst = 0;  // source DN
  // Demosaicing reproduces a ramp away from the mosaic's edge only.
  for (int row = 4; row < radiance.rows - 4; row += 3) {
    // An odd step visits even and odd rows and columns alike, so all four positions of the 2 x 2
    // Bayer mosaic are checked.
    for (int col = 4; col < radiance.cols - 4; col += 3) {
      const cv::Point2d p = Apply(source_from_camera, cv::Point2d(col, row));
      // Holds at fractional p too, since linear interpolation between samples of a plane gives the
      // plane: band 1 at (10.5, 4) is 100 + 210 + 20 = 330.
      const double expected_dn = ramp.offset + ramp.per_column * p.x + ramp.per_row * p.y;
      worst = std::max(worst, std::abs(radiance.at<double>(row, col) / scale - expected_dn));
    }
  }
  // Our cameras' whole DN are about 1e-4 of the bright radiance; one source pixel off moves the ramps by
  // 10 to 40 DN, 2e-4 to 9e-4 of it.
  EXPECT_LT(worst / bright_above_black, 2e-4) << worst << " source DN";
}

// Range excludes its end, giving slots 0 to 4.
INSTANTIATE_TEST_SUITE_P(RealScene, RampSceneTest, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) { return kSuffixes[info.param]; });

TEST(WriteRealScene, NamesTheMissingBandFileAndWritesNothing) {
  testing::TempFolder folder;
  for (int band = 1; band <= 4; ++band) Touch(folder / ("IMG_0004_" + std::to_string(band) + ".tif"));
  RealSceneOptions options;
  // Naming the stem makes the error point at the absent file; with an empty stem the folder would
  // merely have no complete capture.
  options.capture = "IMG_0004";
  try {
    WriteRealScene(folder.path(), folder / "scene", options);
    // Reached only if nothing was thrown. FAIL records the failure and returns, so the handler
    // below does not see it.
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("IMG_0004_5.tif is missing"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "scene"));
}

// The real flight capture: the group is listed like any other, and the percentile scaling keeps every
// camera's samples off both ends of the 16-bit range.
TEST(RealCaptureTest, FlightCaptureGivesAListedGroupWithoutClipping) {
  const std::filesystem::path source = RZCAL_REAL_SCENE_DIR;
  // Looks for band 1 only: a capture lacking another band makes WriteRealScene throw and fails the
  // test instead of skipping it.
  if (!std::filesystem::is_regular_file(source / "IMG_0001_1.tif")) {
    GTEST_SKIP() << "no real captures in " << source << " (set RZCAL_REAL_SCENE_DIR)";
  }
  testing::TempFolder folder;
  RealSceneOptions options;
  options.capture = "IMG_0001";
  WriteRealScene(source, folder / "scene", options);

  const std::vector<CaptureGroup> groups =
      GroupCaptures(getFileName_RZ300(folder / "scene" / "raw", ".tif"), kChannelNum8Band);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].images.size(), 5u);
  for (int slot = 0; slot < 5; ++slot) {
    EXPECT_EQ(groups[0].images[slot].filename(), "RZ300_0001_" + kSuffixes[slot] + ".tif");
    const cv::Mat samples = ReadRawSamples(groups[0].images[slot]);
    EXPECT_EQ(samples.size(), (slot == kReferenceSlot ? cv::Size(600, 800) : cv::Size(1080, 1280)));
    double lowest = 0, highest = 0;
    cv::minMaxLoc(samples, &lowest, &highest);
    EXPECT_GT(lowest, 0) << kSuffixes[slot];
    EXPECT_LT(highest, 65535) << kSuffixes[slot];
  }
  EXPECT_TRUE(read_bin(folder / "scene" / "raw" / "RZ300_NU.bin").has_value());
}

}  // namespace
}  // namespace rzcal
