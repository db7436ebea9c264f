// Registration on a capture group made from real imagery of another rig: no truth is known, so what is
// left after registration is measured with the misalignment measure instead.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "capture/calibration.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"
#include "radiometry/repair.hpp"
#include "registration/default_homography.hpp"
#include "registration/misalignment.hpp"
#include "registration/registration.hpp"
#include "sim/real_scene.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

const std::filesystem::path kSceneFolder = RZCAL_REAL_SCENE_DIR;

// The real band each camera slot sees (1 blue, 2 green, 3 red, 4 near infrared, 5 red edge).
struct BandAssignment {
  std::string name;
  std::array<int, 5> source_bands;
};

// As products make them: the repaired radiance plane of a narrowband camera (the 761 nm one through the
// NU matrix), the green plane of a Bayer camera clipped at 0.
cv::Mat Plane(const std::filesystem::path& raw, int slot) {
  const std::filesystem::path image = raw / ("RZ300_0001_" + std::string(kCameraSlots[slot].band_suffix) + ".tif");
  if (kCameraSlots[slot].type == CameraType::kBayer) {
    return cv::max(VK100_cal_L(image, read_VK100_xmp(image, slot)).G, 0.0);
  }
  cv::Mat plane = RZ300_cal_L(image, slot == kReferenceSlot ? read_bin(raw / "RZ300_NU.bin") : std::nullopt,
                              read_RZ300_xmp(image, slot));
  return radiance_repair(plane);
}

class RealSceneRegistrationTest : public ::testing::TestWithParam<BandAssignment> {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_regular_file(kSceneFolder / "IMG_0001_1.tif")) {
      GTEST_SKIP() << "no real captures in " << kSceneFolder << " (set RZCAL_REAL_SCENE_DIR)";
    }
    RealSceneOptions options;
    options.capture = "IMG_0001";
    options.source_bands = GetParam().source_bands;
    WriteRealScene(kSceneFolder, folder_.path() / "scene", options);
    for (int slot = 0; slot < 5; ++slot) planes_[slot] = Plane(folder_.path() / "scene" / "raw", slot);
  }

  testing::TempFolder folder_;
  std::array<cv::Mat, 5> planes_;  // by camera slot
};

std::string Describe(const Misalignment& m) {
  std::ostringstream text;
  text.precision(3);
  if (m.median_shift_px) {
    text << *m.median_shift_px << " px";
  } else {
    text << "unmeasured";
  }
  text << " (" << m.accepted_tiles << "/" << m.tiles.size() << " tiles)";
  return text.str();
}

// Every band must register and land on the 761 nm plane to within half a pixel, closer than the default
// matrix alone puts it; the real cameras' own offsets are what the default matrix cannot know. The blue
// band gives SIFT nothing to match against near infrared: the area refinement has to find it. Red and
// green against near infrared give feature fits up to 0.66 px off; their refinement has to bring them in.
TEST_P(RealSceneRegistrationTest, RegisteredBandsLandWithinHalfAPixel) {
  const cv::Mat& reference = planes_[kReferenceSlot];
  const GroupReference shared(reference);
  int registered = 0;
  for (const int slot : {0, 2, 3, 4}) {
    const cv::Mat& plane = planes_[slot];
    const cv::Matx33d start = *DefaultHomography(slot);
    const Misalignment by_default = MeasureMisalignment(WarpToReference(plane, start), reference);
    const RegistrationResult result = img_registration_high(shared, plane, start);
    const std::string band = std::string(kCameraSlots[slot].band_suffix) + " (real band " +
                             std::to_string(GetParam().source_bands[slot]) + ")";
    std::cout << band << ": default matrix " << Describe(by_default);
    RecordProperty("default_median_px_slot" + std::to_string(slot), by_default.median_shift_px.value_or(-1));
    if (!result.registered) {
      std::cout << "; not registered: " << FallbackText(result.summary.fallback) << "\n";
      ADD_FAILURE() << band << " did not register";
      continue;
    }
    ++registered;
    const Misalignment after = MeasureMisalignment(WarpToReference(plane, result.reference_from_camera), reference);
    std::cout << "; registered (attempt " << static_cast<int>(result.summary.attempt) << ", " << result.summary.inliers
              << " inliers, correlation " << result.summary.correlation << ") " << Describe(after) << "\n";
    RecordProperty("registered_median_px_slot" + std::to_string(slot), after.median_shift_px.value_or(-1));
    ASSERT_TRUE(after.median_shift_px.has_value()) << band;
    EXPECT_GE(after.accepted_tiles, 8) << band << ": too few tiles to trust the median";
    EXPECT_LT(*after.median_shift_px, 0.5) << band;
    ASSERT_TRUE(by_default.median_shift_px.has_value()) << band;
    EXPECT_LT(*after.median_shift_px, *by_default.median_shift_px) << band;
  }
  std::cout << registered << " of 4 bands registered\n";
  RecordProperty("bands_registered", registered);
  EXPECT_EQ(registered, 4);
}

INSTANTIATE_TEST_SUITE_P(Registration, RealSceneRegistrationTest,
                         ::testing::Values(BandAssignment{"RedEdgeOnTheNarrowbandCameras", kSourceBandOfSlot},
                                           // 750 nm on green, 778 nm on red (0.66 px off by features alone), red and
                                           // blue on the Bayer cameras.
                                           BandAssignment{"GreenAndRedOnTheNarrowbandCameras", {2, 4, 3, 3, 1}},
                                           // The other way round: 750 nm on red, 778 nm on green.
                                           BandAssignment{"RedAndGreenOnTheNarrowbandCameras", {3, 4, 2, 1, 2}}),
                         [](const ::testing::TestParamInfo<BandAssignment>& info) { return info.param.name; });

}  // namespace
}  // namespace rzcal
