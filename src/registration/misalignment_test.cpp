/*
 * Checks the misalignment measure on synthetic planes whose true shift is known because it is put
 * in by construction. Band and reference come from the same seeded generator, drawn at displaced
 * positions, so no resampling blurs the answer. Two parameterised suites vary the shift and the
 * damage done to a single tile, while the remaining tests cover the shift limit, inverted contrast
 * and planes too small to tile. Each checks the tiles or their count as well as the median, since
 * a median alone could hide a tile wrongly kept or dropped.
 */
#include "registration/misalignment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <string>

namespace rzcal {
namespace {

// Gaussian blobs of random place, size and sign on a grey level, evaluated exactly at positions
// displaced by `shift`: a detail at p in the unshifted texture lies at p + shift.
cv::Mat Blobs(cv::Size size, cv::Point2d shift, int seed = 1) {
  cv::Mat plane(size, CV_64F, cv::Scalar(1.0));
  // The same seed and size give the same draws in the same order, so two calls differ by `shift`
  // alone. The shift is added after each draw and must not enter the ranges.
  cv::RNG rng(seed);
  const int count = size.area() / 40;
  for (int i = 0; i < count; ++i) {
    // Centres up to 10 px outside still reach into the plane, so its edges carry texture even
    // after a shift such as -9.6.
    const double cx = rng.uniform(-10.0, size.width + 10.0) + shift.x;
    const double cy = rng.uniform(-10.0, size.height + 10.0) + shift.y;
    const double sigma = rng.uniform(1.5, 4.0), amplitude = rng.uniform(-0.4, 0.4);
    // At 4 sigma a blob has fallen to exp(-8), about 0.0003 of its amplitude, so the cut leaves no
    // step that would show as a gradient.
    const int reach = static_cast<int>(std::ceil(4 * sigma));
    for (int row = std::max(0, int(cy) - reach); row <= std::min(size.height - 1, int(cy) + reach); ++row) {
      for (int col = std::max(0, int(cx) - reach); col <= std::min(size.width - 1, int(cx) + reach); ++col) {
        const double dx = col - cx, dy = row - cy;
        plane.at<double>(row, col) += amplitude * std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      }
    }
  }
  return plane;
}

struct ShiftCase {
  std::string name;
  cv::Point2d shift;
};

class KnownShiftTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(KnownShiftTest, EveryTileRecoversTheShift) {
  const cv::Size size(3 * 128 + 40, 2 * 128 + 17);  // remainders narrower than a tile are left out
  const cv::Point2d shift = GetParam().shift;
  // Band first: swapping the planes would flip the sign of every shift.
  const Misalignment m = MeasureMisalignment(Blobs(size, shift), Blobs(size, {0, 0}));

  ASSERT_EQ(m.tiles.size(), 6u);
  EXPECT_EQ(m.accepted_tiles, 6);
  for (const TileShift& tile : m.tiles) {
    EXPECT_EQ(tile.verdict, TileVerdict::kAccepted) << tile.tile;
    EXPECT_NEAR(tile.shift_px.x, shift.x, 0.05) << tile.tile;
    EXPECT_NEAR(tile.shift_px.y, shift.y, 0.05) << tile.tile;
  }
  ASSERT_TRUE(m.median_shift_px.has_value());
  EXPECT_NEAR(*m.median_shift_px, std::hypot(shift.x, shift.y), 0.05);
}

// "Long" exercises both stages: a coarse estimate near (-9.6, -6.4) rounds to (-10, -6), leaving
// (0.4, -0.4) to the phase-slope fit.
INSTANTIATE_TEST_SUITE_P(Misalignment, KnownShiftTest,
                         ::testing::Values(ShiftCase{"None", {0, 0}}, ShiftCase{"SubPixel", {1.3, -0.7}},
                                           ShiftCase{"WholePixels", {-3, 2}}, ShiftCase{"Quarter", {0.25, 0.5}},
                                           ShiftCase{"Long", {-9.6, -6.4}}),
                         [](const ::testing::TestParamInfo<ShiftCase>& info) { return info.param.name; });

// One tile of an otherwise well-matched pair spoilt in a way that must keep it out of the median.
struct SpoiltTileCase {
  std::string name;
  // Must write into the pixels it is given: both arguments are views into the full planes.
  void (*spoil)(cv::Mat& band_tile, cv::Mat& reference_tile);
  TileVerdict verdict;
};

class SpoiltTileTest : public ::testing::TestWithParam<SpoiltTileCase> {};

TEST_P(SpoiltTileTest, IsLeftOutOfTheMedian) {
  const cv::Size size(3 * 128, 2 * 128);
  const cv::Point2d shift(2.4, 1.1);
  cv::Mat band = Blobs(size, shift), reference = Blobs(size, {0, 0});
  const cv::Rect spoilt(128, 0, 128, 128);
  cv::Mat band_tile = band(spoilt), reference_tile = reference(spoilt);
  GetParam().spoil(band_tile, reference_tile);

  const Misalignment m = MeasureMisalignment(band, reference);
  ASSERT_EQ(m.tiles.size(), 6u);
  // Tiles run row by row, so the one at column 128 of the first row has index 1.
  EXPECT_EQ(m.tiles[1].tile, spoilt);
  EXPECT_EQ(m.tiles[1].verdict, GetParam().verdict);
  EXPECT_EQ(m.accepted_tiles, 5);
  ASSERT_TRUE(m.median_shift_px.has_value());
  EXPECT_NEAR(*m.median_shift_px, std::hypot(shift.x, shift.y), 0.05);
}

// 0.8 rather than 0, which would count as unusable and end as kOutsideValid before the gradient is
// looked at.
void Blank(cv::Mat& band_tile, cv::Mat& reference_tile) {
  band_tile.setTo(0.8);
  reference_tile.setTo(0.8);
}
void BlankInTheBand(cv::Mat& band_tile, cv::Mat&) { band_tile.setTo(0.8); }
// The zero fill beyond a warped plane's source, over a third of the tile.
void ZeroBorder(cv::Mat& band_tile, cv::Mat&) { band_tile.colRange(0, 40).setTo(0); }
// The NaN rows are taken as 0 and leave 118 of 128 rows usable, 92 %, below the 98 % a tile needs.
void NotANumber(cv::Mat&, cv::Mat& reference_tile) {
  reference_tile.rowRange(60, 70).setTo(std::numeric_limits<double>::quiet_NaN());
}
// copyTo keeps the view's memory because size and type match; otherwise it would allocate anew and
// leave the band unspoilt.
void UnrelatedContent(cv::Mat& band_tile, cv::Mat&) { Blobs(band_tile.size(), {0, 0}, 9).copyTo(band_tile); }

INSTANTIATE_TEST_SUITE_P(Misalignment, SpoiltTileTest,
                         ::testing::Values(SpoiltTileCase{"Blank", Blank, TileVerdict::kFeatureless},
                                           SpoiltTileCase{"BlankInTheBand", BlankInTheBand, TileVerdict::kFeatureless},
                                           SpoiltTileCase{"ZeroBorder", ZeroBorder, TileVerdict::kOutsideValid},
                                           SpoiltTileCase{"NotANumber", NotANumber, TileVerdict::kOutsideValid},
                                           SpoiltTileCase{"UnrelatedContent", UnrelatedContent,
                                                          TileVerdict::kWeakResponse}),
                         [](const ::testing::TestParamInfo<SpoiltTileCase>& info) { return info.param.name; });

TEST(MisalignmentTest, ShiftBeyondTheLimitIsNotAccepted) {
  const cv::Size size(2 * 128, 128);
  MisalignmentOptions options;
  options.max_shift_px = 8;
  const Misalignment m = MeasureMisalignment(Blobs(size, {10.5, -3}), Blobs(size, {0, 0}), options);
  ASSERT_EQ(m.tiles.size(), 2u);
  for (const TileShift& tile : m.tiles) {
    EXPECT_EQ(tile.verdict, TileVerdict::kTooFar);
    // Wider tolerance than elsewhere: a tile turned down for its length, here about 10.9 px
    // against 8, keeps the coarse estimate without the sub-pixel fit.
    EXPECT_NEAR(tile.shift_px.x, 10.5, 0.5);
  }
  EXPECT_EQ(m.accepted_tiles, 0);
  EXPECT_FALSE(m.median_shift_px.has_value());
}

// The measure is meant for bands whose contrast differs from the reference's, even in sign.
TEST(MisalignmentTest, InvertedAndRescaledContrast) {
  const cv::Size size(2 * 128, 2 * 128);
  const cv::Point2d shift(-1.7, 0.6);
  // A blob peaking at 1.3 becomes a dip to 0.4: the gradient doubles and changes sign, but its
  // magnitude keeps the same shape.
  const cv::Mat band = 3.0 - 2.0 * Blobs(size, shift);
  const Misalignment m = MeasureMisalignment(band, Blobs(size, {0, 0}));
  EXPECT_EQ(m.accepted_tiles, 4);
  ASSERT_TRUE(m.median_shift_px.has_value());
  EXPECT_NEAR(*m.median_shift_px, std::hypot(shift.x, shift.y), 0.05);
}

TEST(MisalignmentTest, PlaneSmallerThanATileHasNoTiles) {
  // 300 rows would hold two tiles, but 100 columns hold none; the result is empty, not an error.
  const Misalignment m = MeasureMisalignment(Blobs({100, 300}, {0, 0}), Blobs({100, 300}, {0, 0}));
  EXPECT_TRUE(m.tiles.empty());
  EXPECT_FALSE(m.median_shift_px.has_value());
}

}  // namespace
}  // namespace rzcal
