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

class RealSceneRegistrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::is_regular_file(kSceneFolder / "IMG_0001_1.tif")) return;
    folder_ = new testing::TempFolder;
    RealSceneOptions options;
    options.capture = "IMG_0001";
    WriteRealScene(kSceneFolder, folder_->path() / "scene", options);
    planes_ = new std::array<cv::Mat, 5>;
    for (int slot = 0; slot < 5; ++slot) (*planes_)[slot] = Plane(slot);
  }
  static void TearDownTestSuite() {
    delete planes_;
    delete folder_;
    planes_ = nullptr;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!folder_) GTEST_SKIP() << "no real captures in " << kSceneFolder << " (set RZCAL_REAL_SCENE_DIR)";
  }

  // As products make them: the repaired radiance plane of a narrowband camera (the 761 nm one through the
  // NU matrix), the green plane of a Bayer camera clipped at 0.
  static cv::Mat Plane(int slot) {
    const std::filesystem::path raw = folder_->path() / "scene" / "raw";
    const std::filesystem::path image = raw / ("RZ300_0001_" + std::string(kCameraSlots[slot].band_suffix) + ".tif");
    if (kCameraSlots[slot].type == CameraType::kBayer) {
      return cv::max(VK100_cal_L(image, read_VK100_xmp(image, slot)).G, 0.0);
    }
    cv::Mat plane = RZ300_cal_L(image, slot == kReferenceSlot ? read_bin(raw / "RZ300_NU.bin") : std::nullopt,
                                read_RZ300_xmp(image, slot));
    return radiance_repair(plane);
  }

  static testing::TempFolder* folder_;
  static std::array<cv::Mat, 5>* planes_;  // by camera slot
};

testing::TempFolder* RealSceneRegistrationTest::folder_ = nullptr;
std::array<cv::Mat, 5>* RealSceneRegistrationTest::planes_ = nullptr;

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
// band of VNIR01 gives SIFT nothing to match against near infrared: the area refinement has to find it.
TEST_F(RealSceneRegistrationTest, RegisteredBandsLandWithinHalfAPixel) {
  const cv::Mat& reference = (*planes_)[kReferenceSlot];
  const ReferenceFeatures features = DetectReferenceFeatures(reference);
  int registered = 0;
  for (const int slot : {0, 2, 3, 4}) {
    const cv::Mat& plane = (*planes_)[slot];
    const cv::Matx33d start = *DefaultHomography(slot);
    const Misalignment by_default = MeasureMisalignment(WarpToReference(plane, start), reference);
    const RegistrationResult result = img_registration_high(features, plane, start);
    const std::string band =
        std::string(kCameraSlots[slot].band_suffix) + " (real band " + std::to_string(kSourceBandOfSlot[slot]) + ")";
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

}  // namespace
}  // namespace rzcal
