#include "registration/registration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "capture/calibration.hpp"
#include "capture/nu_matrix.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"
#include "radiometry/repair.hpp"
#include "registration/area_refinement.hpp"
#include "registration/default_homography.hpp"
#include "sim/flight.hpp"
#include "testing/grid_distance.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const cv::Size kGrid(kNuMatrixCols, kNuMatrixRows);
const cv::Size kCameraSize(560, 700);

cv::Point2d Apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1.0);
  return {q[0] / q[2], q[1] / q[2]};
}

void ExpectSameMatrix(const cv::Matx33d& actual, const cv::Matx33d& expected) {
  for (int i = 0; i < 9; ++i) EXPECT_EQ(actual.val[i], expected.val[i]) << "element " << i;
}

bool SameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Smooth random texture in 0..1 with plenty of SIFT blobs.
cv::Mat Texture(cv::Size size, int seed) {
  cv::Mat noise(size, CV_64F);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, {0, 0}, 3);
  cv::normalize(noise, noise, 0, 1, cv::NORM_MINMAX);
  return noise;
}

// An elongated Gaussian spot: one extremum, one dominant orientation, hence a single SIFT descriptor.
cv::Mat SingleSpot() {
  cv::Mat spot(64, 64, CV_64F);
  for (int row = 0; row < spot.rows; ++row) {
    for (int col = 0; col < spot.cols; ++col) {
      const double u = (col - 32) / 3.0, v = (row - 32) / 2.0;
      spot.at<double>(row, col) = std::exp(-0.5 * (u * u + v * v));
    }
  }
  return spot;
}

// What a camera of `size` whose pixels land on the reference through `reference_from_camera` sees.
cv::Mat SeenBy(const cv::Mat& reference, const cv::Matx33d& reference_from_camera, cv::Size size) {
  cv::Mat camera;
  cv::warpPerspective(reference, camera, reference_from_camera, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  return camera;
}

const cv::Matx33d kShiftedAndScaled(0.8, 0.02, 30.0, -0.015, 0.82, 25.0, 1e-6, -2e-6, 1.0);

TEST(WorkingCopy8BitTest, ScalesToTheMaximumAndTruncates) {
  const cv::Mat plane = (cv::Mat_<float>(1, 5) << 0.f, 1.f, 2.f, 3.f, 4.f);
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(1, 5) << 0, 63, 127, 191, 255);
  EXPECT_TRUE(SameImage(WorkingCopy8Bit(plane), expected));
}

TEST(WorkingCopy8BitTest, UnusableValuesCountAsZero) {
  const cv::Mat plane = (cv::Mat_<double>(1, 6) << kNaN, kInf, -kInf, -5.0, 2.0, 1.0);
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(1, 6) << 0, 0, 0, 0, 255, 127);
  EXPECT_TRUE(SameImage(WorkingCopy8Bit(plane), expected));
}

TEST(WorkingCopy8BitTest, PlaneWithoutPositiveValueIsBlank) {
  for (const double value : {0.0, -1.0, kNaN}) {
    const cv::Mat copy = WorkingCopy8Bit(cv::Mat(3, 4, CV_64F, cv::Scalar(value)));
    EXPECT_EQ(copy.type(), CV_8U);
    EXPECT_EQ(cv::countNonZero(copy), 0) << value;
  }
}

TEST(WorkingCopy8BitTest, SixteenBitSamples) {
  const cv::Mat plane = (cv::Mat_<std::uint16_t>(1, 3) << 0, 1000, 65535);
  const cv::Mat expected = (cv::Mat_<std::uint8_t>(1, 3) << 0, 3, 255);
  EXPECT_TRUE(SameImage(WorkingCopy8Bit(plane), expected));
}

// `count` values `value`, in one row.
cv::Mat Repeated(int count, double value) { return cv::Mat(1, count, CV_64F, cv::Scalar(value)); }

// 1, 2, ..., `count`, in one row.
cv::Mat Ramp(int count) {
  cv::Mat ramp(1, count, CV_64F);
  for (int i = 0; i < count; ++i) ramp.at<double>(i) = i + 1;
  return ramp;
}

cv::Mat Joined(std::initializer_list<cv::Mat> parts) {
  cv::Mat row;
  cv::hconcat(std::vector<cv::Mat>(parts), row);
  return row;
}

struct RobustMaximumCase {
  std::string name;
  cv::Mat (*plane)();
  double expected;
};

class RobustMaximumTest : public ::testing::TestWithParam<RobustMaximumCase> {};

TEST_P(RobustMaximumTest, IsTheNearestRankPercentileOfUsableValues) {
  EXPECT_EQ(RobustMaximum(GetParam().plane()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Registration, RobustMaximumTest,
    ::testing::Values(
        RobustMaximumCase{"AllZero", [] { return cv::Mat(4, 5, CV_32F, cv::Scalar(0)); }, 0},
        RobustMaximumCase{"NoUsableValue",
                          [] { return cv::Mat((cv::Mat_<double>(1, 5) << kNaN, kInf, -kInf, -1.0, 0.0)); }, 0},
        // Counted, an infinity or a negative value would move the rank to 1000.
        RobustMaximumCase{"UnusableValuesAreLeftOut",
                          [] {
                            return Joined({(cv::Mat_<double>(1, 4) << kNaN, -5.0, 0.0, kInf), Ramp(1000)});
                          },
                          999},
        RobustMaximumCase{"SingleHotPixel",
                          [] {
                            return Joined({Ramp(999), Repeated(1, 65535)});
                          },
                          999},
        RobustMaximumCase{"SixteenBitHotPixel",
                          [] {
                            cv::Mat samples;
                            Joined({Repeated(1, 65535), Repeated(1999, 1000)}).convertTo(samples, CV_16U);
                            return samples;
                          },
                          1000},
        // Fewer than a thousand values: the rank is the largest.
        RobustMaximumCase{"SmallPlaneKeepsItsMaximum",
                          [] {
                            return Joined({Ramp(9), Repeated(1, 65535)});
                          },
                          65535},
        RobustMaximumCase{"OneInAThousandAmongTiesIsLeftOut",
                          [] {
                            return Joined({Repeated(999, 1), Repeated(1, 7)});
                          },
                          1},
        RobustMaximumCase{"TwoInAThousandAreKept",
                          [] {
                            return Joined({Repeated(998, 1), Repeated(2, 7)});
                          },
                          7},
        RobustMaximumCase{"AllTied", [] { return Repeated(2000, 0.25); }, 0.25}),
    [](const ::testing::TestParamInfo<RobustMaximumCase>& info) { return info.param.name; });

TEST(RobustWorkingCopy8BitTest, ScalesToTheRobustMaximumAndClipsAboveIt) {
  // Usable values 1..999 and one hot pixel: the robust maximum is 999.
  const cv::Mat plane = Joined({(cv::Mat_<double>(1, 3) << kNaN, -3.0, 65535.0), Ramp(999)});
  const cv::Mat copy = RobustWorkingCopy8Bit(plane);
  ASSERT_EQ(copy.type(), CV_8U);
  EXPECT_EQ(copy.at<std::uint8_t>(0), 0);
  EXPECT_EQ(copy.at<std::uint8_t>(1), 0);
  EXPECT_EQ(copy.at<std::uint8_t>(2), 255);
  EXPECT_EQ(copy.at<std::uint8_t>(3), 0);          // 1 / 999 * 255, truncated
  EXPECT_EQ(copy.at<std::uint8_t>(3 + 499), 127);  // 500
  EXPECT_EQ(copy.at<std::uint8_t>(3 + 998), 255);  // 999
  EXPECT_EQ(cv::countNonZero(RobustWorkingCopy8Bit(cv::Mat(3, 3, CV_64F, cv::Scalar(kNaN)))), 0);
}

TEST(RegistrationTest, UnusablePixelsDoNotSpoilAnOtherwiseGoodPair) {
  cv::Mat reference = Texture(kGrid, 3);
  cv::Mat camera = SeenBy(reference, kShiftedAndScaled, kCameraSize);
  // A single +inf taken as the maximum would black out the whole working copy.
  reference.at<double>(10, 10) = kInf;
  reference.at<double>(20, 500) = kNaN;
  reference.at<double>(700, 30) = -3;
  camera.at<double>(5, 5) = kInf;
  camera.at<double>(600, 400) = kNaN;
  camera.row(100).setTo(-0.5);

  const RegistrationResult result = img_registration_high(reference, camera, kDefaultHomography778nm);
  ASSERT_TRUE(result.registered) << FallbackText(result.summary.fallback);
  EXPECT_LT(MeanGridDistancePx(result.reference_from_camera, kShiftedAndScaled), 0.3);
}

// A stuck sample 1000 times the texture's range in the reference, the camera or both: scaled by the maximum,
// that plane's copy is blank but for the stuck pixel.
struct HotPixelCase {
  std::string name;
  bool in_reference, in_camera;
};

class HotPixelTest : public ::testing::TestWithParam<HotPixelCase> {
 protected:
  void SetUp() override {
    reference_ = Texture(kGrid, 3);
    camera_ = SeenBy(reference_, kShiftedAndScaled, kCameraSize);
    if (GetParam().in_reference) reference_.at<double>(300, 200) = 1000;
    if (GetParam().in_camera) camera_.at<double>(350, 280) = 1000;
  }
  cv::Mat reference_, camera_;
};

TEST_P(HotPixelTest, SecondAttemptRegisters) {
  const ReferenceFeatures features = DetectReferenceFeatures(reference_);
  const RegistrationResult result = img_registration_high(features, camera_, kDefaultHomography778nm);
  ASSERT_TRUE(result.registered) << FallbackText(result.summary.fallback);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), 2);
  EXPECT_EQ(result.summary.fallback, RegistrationFallback::kNone);
  EXPECT_GT(result.summary.inliers, 30);
  EXPECT_LT(MeanGridDistancePx(result.reference_from_camera, kShiftedAndScaled), 0.3);

  // Features without their plane allow the first attempt only, which keeps the caller's matrix here.
  ReferenceFeatures first_only = features;
  first_only.plane = cv::Mat();
  const RegistrationResult single = img_registration_high(first_only, camera_, kDefaultHomography778nm);
  EXPECT_FALSE(single.registered);
  EXPECT_EQ(static_cast<int>(single.summary.attempt), 0);
  ExpectSameMatrix(single.reference_from_camera, kDefaultHomography778nm);
}

TEST_P(HotPixelTest, PanelVariantRegistersOnTheSecondAttempt) {
  const PanelRegistration panel = img_registration(reference_, camera_);
  EXPECT_EQ(static_cast<int>(panel.attempt), 2);
  EXPECT_LT(MeanGridDistancePx(panel.reference_from_camera, kShiftedAndScaled), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Registration, HotPixelTest,
                         ::testing::Values(HotPixelCase{"InReference", true, false},
                                           HotPixelCase{"InCamera", false, true}, HotPixelCase{"InBoth", true, true}),
                         [](const ::testing::TestParamInfo<HotPixelCase>& info) { return info.param.name; });

cv::Mat BlankGrid() { return cv::Mat(kGrid, CV_32F, cv::Scalar(0)); }
cv::Mat NanGrid() { return cv::Mat(kGrid, CV_32F, cv::Scalar(kNaN)); }
cv::Mat TexturedGrid() { return Texture(kGrid, 1); }
cv::Mat TexturedCamera() { return Texture(kCameraSize, 1); }
cv::Mat OtherTexturedCamera() { return Texture(kCameraSize, 2); }
cv::Mat NegativeCamera() { return cv::Mat(kCameraSize, CV_64F, cv::Scalar(-2)); }
cv::Mat TinyCamera() { return Texture({6, 6}, 2); }
cv::Mat SixteenBit(const cv::Mat& plane) {
  cv::Mat samples;
  plane.convertTo(samples, CV_16U, 60000);
  return samples;
}
// The stuck sample blanks the first attempt's copy; the second attempt sees the texture but no match for it.
cv::Mat HotTexturedGrid() {
  cv::Mat grid = Texture(kGrid, 1);
  grid.at<double>(300, 200) = 1000;
  return grid;
}
cv::Mat SixteenBitGrid() { return SixteenBit(Texture(kGrid, 4)); }
cv::Mat SixteenBitCamera() { return SixteenBit(Texture(kCameraSize, 5)); }

// Cells are the true quarters of the reference: texture confined to the lower-right quarter (with a margin
// to the cell bounds) is matched there and only there, and is enough to register.
TEST(RegistrationTest, CellsAreTheQuartersOfTheReference) {
  cv::Mat reference(kGrid, CV_64F, cv::Scalar(0));
  const cv::Rect lower_right(340, 440, 260, 360);
  Texture(lower_right.size(), 6).copyTo(reference(lower_right));
  const cv::Mat camera = SeenBy(reference, kShiftedAndScaled, {760, 1000});

  const RegistrationResult result = img_registration_high(reference, camera, kDefaultHomography778nm);
  ASSERT_TRUE(result.registered) << FallbackText(result.summary.fallback);
  EXPECT_EQ(result.summary.matches_per_cell[0], 0);
  EXPECT_EQ(result.summary.matches_per_cell[1], 0);
  EXPECT_EQ(result.summary.matches_per_cell[2], 0);
  EXPECT_GT(result.summary.matches_per_cell[3], 30);
}

// Cases where registration must keep the caller's matrix (and the panel variant its default).
struct FallbackCase {
  std::string name;
  cv::Mat (*reference)();
  cv::Mat (*camera)();
  RegistrationFallback reason;
};

class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, KeepsTheCallersMatrix) {
  const cv::Mat reference = GetParam().reference(), camera = GetParam().camera();
  const cv::Matx33d callers = kShiftedAndScaled;

  const RegistrationResult result = img_registration_high(reference, camera, callers);
  EXPECT_FALSE(result.registered);
  EXPECT_EQ(result.summary.fallback, GetParam().reason) << FallbackText(result.summary.fallback);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), 0);
  ExpectSameMatrix(result.reference_from_camera, callers);

  const RegistrationResult shared = img_registration_high(DetectReferenceFeatures(reference), camera, callers);
  ExpectSameMatrix(shared.reference_from_camera, callers);
  EXPECT_EQ(shared.summary, result.summary);
}

TEST_P(FallbackTest, PanelVariantUsesTheDefaultAndWarpsWithIt) {
  const cv::Mat reference = GetParam().reference(), camera = GetParam().camera();
  const PanelRegistration panel = img_registration(reference, camera);
  ExpectSameMatrix(panel.reference_from_camera, kDefaultHomography750nm);
  EXPECT_EQ(static_cast<int>(panel.attempt), 0);
  cv::Mat expected;
  cv::warpPerspective(camera, expected, kDefaultHomography750nm, reference.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  EXPECT_EQ(panel.warped.type(), camera.type());
  EXPECT_EQ(panel.warped.size(), reference.size());
  EXPECT_TRUE(SameImage(panel.warped, expected));
}

using enum RegistrationFallback;
INSTANTIATE_TEST_SUITE_P(
    Registration, FallbackTest,
    ::testing::Values(FallbackCase{"BlankReference", BlankGrid, TexturedCamera, kNoDescriptors},
                      FallbackCase{"NanReference", NanGrid, TexturedCamera, kNoDescriptors},
                      FallbackCase{"NegativeCamera", TexturedGrid, NegativeCamera, kNoDescriptors},
                      FallbackCase{"TinyCamera", TexturedGrid, TinyCamera, kNoDescriptors},
                      FallbackCase{"ReferenceWithOneKeypoint", SingleSpot, TexturedCamera, kTooFewPairs},
                      FallbackCase{"CameraWithOneDescriptor", TexturedGrid, SingleSpot, kSingleNeighbour},
                      FallbackCase{"UnrelatedScenes", TexturedGrid, OtherTexturedCamera, kTooFewInliers},
                      // Both attempts fail; the first attempt's reason is the one reported.
                      FallbackCase{"HotReferenceUnrelatedScenes", HotTexturedGrid, OtherTexturedCamera, kNoDescriptors},
                      FallbackCase{"UnrelatedSixteenBitSamples", SixteenBitGrid, SixteenBitCamera, kTooFewInliers}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

// Planes the area refinement must refuse, keeping the caller's matrix, whatever its optimisation ends at:
// nothing to correlate, or a scene that is not the reference's.
struct AreaRefusalCase {
  std::string name;
  cv::Mat (*reference)();
  cv::Mat (*camera)();
};

cv::Mat SaturatedCamera() { return cv::Mat(kCameraSize, CV_64F, cv::Scalar(1.0)); }
// Saturated but for a thousandth of sensor noise: gradients without any scene in them.
cv::Mat SaturatedNoisyCamera() {
  cv::Mat noise(kCameraSize, CV_64F);
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0.999, 1.0);
  return noise;
}
cv::Mat FeaturelessCamera() { return cv::Mat(kCameraSize, CV_64F, cv::Scalar(0.3)); }
// A smooth ramp: gradient everywhere, but no detail to place it by.
cv::Mat RampCamera() {
  cv::Mat ramp(kCameraSize, CV_64F);
  for (int row = 0; row < ramp.rows; ++row) ramp.row(row).setTo(0.2 + 0.6 * row / ramp.rows);
  return ramp;
}
cv::Mat BlankCamera() { return cv::Mat(kCameraSize, CV_64F, cv::Scalar(0)); }

class AreaRefusalTest : public ::testing::TestWithParam<AreaRefusalCase> {};

TEST_P(AreaRefusalTest, KeepsTheCallersMatrix) {
  const cv::Mat reference = GetParam().reference(), camera = GetParam().camera();
  const RegistrationResult result = RegisterByArea(reference, camera, kShiftedAndScaled);
  std::cout << GetParam().name << ": correlation " << result.summary.correlation << ", residual "
            << result.summary.refined_residual_px << " px\n";
  EXPECT_FALSE(result.registered);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), 0);
  EXPECT_TRUE(result.summary.refined);
  ExpectSameMatrix(result.reference_from_camera, kShiftedAndScaled);
  // Nor do the attempts that follow when every other failed.
  const RegistrationResult last = RegisterWhenAllFailed(GroupReference(reference), camera, kShiftedAndScaled, result);
  EXPECT_FALSE(last.registered);
  EXPECT_EQ(static_cast<int>(last.summary.attempt), 0);
  ExpectSameMatrix(last.reference_from_camera, kShiftedAndScaled);
}

INSTANTIATE_TEST_SUITE_P(Registration, AreaRefusalTest,
                         ::testing::Values(AreaRefusalCase{"SaturatedCamera", TexturedGrid, SaturatedCamera},
                                           AreaRefusalCase{"SaturatedNoisyCamera", TexturedGrid, SaturatedNoisyCamera},
                                           AreaRefusalCase{"FeaturelessCamera", TexturedGrid, FeaturelessCamera},
                                           AreaRefusalCase{"RampCamera", TexturedGrid, RampCamera},
                                           AreaRefusalCase{"BlankCamera", TexturedGrid, BlankCamera},
                                           AreaRefusalCase{"NanReference", NanGrid, TexturedCamera},
                                           AreaRefusalCase{"UnrelatedScene", TexturedGrid, OtherTexturedCamera}),
                         [](const ::testing::TestParamInfo<AreaRefusalCase>& info) { return info.param.name; });

// The same camera as the reference sees it, a few pixels off the caller's matrix: the refinement finds it.
TEST(AreaRefinementTest, FindsASmallOffsetOfTheCallersMatrix) {
  const cv::Mat reference = Texture(kGrid, 3);
  const cv::Mat camera = SeenBy(reference, kShiftedAndScaled, kCameraSize);
  const cv::Matx33d off = cv::Matx33d(1, 0, 4.0, 0, 1, -3.0, 0, 0, 1) * kShiftedAndScaled;
  const AreaRefinement refined = RefineByArea(reference, camera, off);
  ASSERT_TRUE(refined.converged);
  EXPECT_GT(refined.correlation, 0.9);
  EXPECT_LT(MeanGridDistancePx(refined.reference_from_camera, kShiftedAndScaled), 0.1);
  const RegistrationResult result = RegisterByArea(reference, camera, off);
  EXPECT_TRUE(result.registered);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), 3);
}

// Hand-made features put the thresholds to the test exactly: every reference keypoint has its own
// descriptor, which one camera keypoint repeats. `consistent` of them sit where the true matrix puts them,
// `outliers` at unrelated places.
struct HandmadeFeatures {
  ReferenceFeatures reference;
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
};

HandmadeFeatures MakeFeatures(int consistent, int outliers, const cv::Matx33d& reference_from_camera) {
  HandmadeFeatures f;
  f.reference.size = kGrid;
  const int count = consistent + outliers;
  cv::RNG rng(count);
  f.reference.descriptors.create(count, 128, CV_32F);
  rng.fill(f.reference.descriptors, cv::RNG::UNIFORM, 0, 255);
  f.descriptors = f.reference.descriptors.clone();
  const cv::Matx33d camera_from_reference = reference_from_camera.inv();
  for (int i = 0; i < count; ++i) {
    // Spread over the four quarters, never on a quarter's bound.
    const cv::Point2d at(23 + (i % 8) * 70 + (i % 3) * 7, 22 + (i / 8) * 90 + (i % 5) * 5);
    f.reference.keypoints.emplace_back(cv::Point2f(at), 4.0f);
    const cv::Point2d seen = i < consistent ? Apply(camera_from_reference, at)
                                            : cv::Point2d(rng.uniform(0.0, 560.0), rng.uniform(0.0, 700.0));
    f.keypoints.emplace_back(cv::Point2f(seen), 4.0f);
  }
  return f;
}

TEST(RegistrationThresholds, PairsInliersAndNeighbours) {
  const struct {
    const char* name;
    int consistent, outliers;
    bool single_camera_descriptor;
    RegistrationFallback reason;
  } cases[] = {
      {"19 reference keypoints give too few pairs", 19, 0, false, kTooFewPairs},
      {"20 pass the pairs check, then fail on inliers", 20, 0, false, kTooFewInliers},
      {"30 inliers are too few", 30, 10, false, kTooFewInliers},
      {"31 inliers register", 31, 10, false, kNone},
      {"one camera descriptor allows no ratio test", 30, 0, true, kSingleNeighbour},
  };
  for (const auto& c : cases) {
    HandmadeFeatures f = MakeFeatures(c.consistent, c.outliers, kShiftedAndScaled);
    if (c.single_camera_descriptor) {
      f.keypoints.resize(1);
      f.descriptors = f.descriptors.row(0).clone();
    }
    const cv::Matx33d callers = kDefaultHomography778nm;
    const RegistrationResult result = RegisterFeatures(f.reference, f.keypoints, f.descriptors, callers);
    EXPECT_EQ(result.summary.fallback, c.reason) << c.name << ": " << FallbackText(result.summary.fallback);
    if (c.reason == kNone) {
      EXPECT_TRUE(result.registered) << c.name;
      EXPECT_EQ(result.summary.first_fit_inliers, 31) << c.name;
      EXPECT_LT(MeanGridDistancePx(result.reference_from_camera, kShiftedAndScaled), 1e-3) << c.name;
    } else {
      EXPECT_FALSE(result.registered) << c.name;
      ExpectSameMatrix(result.reference_from_camera, callers);
    }
    if (c.reason == kTooFewInliers) {
      EXPECT_EQ(result.summary.first_fit_inliers, c.consistent) << c.name;
    }
  }
}

TEST(RegistrationTest, SingleSpotYieldsOneDescriptor) {
  // The precondition of the one-descriptor cases above.
  EXPECT_EQ(DetectReferenceFeatures(SingleSpot()).descriptors.rows, 1);
}

TEST(WarpToReferenceTest, FillsTheReferenceGridAndZerosOutside) {
  const cv::Mat plane = Texture({300, 400}, 9);
  const cv::Matx33d shift(1, 0, 100, 0, 1, 200, 0, 0, 1);
  const cv::Mat warped = WarpToReference(plane, shift);
  ASSERT_EQ(warped.size(), kGrid);
  EXPECT_EQ(warped.type(), CV_64F);
  EXPECT_TRUE(SameImage(warped(cv::Rect(100, 200, 300, 400)).clone(), plane));
  EXPECT_EQ(warped.at<double>(199, 150), 0);
  EXPECT_EQ(warped.at<double>(300, 99), 0);
  EXPECT_EQ(warped.at<double>(700, 450), 0);
}

// One simulated capture group as the product writer registers it: the repaired radiance plane of a
// narrowband camera (the 761 nm one with its NU matrix), the green plane of a Bayer camera clipped at 0 (it
// is not scaled to 0..1, so repair would saturate it). The files go once the planes are read.
class SimulatedGroup {
 public:
  explicit SimulatedGroup(FlightOptions options) {
    static constexpr const char* kSuffixes[] = {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"};
    const testing::TempFolder folder;
    options.groups = 1;
    WriteSyntheticFlight(folder / "flight", options);
    const std::filesystem::path raw = folder / "flight" / "raw";
    const nlohmann::json truth = nlohmann::json::parse(std::ifstream(folder / "flight" / "truth.json"));
    for (int slot = 0; slot < 5; ++slot) {
      const std::filesystem::path image = raw / (std::string("RZ300_0001_") + kSuffixes[slot] + ".tif");
      if (slot >= 3) {
        planes_[slot] = cv::max(VK100_cal_L(image, read_VK100_xmp(image, slot)).G, 0.0);
      } else {
        planes_[slot] =
            RZ300_cal_L(image, slot == 1 ? read_bin(raw / "RZ300_NU.bin") : std::nullopt, read_RZ300_xmp(image, slot));
        radiance_repair(planes_[slot]);
      }
      const nlohmann::json& h = truth["groups"][0]["cameras"][slot]["camera_to_grid"];
      truth_[slot] = {h[0][0], h[0][1], h[0][2], h[1][0], h[1][1], h[1][2], h[2][0], h[2][1], h[2][2]};
    }
    reference_features_ = DetectReferenceFeatures(Reference());
  }

  const cv::Mat& Plane(int slot) const { return planes_[slot]; }
  const cv::Mat& Reference() const { return planes_[1]; }
  // Detected once, as the product writer does for a group's four registrations.
  const ReferenceFeatures& SharedReferenceFeatures() const { return reference_features_; }
  const cv::Matx33d& TrueHomography(int slot) const { return truth_[slot]; }

 private:
  std::array<cv::Mat, 5> planes_;  // by camera slot
  std::array<cv::Matx33d, 5> truth_;
  ReferenceFeatures reference_features_;
};

// Written on first use and shared by the tests that need them.
const SimulatedGroup& CleanGroup() {
  static const SimulatedGroup group{FlightOptions{}};
  return group;
}
const SimulatedGroup& HotPixelGroup() {
  static const SimulatedGroup group{FlightOptions{.hot_pixels = true}};
  return group;
}
// A grass field with noise, every camera mounted 60 px further off its default matrix.
const SimulatedGroup& GrassGroup() {
  static const SimulatedGroup group{
      FlightOptions{.seed = 3, .noise = true, .mounting_shift_px = 60, .scene = {.grass_field = true}}};
  return group;
}

void Print(int slot, const RegistrationResult& result, double distance_px) {
  const RegistrationSummary& summary = result.summary;
  std::cout << "slot " << slot << ": " << FallbackText(summary.fallback) << " (attempt "
            << static_cast<int>(summary.attempt) << "), mean grid distance " << distance_px << " px, cells "
            << summary.matches_per_cell[0] << "/" << summary.matches_per_cell[1] << "/" << summary.matches_per_cell[2]
            << "/" << summary.matches_per_cell[3] << ", inliers " << summary.first_fit_inliers << " -> "
            << summary.inliers << ", rms " << summary.rms_reprojection_px << " px\n";
}

// Each camera, the Bayer cameras by their green plane, is registered onto the 761 nm radiance plane and
// must land within 0.3 px of its true homography.
class SimulatedCaptureTest : public ::testing::TestWithParam<int> {};

TEST_P(SimulatedCaptureTest, RecoversTheTrueHomography) {
  const int slot = GetParam();
  const SimulatedGroup& group = CleanGroup();
  const cv::Mat& camera = group.Plane(slot);
  const cv::Matx33d start = *DefaultHomography(slot);

  const RegistrationResult result = img_registration_high(group.Reference(), camera, start);
  const RegistrationSummary& summary = result.summary;
  const double distance_px = MeanGridDistancePx(result.reference_from_camera, group.TrueHomography(slot));
  Print(slot, result, distance_px);
  ASSERT_TRUE(result.registered) << FallbackText(summary.fallback);
  EXPECT_EQ(static_cast<int>(summary.attempt), 1) << "clean data register as they always did";
  EXPECT_LT(distance_px, 0.3);
  for (const int kept : summary.matches_per_cell) EXPECT_GT(kept, 0);
  EXPECT_GT(summary.inliers, 30);
  EXPECT_LE(summary.inliers, summary.first_fit_inliers);
  EXPECT_GT(summary.rms_reprojection_px, 0);
  EXPECT_LT(summary.rms_reprojection_px, 2.0);

  // Features of the reference computed once for the group, and without a second attempt, give the very
  // same result.
  ReferenceFeatures first_only = group.SharedReferenceFeatures();
  first_only.plane = cv::Mat();
  const RegistrationResult single = img_registration_high(first_only, camera, start);
  EXPECT_EQ(single.registered, result.registered);
  ExpectSameMatrix(single.reference_from_camera, result.reference_from_camera);
  EXPECT_EQ(single.summary, result.summary);
}

TEST_P(SimulatedCaptureTest, PanelVariantRecoversTheTrueHomography) {
  const int slot = GetParam();
  const SimulatedGroup& group = CleanGroup();
  const cv::Mat& camera = group.Plane(slot);
  const PanelRegistration panel = img_registration(group.Reference(), camera);
  const double distance_px = MeanGridDistancePx(panel.reference_from_camera, group.TrueHomography(slot));
  std::cout << "slot " << slot << " panel variant: mean grid distance " << distance_px << " px\n";
  EXPECT_EQ(static_cast<int>(panel.attempt), 1);
  EXPECT_LT(distance_px, 0.3);
  EXPECT_TRUE(SameImage(panel.warped, WarpToReference(camera, panel.reference_from_camera)));
}

// The third attempt alone, from the default matrix (several pixels off the truth): what it has to do on
// the first capture of a flight when features do not match.
TEST_P(SimulatedCaptureTest, AreaRefinementFromTheDefaultRecoversTheTrueHomography) {
  const int slot = GetParam();
  const SimulatedGroup& group = CleanGroup();
  const cv::Matx33d start = *DefaultHomography(slot);
  const RegistrationResult result = RegisterByArea(group.Reference(), group.Plane(slot), start);
  const double distance_px = MeanGridDistancePx(result.reference_from_camera, group.TrueHomography(slot));
  std::cout << "slot " << slot << " by area: correlation " << result.summary.correlation << ", "
            << result.summary.refinement_iterations << " iterations, residual " << result.summary.refined_residual_px
            << " px, mean grid distance " << distance_px << " px (default "
            << MeanGridDistancePx(start, group.TrueHomography(slot)) << " px)\n";
  ASSERT_TRUE(result.registered);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), 3);
  EXPECT_TRUE(result.summary.refined);
  EXPECT_GT(result.summary.refinement_iterations, 0);
  EXPECT_LT(distance_px, 0.3);
  EXPECT_GE(result.summary.refined_residual_px, 0);
  EXPECT_LT(result.summary.refined_residual_px, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Registration, SimulatedCaptureTest, ::testing::Values(0, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return "Slot" + std::to_string(info.param); });

// The same group with a few samples stuck at full scale in every camera. The repair step clips the stuck
// samples of the 750 and 778 nm cameras and those cameras still register on the first attempt; the 761 nm
// plane keeps its stuck samples, and the Bayer green planes are never repaired, so those cameras need the
// second attempt.
struct HotPixelCaptureCase {
  int slot;
  int attempt;  // the one expected to register
};

class HotPixelCaptureTest : public ::testing::TestWithParam<HotPixelCaptureCase> {};

TEST_P(HotPixelCaptureTest, EveryCameraRegistersWithSharedReferenceFeatures) {
  const int slot = GetParam().slot;
  const SimulatedGroup& group = HotPixelGroup();
  const RegistrationResult result =
      img_registration_high(group.SharedReferenceFeatures(), group.Plane(slot), *DefaultHomography(slot));
  const double distance_px = MeanGridDistancePx(result.reference_from_camera, group.TrueHomography(slot));
  Print(slot, result, distance_px);
  ASSERT_TRUE(result.registered) << FallbackText(result.summary.fallback);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), GetParam().attempt);
  EXPECT_LT(distance_px, 0.3);
  EXPECT_GT(result.summary.inliers, 30);
}

INSTANTIATE_TEST_SUITE_P(Registration, HotPixelCaptureTest,
                         ::testing::Values(HotPixelCaptureCase{0, 1}, HotPixelCaptureCase{2, 1},
                                           HotPixelCaptureCase{3, 2}, HotPixelCaptureCase{4, 2}),
                         [](const ::testing::TestParamInfo<HotPixelCaptureCase>& info) {
                           return "Slot" + std::to_string(info.param.slot);
                         });

// On the grass field, features fail for every camera, and the green camera VNIR01 (dark over grass where
// 761 nm is bright), 60 px off its default, is refused by the area refinement from the default too. The
// whole-frame shift search registers it; the cameras the refinement registers are left as it gives them.
struct GrassCase {
  int slot;
  int attempt;
};

class GrassFieldTest : public ::testing::TestWithParam<GrassCase> {};

TEST_P(GrassFieldTest, EveryCameraRegistersNearTheTruth) {
  const int slot = GetParam().slot;
  const SimulatedGroup& group = GrassGroup();
  const GroupReference reference(group.Reference());
  const cv::Matx33d start = *DefaultHomography(slot);
  const RegistrationResult result = img_registration_high(reference, group.Plane(slot), start);
  const double distance_px = MeanGridDistancePx(result.reference_from_camera, group.TrueHomography(slot));
  Print(slot, result, distance_px);
  ASSERT_TRUE(result.registered);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), GetParam().attempt);
  EXPECT_LT(distance_px, 0.5);
  if (GetParam().attempt == 3) {
    const RegistrationResult area = RegisterByArea(reference, group.Plane(slot), start);
    ExpectSameMatrix(result.reference_from_camera, area.reference_from_camera);
  }
}

INSTANTIATE_TEST_SUITE_P(Registration, GrassFieldTest,
                         ::testing::Values(GrassCase{0, 3}, GrassCase{2, 3}, GrassCase{3, 6}, GrassCase{4, 3}),
                         [](const ::testing::TestParamInfo<GrassCase>& info) {
                           return "Slot" + std::to_string(info.param.slot);
                         });

// A camera turned 10 degrees off the caller's matrix, in a band of low contrast on a large offset: copies
// scaled by their maxima hold a few grey levels, the area refinement cannot turn that far, and features on
// copies stretched to the percentiles register it.
TEST(StretchedFeaturesTest, RegisterALowContrastCameraTurnedFarOffItsMatrix) {
  const SimulatedGroup& group = CleanGroup();
  const cv::Mat camera = group.Plane(0) * 0.02 + 1.0;
  const cv::Size size = camera.size();
  const double c = std::cos(10 * CV_PI / 180), s = std::sin(10 * CV_PI / 180);
  const cv::Matx33d turn(c, -s, size.width / 2.0 * (1 - c) + s * size.height / 2.0, s, c,
                         size.height / 2.0 * (1 - c) - s * size.width / 2.0, 0, 0, 1);
  const cv::Matx33d start = *DefaultHomography(0) * turn;
  const RegistrationResult result = img_registration_high(group.Reference(), camera, start);
  const double distance_px = MeanGridDistancePx(result.reference_from_camera, group.TrueHomography(0));
  Print(0, result, distance_px);
  ASSERT_TRUE(result.registered);
  EXPECT_EQ(static_cast<int>(result.summary.attempt), 5);
  EXPECT_LT(distance_px, 0.5);
  EXPECT_GT(result.summary.first_fit_inliers, 30);
}

TEST(StretchedWorkingCopyTest, SpreadsThePercentilesOverAllGreyLevels) {
  cv::Mat plane(100, 100, CV_64F);
  for (int i = 0; i < 10000; ++i) plane.at<double>(i / 100, i % 100) = 1000 + i;
  plane.at<double>(0, 0) = -5;
  plane.at<double>(0, 1) = std::numeric_limits<double>::quiet_NaN();
  plane.at<double>(99, 99) = 1e9;  // beyond the 99.5th percentile: clipped
  const cv::Mat copy = StretchedWorkingCopy8Bit(plane);
  EXPECT_EQ(copy.at<std::uint8_t>(0, 0), 0);
  EXPECT_EQ(copy.at<std::uint8_t>(0, 1), 0);
  EXPECT_EQ(copy.at<std::uint8_t>(0, 30), 0);  // below the 0.5th percentile
  EXPECT_NEAR(copy.at<std::uint8_t>(50, 0), 127, 1);
  EXPECT_EQ(copy.at<std::uint8_t>(99, 98), 255);
  EXPECT_EQ(copy.at<std::uint8_t>(99, 99), 255);
  EXPECT_EQ(cv::countNonZero(StretchedWorkingCopy8Bit(cv::Mat(10, 10, CV_64F, cv::Scalar(3)))), 0);
}

TEST(HotPixelCapturePanelTest, BayerCameraRegistersOnTheSecondAttempt) {
  const SimulatedGroup& group = HotPixelGroup();
  const PanelRegistration panel = img_registration(group.Reference(), group.Plane(3));
  const double distance_px = MeanGridDistancePx(panel.reference_from_camera, group.TrueHomography(3));
  std::cout << "slot 3 panel variant: mean grid distance " << distance_px << " px\n";
  EXPECT_EQ(static_cast<int>(panel.attempt), 2);
  EXPECT_LT(distance_px, 0.3);
}

}  // namespace
}  // namespace rzcal
