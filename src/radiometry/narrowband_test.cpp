/*
 * Tests the narrowband conversion from the bottom up: the vignetting polynomial alone,
 * ConvertNarrowband on small synthetic images, the gray-board planes, then RZ300_cal_L on files
 * written to a temporary folder. The ConvertNarrowband tests start from IdentityRecord, which
 * reduces the formula to a subtraction, and set just the fields they need; Convert prepares and
 * applies in one step.
 */
#include "radiometry/narrowband.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.hpp"
#include "sim/raw_capture_writer.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;

// q = 1, a0 = 1, P(r) = 1, no distortion: the plane is DN - DN_black.
NarrowbandCalibration IdentityRecord() {
  NarrowbandCalibration record;
  record.t0 = 1;
  record.g0 = 1;
  record.DN_black = 100;
  record.a0 = 1;
  record.k0 = 1;
  // The centre lies outside the small test images. That has no effect while P is constant, but
  // gives large radii once k1 is set.
  record.x0 = 300.5;
  record.y0 = 400.5;
  return record;
}

const ImageExposure kUnitExposure{1, 1};
// Only quoted in error messages; ConvertNarrowband opens no file.
const std::filesystem::path kSource = "RZ300_0001_750nm.tif";

cv::Mat RandomSamples(cv::Size size, int seed) {
  cv::Mat samples(size, CV_16U);
  // The upper bound is exclusive, so values run from 0 to 3999 and can fall below the black level
  // of 100, which brings negative results into the tests.
  cv::RNG(seed).fill(samples, cv::RNG::UNIFORM, 0, 4000);
  return samples;
}

cv::Mat Convert(const cv::Mat& samples, const NarrowbandCalibration& record,
                const ImageExposure& exposure = kUnitExposure, const std::optional<cv::Mat>& nu = std::nullopt) {
  return ConvertNarrowband(samples, exposure, nu, PrepareNarrowbandConversion(record, samples.size(), nu.has_value()),
                           kSource);
}

// cv::norm raises an error unless size and type match, so a result of 0 also means that the types
// agree.
double MaxAbsDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(VignettingPolynomial, IsK0AtTheCentreAndGrowsWithRadius) {
  const VignettingModel model{3, 5, {2, 0.5, 0.25, 0, 0, 0, 0}};
  const cv::Mat p = VignettingPolynomial(cv::Size(7, 9), model);
  EXPECT_EQ(p.at<double>(4, 2), 2);  // 1-based (x, y) = (3, 5)
  EXPECT_EQ(p.at<double>(4, 3), 2 + 0.5 + 0.25);
  // (6, 9) is 3 and 4 away from the centre (3, 5), so P = 2 + 2.5 + 6.25 = 10.75.
  EXPECT_DOUBLE_EQ(p.at<double>(8, 5), 2 + 0.5 * 5 + 0.25 * 25);  // r = 5 from (6, 9)
}

// Polynomials are kept for the models asked for again: each model and size still gets its own, more
// models than are kept included.
TEST(VignettingPolynomial, EveryModelAndSizeGetsItsOwnPlane) {
  const VignettingModel base{3, 5, {2, 0.5, 0.25, 0.125, 0, 0, 0.001}};
  std::vector<std::pair<cv::Size, VignettingModel>> asked;
  // Raises one coefficient at a time, so a lookup that ignored any of the seven would show up.
  for (int i = 0; i < 7; ++i) {
    VignettingModel other = base;
    other.k[i] += 1;
    asked.emplace_back(cv::Size(7, 9), other);
  }
  VignettingModel moved = base;
  moved.x0 = 4;
  asked.emplace_back(cv::Size(7, 9), moved);
  asked.emplace_back(cv::Size(7, 9), base);
  // Has as many pixels as 7 x 9, so only the shape tells the two apart.
  asked.emplace_back(cv::Size(9, 7), base);
  std::vector<cv::Mat> first;
  // Cloned so that the reference keeps its values even if later calls share or reuse the returned
  // storage.
  for (const auto& [size, model] : asked) first.push_back(VignettingPolynomial(size, model).clone());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(i);
      const cv::Mat again = VignettingPolynomial(asked[i].first, asked[i].second);
      ASSERT_EQ(again.size(), first[i].size());
      EXPECT_EQ(MaxAbsDifference(again, first[i]), 0);
      for (std::size_t j = 0; j < asked.size(); ++j) {
        if (j != i && first[j].size() == first[i].size()) EXPECT_GT(MaxAbsDifference(again, first[j]), 0) << j;
      }
    }
  }
}

TEST(ConvertNarrowband, IdentityCalibrationGivesDnMinusBlack) {
  const cv::Mat samples = RandomSamples(cv::Size(37, 23), 1);
  const cv::Mat plane = Convert(samples, IdentityRecord());
  ASSERT_EQ(plane.type(), CV_64F);
  cv::Mat expected;
  samples.convertTo(expected, CV_64F, 1, -100);
  EXPECT_EQ(MaxAbsDifference(plane, expected), 0);
}

TEST(ConvertNarrowband, AppliesVignettingGainExposureAndCoefficient) {
  NarrowbandCalibration record = IdentityRecord();
  record.a0 = 4;
  record.t0 = 2;  // ms
  record.g0 = 1;
  record.k1 = 0.01;
  const ImageExposure exposure{1, 4};             // q = (4 * 1) / (1 * 2) = 2
  cv::Mat samples(5, 4, CV_16U, cv::Scalar(99));  // one below black
  samples.at<std::uint16_t>(2, 1) = 900;
  const cv::Mat plane = Convert(samples, record, exposure);
  // Row 2, column 1 is (2, 3) counted from 1, so r is about 497.1, P about 5.971 and the radiance
  // 800 * 5.971 / 8, about 597.1.
  const double r = std::hypot(2 - 300.5, 3 - 400.5);
  EXPECT_DOUBLE_EQ(plane.at<double>(2, 1), 800 * (1 + 0.01 * r) / 2 / 4);
  // Below the black level the radiance is negative: -P(r) / q / a0.
  EXPECT_DOUBLE_EQ(plane.at<double>(0, 0), -(1 + 0.01 * std::hypot(1 - 300.5, 1 - 400.5)) / 2 / 4);
}

TEST(ConvertNarrowband, NuMatrixReplacesVignettingAndKeepsFloatPrecision) {
  NarrowbandCalibration record = IdentityRecord();
  record.k1 = 0.5;  // ignored with an NU matrix
  record.a0 = 2;
  const cv::Mat samples = RandomSamples(cv::Size(6, 8), 2);
  cv::Mat nu(samples.size(), CV_32F);
  cv::RNG(3).fill(nu, cv::RNG::UNIFORM, 0.5, 1.5);
  const cv::Mat plane = Convert(samples, record, {1, 2}, nu);  // q = 2
  ASSERT_EQ(plane.type(), CV_32F);
  for (int row = 0; row < samples.rows; ++row) {
    for (int col = 0; col < samples.cols; ++col) {
      // Repeats the conversion's order of operations in double with one rounding at the end, which
      // is what allows exact equality.
      const double expected = (samples.at<std::uint16_t>(row, col) - 100.0) / (nu.at<float>(row, col) * 2.0) / 2.0;
      EXPECT_EQ(plane.at<float>(row, col), static_cast<float>(expected));
    }
  }
}

TEST(ConvertNarrowband, RefusesAnNuMatrixOfAnotherSize) {
  const cv::Mat samples = RandomSamples(cv::Size(6, 8), 2);
  try {
    Convert(samples, IdentityRecord(), kUnitExposure, cv::Mat(8, 7, CV_32F, cv::Scalar(1)));
    // Reached only when nothing was thrown. A try block is used because the message itself is
    // checked.
    FAIL();
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_750nm.tif: the NU matrix is 8 x 7 but the image is 8 x 6"));
  }
}

TEST(ConvertNarrowband, UndistortsOnlyWhenK1IsSet) {
  NarrowbandCalibration record = IdentityRecord();
  record.C_pixel = 50;
  record.cx = 30;
  record.cy = 20;
  record.k2_pixel = 0.3;
  record.p1_pixel = 0.01;
  // The background equals the black level, so the plane is zero except for one point and its peak
  // can be located.
  cv::Mat samples(41, 61, CV_16U, cv::Scalar(100));
  samples.at<std::uint16_t>(36, 55) = 1100;  // a bright point far from the centre
  cv::Mat unremapped;
  samples.convertTo(unremapped, CV_64F, 1, -100);
  EXPECT_EQ(MaxAbsDifference(Convert(samples, record), unremapped), 0) << "k1 = 0 must not remap";

  // With k1 set the point moves to where the lens model says its undistorted image lies.
  record.k1_pixel = 0.2;
  const cv::Mat plane = Convert(samples, record);
  std::vector<cv::Point2f> distorted{{55, 36}}, undistorted;
  const cv::Matx33d camera(50, 0, 30, 0, 50, 20, 0, 0, 1);
  // The coefficients go in OpenCV's order k1, k2, p1, p2, k3. Passing the camera matrix again as
  // the last argument returns pixels rather than normalised coordinates.
  cv::undistortPoints(distorted, undistorted, camera, cv::Vec<double, 5>(0.2, 0.3, 0.01, 0, 0), cv::noArray(), camera);
  cv::Point peak;
  cv::minMaxLoc(plane, nullptr, nullptr, nullptr, &peak);
  // minMaxLoc finds whole pixels and interpolation spreads the point, so one pixel of slack is
  // allowed. With a positive k1 the undistorted point lies nearer the centre, which keeps it in
  // the frame.
  EXPECT_NEAR(peak.x, undistorted[0].x, 1.0);
  EXPECT_NEAR(peak.y, undistorted[0].y, 1.0);
  EXPECT_GT(cv::norm(cv::Point2f(peak) - distorted[0]), 2) << "the point must actually move";
}

TEST(UniformGrayPlane, BothOrdersNormaliseTheWindowAndDifferByAConstant) {
  cv::Mat radiance(40, 30, CV_32F);
  cv::RNG(4).fill(radiance, cv::RNG::UNIFORM, 0.4, 0.6);
  NarrowbandCalibration record;
  record.x0 = 12.7;  // window: columns 9..14, rows 17..22
  record.y0 = 20.2;
  const cv::Mat for_products = UniformGrayPlaneForProducts(radiance, record);
  const cv::Mat for_panels = UniformGrayPlaneForPanels(radiance, record);
  ASSERT_EQ(for_products.type(), CV_32F);
  ASSERT_EQ(for_panels.type(), CV_32F);
  const cv::Rect window(9, 17, 6, 6);
  EXPECT_NEAR(cv::mean(for_panels(window))[0], 1.0, 1e-6);
  cv::Mat median;
  cv::medianBlur(radiance, median, 3);
  // The two orders give median / mean(radiance) and median / mean(median), so their ratio at each
  // pixel is this factor. Minimum and maximum both matching it show that the ratio is constant.
  const double factor = cv::mean(median(window))[0] / cv::mean(radiance(window))[0];
  cv::Mat ratio;
  cv::divide(for_products, for_panels, ratio, 1, CV_64F);
  double low, high;
  cv::minMaxLoc(ratio, &low, &high);
  EXPECT_NEAR(low, factor, 1e-5);
  EXPECT_NEAR(high, factor, 1e-5);
  EXPECT_GT(std::abs(factor - 1), 1e-4) << "the fixture must tell the orders apart";
}

TEST(UniformGrayPlane, RefusesAWindowOutsideThePlane) {
  NarrowbandCalibration record;
  // trunc(2.5) - 3 = -1 puts the window left of the plane; its rows 17 to 22 fit, so only the
  // column bound is tested.
  record.x0 = 2.5;
  record.y0 = 20;
  EXPECT_THROW(UniformGrayPlaneForProducts(cv::Mat(40, 30, CV_32F, cv::Scalar(1)), record), std::invalid_argument);
}

// Through a written raw image: the record, the image's own exposure and gain and the pixels all come
// from the file by the real readers.
TEST(RZ300CalL, ConvertsAWrittenImageWithItsOwnExposure) {
  testing::TempFolder folder;
  RawCaptureDescription description = DefaultRawCaptureDescription(0);
  description.camera.distortion[0] = 0;  // keep pixels where they are
  const cv::Mat samples = RandomSamples(cv::Size(1080, 1280), 5) + 5000;
  const auto bright = folder / "RZ300_0001_750nm.tif";
  WriteRawCapture(bright, samples, description);
  // Taken before the exposure is doubled below, so it belongs to the first image.
  const double q = (description.camera.gain * description.camera.exposure_time_s) /
                   (description.camera.std_gain * description.camera.std_exposure_time_s);
  description.camera.exposure_time_s *= 2;
  const auto long_exposure = folder / "RZ300_0002_750nm.tif";
  WriteRawCapture(long_exposure, samples, description);

  // Both conversions use this record from the first file, so the halved radiance of the second can
  // only come from the exposure stored with that image.
  const NarrowbandCalibration record = read_RZ300_xmp(bright, 0);
  const cv::Mat plane = RZ300_cal_L(bright, std::nullopt, record);
  ASSERT_EQ(plane.size(), samples.size());
  const cv::Mat p = VignettingPolynomial(samples.size(), VignettingOf(record));
  const int row = 700, col = 333;
  // The conversion divides by 1 / P where this multiplies by P, so the last bits may differ.
  EXPECT_NEAR(plane.at<double>(row, col),
              (samples.at<std::uint16_t>(row, col) - record.DN_black) * p.at<double>(row, col) / q / record.a0,
              1e-12 * std::abs(plane.at<double>(row, col)));
  cv::Mat doubled = 2 * RZ300_cal_L(long_exposure, std::nullopt, record);
  EXPECT_LT(cv::norm(doubled, plane, cv::NORM_INF), 1e-12 * cv::norm(plane, cv::NORM_INF));
}

TEST(RZ300CalL, NamesAFileThatDoesNotDecode) {
  testing::TempFolder folder;
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the image is read.
  std::ofstream(folder / "RZ300_0001_750nm.tif") << "junk";
  try {
    RZ300_cal_L(folder / "RZ300_0001_750nm.tif", std::nullopt, IdentityRecord());
    FAIL();
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_750nm.tif: the image does not decode"));
  }
}

}  // namespace
}  // namespace rzcal
