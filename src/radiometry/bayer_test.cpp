/*
 * Checks the path from a raw Bayer mosaic to band radiance: samples are corrected, the mosaic is
 * demosaiced, and the colours are unmixed with a matrix. Most tests start from one simple
 * calibration record and change just the fields under test, so expected values can be worked out
 * by hand. Tests of refused input look for the image's name and the cause in the error. The last
 * test starts from written TIFF files and reads the calibration from the first one's tags.
 */
#include "radiometry/bayer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "radiometry/demosaic.hpp"
#include "sim/raw_capture_writer.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;

const std::filesystem::path kSource = "RZ300_0001_VNIR02.tif";
// With t0 = g0 = 1 in the record this gives q = (1 * 1) / (1 * 1) = 1, so the exposure leaves the
// samples unchanged.
const ImageExposure kUnitExposure{1, 1};

// q = 1, black 0, P(r) = 1, no distortion; the matrix rows (2, 1, 0), (1, 1, 0), (0, 0, 1).
BayerCalibration MixingRecord() {
  BayerCalibration record;
  record.t0 = 1;
  record.g0 = 1;
  record.k0 = 1;
  record.a11 = 2, record.a12 = 1, record.a13 = 0;
  record.a21 = 1, record.a22 = 1, record.a23 = 0;
  record.a31 = 0, record.a32 = 0, record.a33 = 1;
  return record;
}

// Blue sites 3, both green phases 2, red sites 5.
cv::Mat ConstantColourMosaic() {
  cv::Mat mosaic(kBayerRows, kBayerCols, CV_16U);
  for (int row = 0; row < mosaic.rows; ++row) {
    for (int col = 0; col < mosaic.cols; ++col) {
      // Even rows read 3, 2, 3, 2 and odd rows 2, 5, 2, 5. These are the matrix rows applied to
      // band radiances (1, 1, 5): 2*1 + 1*1 = 3, 1*1 + 1*1 = 2 and 1*5 = 5.
      mosaic.at<std::uint16_t>(row, col) = row % 2 == 0 ? (col % 2 == 0 ? 3 : 2) : (col % 2 == 0 ? 2 : 5);
    }
  }
  return mosaic;
}

BayerRadiance Convert(const cv::Mat& mosaic, const BayerCalibration& record,
                      const ImageExposure& exposure = kUnitExposure) {
  // The conversion is prepared anew on each call, so a test may change its record between two
  // calls and see the effect.
  return ConvertBayer(mosaic, exposure, PrepareBayerConversion(record, kSource), kSource);
}

TEST(ConvertBayer, UnmixesConstantColoursExactlyAwayFromTheBorder) {
  const BayerRadiance radiance = Convert(ConstantColourMosaic(), MixingRecord());
  // The demosaicing kernels reach 3 pixels and read zeros beyond the mosaic, so estimates in the
  // outer 3 rows and columns are not those of a constant colour.
  const cv::Rect interior(3, 3, kBayerCols - 6, kBayerRows - 6);
  for (const auto& [plane, value] :
       {std::pair{radiance.L1, 1.0}, {radiance.L2, 1.0}, {radiance.L3, 5.0}, {radiance.G, 2.0}}) {
    ASSERT_EQ(plane.type(), CV_64F);
    double low, high;
    // Equal minimum and maximum prove that the whole interior holds the one expected value.
    cv::minMaxLoc(plane(interior), &low, &high);
    EXPECT_EQ(low, value);
    EXPECT_EQ(high, value);
  }
}

TEST(ConvertBayer, GreenIsTheDemosaicedPlaneBeforeUnmixing) {
  cv::Mat mosaic(kBayerRows, kBayerCols, CV_16U);
  // A random mosaic makes the directional weights vary from pixel to pixel; the fixed seed repeats
  // the same samples on every run.
  cv::RNG(7).fill(mosaic, cv::RNG::UNIFORM, 0, 4000);
  const BayerRadiance radiance = Convert(mosaic, MixingRecord());
  // Black 0, P(r) = 1 and q = 1 leave the samples as they are, so demosaicing the raw mosaic
  // directly must give the identical plane.
  EXPECT_EQ(cv::norm(radiance.G, HLD1(mosaic).G, cv::NORM_INF), 0);
}

TEST(ConvertBayer, CorrectsEachPhaseForBlackVignettingAndExposure) {
  BayerCalibration record = MixingRecord();
  record.DN_black = 1;
  record.k2 = 0.001;
  record.x0 = 100;
  record.y0 = 200;
  record.t0 = 2;
  const cv::Mat mosaic = ConstantColourMosaic();
  // q = (4 * 1) / (g0 * t0) = 4 / (1 * 2) = 2.
  const BayerRadiance radiance = Convert(mosaic, record, {4, 1});  // q = 2
  // At a green site the green plane is the corrected sample itself: (2 - 1) * P(r) / q.
  const int row = 2 * 199, col = 2 * 99 + 1;  // G1 at phase position (199, 99): 1-based (100, 200), r = 0
  EXPECT_DOUBLE_EQ(radiance.G.at<double>(row, col), (2 - 1) * 1.0 / 2);
  const int far_row = 2 * 9, far_col = 2 * 29 + 1;  // phase (9, 29): r = hypot(30 - 100, 10 - 200)
  // The distance is measured in phase pixels, half the mosaic's resolution. Here r2 = 4900 + 36100
  // = 41000, so P(r) = 1 + 41 = 42 and the expected green is 42 / 2 = 21.
  const double r2 = 70.0 * 70 + 190.0 * 190;
  EXPECT_DOUBLE_EQ(radiance.G.at<double>(far_row, far_col), (1 + 0.001 * r2) / 2);
}

TEST(ConvertBayer, K1OfZeroLeavesThePhasesWhereTheyAre) {
  BayerCalibration record = MixingRecord();
  cv::Mat mosaic(kBayerRows, kBayerCols, CV_16U);
  cv::RNG(8).fill(mosaic, cv::RNG::UNIFORM, 0, 4000);
  const BayerRadiance plain = Convert(mosaic, record);
  // The other lens coefficients are set while k1_pixel stays 0, which must skip the remap
  // altogether; the planes then agree to the last bit.
  record.C_pixel = 700, record.cx = 270, record.cy = 320, record.k2_pixel = 0.2, record.p2_pixel = 0.01;
  EXPECT_EQ(cv::norm(Convert(mosaic, record).L1, plain.L1, cv::NORM_INF), 0);
  // The counter-check: with k1_pixel set, the same lens must move the samples, so the equality
  // above does not come from a lens model that is ignored.
  record.k1_pixel = -0.3;
  EXPECT_GT(cv::norm(Convert(mosaic, record).L1, plain.L1, cv::NORM_INF), 1);
}

TEST(ConvertBayer, RefusesAMosaicOfAnotherSize) {
  try {
    // Height and width are swapped, so the number of samples is right and only a check of the
    // shape can refuse it.
    Convert(cv::Mat(1080, 1280, CV_16U, cv::Scalar(0)), MixingRecord());
    FAIL();
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_VNIR02.tif: a Bayer mosaic must be 1280 x 1080 16-bit samples, "
                                        "found 1080 x 1280"));
  }
}

// Each case spoils a valid record through a captureless lambda, which converts to the plain
// function pointer, and names the text its error must contain.
struct SingularCase {
  const char* label;
  void (*spoil)(BayerCalibration&);
  const char* why;
};

class UnmixingMatrixTest : public ::testing::TestWithParam<SingularCase> {};

TEST_P(UnmixingMatrixTest, RefusesAMatrixThatWouldDivideByZero) {
  BayerCalibration record = MixingRecord();
  GetParam().spoil(record);
  try {
    PrepareBayerConversion(record, kSource);
    FAIL() << "accepted";
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("RZ300_0001_VNIR02.tif: <Orvanel:RadiometricCalibration_NM>"));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().why));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Singular, UnmixingMatrixTest,
    ::testing::Values(SingularCase{"DIsZero", [](BayerCalibration& r) { r.a11 = 1; }, "a12*a21 - a11*a22 is 0"},
                      SingularCase{"A21IsZero",
                                   [](BayerCalibration& r) {
                                     r.a21 = 0;
                                     r.a22 = 1;
                                   },
                                   "a21 is 0"},
                      SingularCase{"ThirdDivisorIsZero", [](BayerCalibration& r) { r.a33 = 0; },
                                   "the third band's divisor"},
                      SingularCase{"AllZero", [](BayerCalibration& r) { r = BayerCalibration{}; }, "(0, 0, 0"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VK100CalL, ConvertsAWrittenImageWithItsOwnExposure) {
  testing::TempFolder folder;
  RawCaptureDescription description = DefaultRawCaptureDescription(4);
  cv::Mat mosaic(kBayerRows, kBayerCols, CV_16U);
  cv::RNG(9).fill(mosaic, cv::RNG::UNIFORM, 4000, 9000);
  const auto image = folder / "RZ300_0001_VNIR02.tif";
  WriteRawCapture(image, mosaic, description);
  // Only the gain differs between the two files, so q doubles and the corrected samples halve.
  description.camera.gain *= 2;
  const auto high_gain = folder / "RZ300_0002_VNIR02.tif";
  WriteRawCapture(high_gain, mosaic, description);

  const BayerCalibration record = read_VK100_xmp(image, 4);
  const BayerRadiance radiance = VK100_cal_L(image, record);
  const BayerRadiance high = VK100_cal_L(high_gain, record);
  EXPECT_TRUE(cv::checkRange(radiance.L1) && cv::checkRange(radiance.L2) && cv::checkRange(radiance.L3));
  // At green sites the green plane is the corrected sample, which scales with 1 / q. (The bands do not
  // scale exactly: the demosaicing weights depend on the mosaic's contrast.)
  for (int row = 0; row < kBayerRows; row += 97) {
    // Starting at column 1 on even rows and 0 on odd rows hits green sites, and the even step of
    // 106 stays on them. The odd row step of 97 alternates between G1 and G2.
    for (int col = 1 - row % 2; col < kBayerCols; col += 2 * 53) {
      EXPECT_NEAR(2 * high.G.at<double>(row, col), radiance.G.at<double>(row, col),
                  1e-12 * std::abs(radiance.G.at<double>(row, col)));
    }
  }
}

}  // namespace
}  // namespace rzcal
