#include "sim/camera_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"
#include "sim/raw_capture_writer.hpp"

namespace rzcal {
namespace {

// Smooth radiance with structure in both directions, well inside the unsaturated range.
cv::Mat RadianceField(cv::Size size, double base) {
  cv::Mat radiance(size, CV_64F);
  for (int row = 0; row < size.height; ++row) {
    for (int col = 0; col < size.width; ++col) {
      radiance.at<double>(row, col) = base * (1 + 0.3 * std::sin(col / 17.0) * std::cos(row / 23.0));
    }
  }
  return radiance;
}

struct NarrowbandCase {
  const char* label;
  int slot;
  bool with_nu_matrix;
};

class NarrowbandRoundTripTest : public ::testing::TestWithParam<NarrowbandCase> {};

TEST_P(NarrowbandRoundTripTest, ConversionRecoversTheRadianceToWithinQuantisation) {
  RawCaptureDescription description = DefaultRawCaptureDescription(GetParam().slot);
  description.camera.distortion = {0, 0, 0, 0, 0};
  const NarrowbandCalibration record = NarrowbandRecordOf(description);
  const cv::Size size = GetParam().slot == 1 ? cv::Size(600, 800) : cv::Size(1080, 1280);
  std::optional<cv::Mat> nu;
  if (GetParam().with_nu_matrix) nu = cv::Mat(size, CV_32F, cv::Scalar(0.93));
  const cv::Mat radiance = RadianceField(size, 0.3);
  const double q = 1.6;
  const cv::Mat samples =
      NarrowbandSamplesFromRadiance(radiance, PrepareNarrowbandConversion(record, size, nu.has_value()), q, nu);
  const cv::Mat converted =
      ConvertNarrowband(samples, {record.t0 * q, record.g0}, nu,
                        PrepareNarrowbandConversion(record, size, nu.has_value()), "simulated.tif");
  cv::Mat converted64;
  converted.convertTo(converted64, CV_64F);
  // Half a DN, in radiance, at the least sensitive pixel.
  double largest_polynomial = 1;
  if (!nu) cv::minMaxLoc(VignettingPolynomial(size, VignettingOf(record)), nullptr, &largest_polynomial);
  const double least_sensitivity = nu ? 0.93 : 1 / largest_polynomial;
  const double half_dn = 0.5 / (record.a0 * q * least_sensitivity);
  // A plane made with the NU matrix is held in 32-bit floats: add its rounding.
  const double float_rounding = nu ? 1e-7 : 0;
  EXPECT_LE(cv::norm(converted64, radiance, cv::NORM_INF), half_dn * (1 + 1e-6) + float_rounding);
}

INSTANTIATE_TEST_SUITE_P(Cameras, NarrowbandRoundTripTest,
                         ::testing::Values(NarrowbandCase{"Slot0Vignetting", 0, false},
                                           NarrowbandCase{"Slot1NuMatrix", 1, true},
                                           NarrowbandCase{"Slot2Vignetting", 2, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BayerRoundTrip, UnmixingRecoversBandsAwayFromTheBorder) {
  RawCaptureDescription description = DefaultRawCaptureDescription(4);
  description.camera.distortion = {0, 0, 0, 0, 0};
  const BayerCalibration record = BayerRecordOf(description);
  const cv::Size size(kBayerCols, kBayerRows);
  const std::array<cv::Mat, 3> bands = {cv::Mat(size, CV_64F, cv::Scalar(0.12)), cv::Mat(size, CV_64F, cv::Scalar(0.2)),
                                        cv::Mat(size, CV_64F, cv::Scalar(0.31))};
  const double q = 0.8;
  const cv::Mat samples = BayerSamplesFromRadiance(bands, PrepareBayerConversion(record, "simulated.tif"), q);
  const BayerRadiance radiance = ConvertBayer(samples, {record.t0 * q, record.g0},
                                              PrepareBayerConversion(record, "simulated.tif"), "simulated.tif");
  const cv::Rect interior(3, 3, size.width - 6, size.height - 6);
  // Quantisation of a few DN through demosaicing and a matrix of about 30000 DN per unit of radiance.
  const double tolerance = 2e-4;
  EXPECT_LT(cv::norm(radiance.L1(interior), bands[0](interior), cv::NORM_INF), tolerance);
  EXPECT_LT(cv::norm(radiance.L2(interior), bands[1](interior), cv::NORM_INF), tolerance);
  EXPECT_LT(cv::norm(radiance.L3(interior), bands[2](interior), cv::NORM_INF), tolerance);
}

TEST(CameraModel, SaturatesAndClipsAtTheSampleRange) {
  const NarrowbandCalibration record = NarrowbandRecordOf(DefaultRawCaptureDescription(0));
  cv::Mat radiance(2, 2, CV_64F, cv::Scalar(0.3));
  radiance.at<double>(0, 0) = 5;     // far above full scale
  radiance.at<double>(1, 1) = -0.5;  // far below the black level
  const cv::Mat samples = NarrowbandSamplesFromRadiance(
      radiance, PrepareNarrowbandConversion(record, radiance.size(), false), 1, std::nullopt);
  EXPECT_EQ(samples.at<std::uint16_t>(0, 0), 65535);
  EXPECT_EQ(samples.at<std::uint16_t>(1, 1), 0);
}

// Over many flights and cameras the count spans 3 to 8; each camera's sites lie inside its plane and come
// back the same for the same seed, and two cameras of a flight do not share theirs.
TEST(HotPixelSites, AFewSitesInsideThePlaneFixedPerCamera) {
  std::size_t fewest = 100, most = 0;
  for (const cv::Size size : {cv::Size(600, 800), cv::Size(1080, 1280), cv::Size(3, 7)}) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      for (int slot = 0; slot < 5; ++slot) {
        const std::vector<cv::Point> sites = HotPixelSites(size, seed, slot);
        fewest = std::min(fewest, sites.size());
        most = std::max(most, sites.size());
        for (const cv::Point& site : sites) EXPECT_TRUE(cv::Rect(cv::Point(), size).contains(site)) << site;
        EXPECT_EQ(HotPixelSites(size, seed, slot), sites);
      }
      if (size.area() > 100) {
        EXPECT_NE(HotPixelSites(size, seed, 0), HotPixelSites(size, seed, 3));
      }
    }
  }
  EXPECT_EQ(fewest, 3u);
  EXPECT_EQ(most, 8u);
}

}  // namespace
}  // namespace rzcal
