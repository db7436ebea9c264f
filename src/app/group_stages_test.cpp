/*
 * Pins down exact results: the 16-bit values stored for radiance, the wording of the registration
 * line, and the band index each camera is judged on. The radiance test runs PlaceBands and then
 * QuantiseRadiance, so clipping and rounding are checked together. The other tests call one
 * function each with hand-filled input and need no image files.
 */
#include "app/group_stages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>

#include "products/product_writer.hpp"

namespace rzcal {
namespace {

// Rounding and clipping of the stored values.
TEST(ProductValues, RadianceIsClippedScaledAndRoundedHalfToEven) {
  // Ties tell half-to-even from half-up: 2.5 must give 2 while 3.5 gives 4, and 0.5 * 65535 =
  // 32767.5 goes to the even 32768.
  const double tie = 2.5 / 65535.0;
  ASSERT_EQ(tie * 65535.0, 2.5) << "the case must be an exact tie in double arithmetic";
  const struct {
    double value;
    std::uint16_t stored;
  } cases[] = {{1.0, 65535}, {0.0, 0},     {tie, 2},  {3.5 / 65535.0, 4},
               {0.5, 32768}, {1.7, 65535}, {-0.2, 0}, {std::nan(""), 0}};
  cv::Mat plane(1, std::size(cases), CV_64F);
  for (std::size_t i = 0; i < std::size(cases); ++i) plane.at<double>(0, i) = cases[i].value;
  ConvertedGroup group;
  // The cases fill the first eight pixels of row 0; the plane keeps the full 800 rows by 600
  // columns of a reference.
  group.reference = cv::Mat::zeros(800, 600, CV_64F);
  plane.copyTo(group.reference(cv::Rect(0, 0, plane.cols, 1)));
  std::vector<cv::Mat> three(3);
  PlaceBands(group, DefaultSlotMatrices(), three);
  // With no cameras in the group only the reference is placed, and in a three-band stack it lands
  // at index 1.
  const cv::Mat stored = QuantiseRadiance(three[1]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(stored.at<std::uint16_t>(0, i), cases[i].stored) << cases[i].value;
  }
}

// What --verbose prints for a camera: the refinement's figures where it ran, no RMS for a matrix it gave.
TEST(RegistrationDetail, SaysWhichAttemptGaveTheMatrix) {
  RegistrationSummary by_area;
  by_area.attempt = RegistrationAttempt::kAreaRefinement;
  by_area.refined = true;
  by_area.correlation = 0.71646;
  by_area.refinement_iterations = 14;
  by_area.refined_residual_px = 0.12134;
  // Copied from by_area, so refined stays true and the 14 iterations are still expected in the
  // text, while the residual of -1 must drop out of it.
  RegistrationSummary refused = by_area;
  refused.attempt = RegistrationAttempt::kNone;
  refused.correlation = 0.2;
  refused.refined_residual_px = -1;
  refused.fallback = RegistrationFallback::kTooFewInliers;
  refused.matches_per_cell = {31, 40, 12, 0};
  EXPECT_EQ(RegistrationDetail("RZ300_0001_Multi.tif", 3, {cv::Matx33d::eye(), true, by_area}),
            "RZ300_0001_Multi.tif VNIR01: registered, matches per quarter 0/0/0/0, inliers 0, refined by area: "
            "correlation 0.716, 14 iterations, residual 0.121 px");
  RegistrationSummary by_shift = by_area;
  by_shift.attempt = RegistrationAttempt::kGlobalShift;
  EXPECT_EQ(RegistrationDetail("RZ300_0001_Multi.tif", 3, {cv::Matx33d::eye(), true, by_shift}),
            "RZ300_0001_Multi.tif VNIR01: registered, matches per quarter 0/0/0/0, inliers 0, whole-frame shift "
            "refined by area: correlation 0.716, 14 iterations, residual 0.121 px");
  EXPECT_EQ(RegistrationDetail("RZ300_0002_Multi.tif", 4, {cv::Matx33d::eye(), false, refused}),
            "RZ300_0002_Multi.tif VNIR02: too few RANSAC inliers, matches per quarter 31/40/12/0, inliers 0, area "
            "refinement refused: correlation 0.2, 14 iterations");
}

// The band each camera is judged on: the one nearest 761 nm, in the product's band order.
TEST(BandNearest761nm, PerCameraAndProductKind) {
  // Slot 1 is left out because it holds the 761 nm reference that the other cameras are judged
  // against.
  EXPECT_EQ(BandNearest761nm(0, ProductKind::EightBand()), 4);
  EXPECT_EQ(BandNearest761nm(2, ProductKind::EightBand()), 6);
  EXPECT_EQ(BandNearest761nm(3, ProductKind::EightBand()), 3);  // 720 nm, not 450
  EXPECT_EQ(BandNearest761nm(4, ProductKind::EightBand()), 7);  // 840 nm, not 555 or 660
  EXPECT_EQ(BandNearest761nm(0, ProductKind::ThreeBand()), 0);
  EXPECT_EQ(BandNearest761nm(2, ProductKind::ThreeBand()), 2);
}

}  // namespace
}  // namespace rzcal
