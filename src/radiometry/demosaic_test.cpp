/*
 * Checks HLD1 against a slow reference and against properties its result has to keep.
 * ReferenceHLD1 builds whole-image estimates through Correlate, blends the row and column ones by
 * a per-pixel weight and picks those that fit each site; random mosaics must agree with it to
 * 1e-12. Further tests use flat mosaics, a hand-worked border site, the transpose and bad shapes.
 * The layout is the same throughout: blue at even row and column, red at odd row and column, green
 * elsewhere.
 */
#include "radiometry/demosaic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <stdexcept>
#include <string>

namespace rzcal {
namespace {

// filter2D does not flip the kernel, and its default border value is 0, so samples beyond the
// image count as zeros and nothing is renormalised at the edges.
cv::Mat Correlate(const cv::Mat& image, const cv::Mat& kernel) {
  cv::Mat out;
  cv::filter2D(image, out, CV_64F, kernel, cv::Point(-1, -1), 0, cv::BORDER_CONSTANT);
  return out;
}

// The method written out plainly: every estimate over the whole image, then picked per site.
DemosaicedPlanes ReferenceHLD1(const cv::Mat& samples) {
  // Second difference of like-coloured samples, 2 m(x) - m(x - 2) - m(x + 2), which is 0 on flat
  // colours away from the border. The transpose gives the column version.
  const cv::Mat gradient = (cv::Mat_<double>(3, 7) << 0, 0, 0, 0, 0, 0, 0,  //
                            0, -1, 0, 2, 0, -1, 0,                          //
                            0, 0, 0, 0, 0, 0, 0);
  // Gathers the absolute differences at like sites two apart. The weights total 8, so samples in
  // 0..1, whose differences are at most 2, give an activity of at most 16.
  const cv::Mat activity = (cv::Mat_<double>(5, 5) << 0.5, 0, 1, 0, 0.5,  //
                            0, 0, 0, 0, 0,                                //
                            1, 0, 2, 0, 1,                                //
                            0, 0, 0, 0, 0,                                //
                            0.5, 0, 1, 0, 0.5);
  // On flat colours the site's own colour cancels, 8 - 4 - 4 = 0, and the adjacent one gets 7 + 7
  // + 1 + 1 = 16, hence the division by 16. That yields green at blue and red sites, but blue or
  // red at green sites.
  const cv::Mat green = (cv::Mat_<double>(3, 7) << 0, 0, 0, 0, 0, 0, 0,  //
                         1, -4, 7, 8, 7, -4, 1,                          //
                         0, 0, 0, 0, 0, 0, 0);
  // Estimates the diagonal colour, red at blue sites and blue at red ones: the four diagonal
  // weights total 16, while green gets 16 from the middle row and -16 from the outer two.
  const cv::Mat cross = (cv::Mat_<double>(3, 7) << 0, -2, 4, -4, 4, -2, 0,  //
                         1, -4, 7, 8, 7, -4, 1,                             //
                         0, -2, 4, -4, 4, -2, 0);
  // Used at green sites. As written it returns the colour of the left and right neighbours, 2 * 1
  // + 4 * 0.5 = 4, while green cancels as 4 - 4 * 1. It extends along the column, so it counts as
  // a column estimate.
  const cv::Mat green_site = (cv::Mat_<double>(7, 3) << 0, 0, 0,  //
                              0.5, 0, 0.5,                        //
                              -1, 0, -1,                          //
                              1, 4, 1,                            //
                              -1, 0, -1,                          //
                              0.5, 0, 0.5,                        //
                              0, 0, 0);

  // Every depth converts to double without loss, and filter2D cannot go from float to double.
  cv::Mat m;
  samples.convertTo(m, CV_64F);
  const cv::Mat activity_row = Correlate(cv::abs(Correlate(m, gradient)), activity);
  const cv::Mat activity_column = Correlate(cv::abs(Correlate(m, gradient.t())), activity);
  // Not cv::exp: it is good to about 1e-13 relative only.
  cv::Mat w(m.size(), CV_64F);
  // A busier row lowers w and favours the column estimates: h - v = 1000 gives 1 / (1 + e), about
  // 0.27. With 16-bit samples exp can overflow to infinity, which makes w exactly 0 and keeps the
  // blend finite.
  std::transform(activity_row.begin<double>(), activity_row.end<double>(), activity_column.begin<double>(),
                 w.begin<double>(), [](double h, double v) { return 1.0 / (1.0 + std::exp(0.001 * (h - v))); });
  const cv::Mat w_column = 1.0 - w;

  const cv::Mat g_row = Correlate(m, green) / 16;
  const cv::Mat g_column = Correlate(m, green.t()) / 16;
  const cv::Mat x_row = Correlate(m, cross) / 16;
  const cv::Mat x_column = Correlate(m, cross.t()) / 16;
  const cv::Mat s_column = Correlate(m, green_site) / 4;
  const cv::Mat s_row = Correlate(m, green_site.t()) / 4;

  const cv::Mat g_new = w.mul(g_row) + w_column.mul(g_column);
  const cv::Mat x_new = w.mul(x_row) + w_column.mul(x_column);
  // For green sites, p_new holds the colour of the left and right neighbours and q_new that of the
  // ones above and below. The 16-weight kernel serves the direction in which the wanted colour
  // lies, the green-site kernel the other.
  const cv::Mat p_new = w.mul(g_row) + w_column.mul(s_column);
  const cv::Mat q_new = w.mul(s_row) + w_column.mul(g_column);

  DemosaicedPlanes planes{cv::Mat(m.size(), CV_64F), cv::Mat(m.size(), CV_64F), cv::Mat(m.size(), CV_64F)};
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) {
      double& b = planes.B.at<double>(y, x);
      double& g = planes.G.at<double>(y, x);
      double& r = planes.R.at<double>(y, x);
      if (y % 2 == 0 && x % 2 == 0) {  // blue
        b = m.at<double>(y, x), g = g_new.at<double>(y, x), r = x_new.at<double>(y, x);
      } else if (y % 2 == 0) {  // G1
        b = p_new.at<double>(y, x), g = m.at<double>(y, x), r = q_new.at<double>(y, x);
      } else if (x % 2 == 0) {  // G2
        b = q_new.at<double>(y, x), g = m.at<double>(y, x), r = p_new.at<double>(y, x);
      } else {  // red
        b = x_new.at<double>(y, x), g = g_new.at<double>(y, x), r = m.at<double>(y, x);
      }
    }
  }
  return planes;
}

// Uniform over 0..65535 for integer mosaics, over 0..1 for floating ones.
cv::Mat RandomMosaic(int rows, int cols, int depth, std::uint64_t seed) {
  cv::Mat mosaic(rows, cols, depth);
  cv::RNG rng(seed);
  // The upper bound is exclusive, so 65536 lets 65535 occur.
  rng.fill(mosaic, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 1);
  return mosaic;
}

cv::Mat Constant(int rows, int cols, double blue, double green, double red) {
  cv::Mat mosaic(rows, cols, CV_64F);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      mosaic.at<double>(y, x) = y % 2 == 0 ? (x % 2 == 0 ? blue : green) : (x % 2 == 0 ? green : red);
    }
  }
  return mosaic;
}

// Largest |a - b| / max(1, |a|, |b|) over the two planes.
double MaxRelativeDifference(const cv::Mat& a, const cv::Mat& b) {
  double worst = 0;
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      const double u = a.at<double>(y, x);
      const double v = b.at<double>(y, x);
      // Below magnitude 1 the difference counts as absolute, so values near zero do not inflate
      // it; at 60000 a limit of 1e-12 allows 6e-8.
      worst = std::max(worst, std::abs(u - v) / std::max({1.0, std::abs(u), std::abs(v)}));
    }
  }
  return worst;
}

void ExpectPlane(const cv::Mat& plane, int rows, int cols) {
  EXPECT_EQ(plane.rows, rows);
  EXPECT_EQ(plane.cols, cols);
  EXPECT_EQ(plane.type(), CV_64F);
  EXPECT_TRUE(plane.isContinuous());
}

struct RandomCase {
  std::string name;
  int rows;
  int cols;
  int depth;
};
// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes.
void PrintTo(const RandomCase& c, std::ostream* out) { *out << c.name; }

class MatchesReference : public testing::TestWithParam<RandomCase> {};

TEST_P(MatchesReference, OnRandomMosaics) {
  const RandomCase& c = GetParam();
  const cv::Mat mosaic = RandomMosaic(c.rows, c.cols, c.depth, 1000 * c.rows + c.cols);
  const DemosaicedPlanes fast = HLD1(mosaic);
  const DemosaicedPlanes reference = ReferenceHLD1(mosaic);
  for (const cv::Mat* plane : {&fast.B, &fast.G, &fast.R}) ExpectPlane(*plane, c.rows, c.cols);
  EXPECT_LE(MaxRelativeDifference(fast.B, reference.B), 1e-12);
  EXPECT_LE(MaxRelativeDifference(fast.G, reference.G), 1e-12);
  EXPECT_LE(MaxRelativeDifference(fast.R, reference.R), 1e-12);
}

// With a side of 2 the 7-wide kernels overrun both borders at once. The Odd cases still have even
// sides but hold 5 x 7 blocks of 2 x 2. Floating samples keep w between about 0.496 and 0.504, so
// only the 16-bit cases can drive it towards 0 or 1.
INSTANTIATE_TEST_SUITE_P(Demosaic, MatchesReference,
                         testing::Values(RandomCase{"Smallest", 2, 2, CV_64F}, RandomCase{"Tiny16U", 2, 4, CV_16U},
                                         RandomCase{"Narrow", 12, 2, CV_64F}, RandomCase{"Small", 6, 8, CV_64F},
                                         RandomCase{"Small16U", 6, 8, CV_16U}, RandomCase{"Odd", 10, 14, CV_64F},
                                         RandomCase{"Odd16U", 10, 14, CV_16U}, RandomCase{"Float", 18, 22, CV_32F},
                                         RandomCase{"Full", 1080, 1280, CV_64F},
                                         RandomCase{"Full16U", 1080, 1280, CV_16U}),
                         [](const testing::TestParamInfo<RandomCase>& info) { return info.param.name; });

TEST(HLD1, FlatColoursComeBackAwayFromTheEdges) {
  const int rows = 14;
  const int cols = 18;
  const DemosaicedPlanes planes = HLD1(Constant(rows, cols, 3, 2, 5));
  bool edge_differs = false;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const double b = planes.B.at<double>(y, x);
      const double g = planes.G.at<double>(y, x);
      const double r = planes.R.at<double>(y, x);
      // Three pixels is the reach of the estimate kernels. The activities reach four, so w may
      // still differ from 1/2 here, but the row and column estimates agree and no weight can move
      // their blend.
      if (std::min({y, x, rows - 1 - y, cols - 1 - x}) >= 3) {
        EXPECT_EQ(b, 3) << y << ", " << x;
        EXPECT_EQ(g, 2) << y << ", " << x;
        EXPECT_EQ(r, 5) << y << ", " << x;
      } else {
        edge_differs = edge_differs || b != 3 || g != 2 || r != 5;
      }
    }
  }
  EXPECT_TRUE(edge_differs);  // the zeros beyond the border reach in
}

struct UniformCase {
  std::string name;
  int depth;
  // Must survive conversion to `depth` unchanged, because the result is compared with this double
  // exactly: -2.5 does so in CV_32F, 0.37 would not.
  double value;
};
void PrintTo(const UniformCase& c, std::ostream* out) { *out << c.name; }

class Uniform : public testing::TestWithParam<UniformCase> {};

TEST_P(Uniform, ComesBackAwayFromTheEdges) {
  const UniformCase& c = GetParam();
  const int rows = 10;
  const int cols = 12;
  const DemosaicedPlanes planes = HLD1(cv::Mat(rows, cols, c.depth, cv::Scalar(c.value)));
  for (const cv::Mat* plane : {&planes.B, &planes.G, &planes.R}) {
    for (int y = 3; y < rows - 3; ++y) {
      for (int x = 3; x < cols - 3; ++x) EXPECT_EQ(plane->at<double>(y, x), c.value) << y << ", " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Demosaic, Uniform,
                         testing::Values(UniformCase{"Counts16U", CV_16U, 4000}, UniformCase{"Radiance", CV_64F, 0.37},
                                         UniformCase{"Negative", CV_32F, -2.5}),
                         [](const testing::TestParamInfo<UniformCase>& info) { return info.param.name; });

TEST(HLD1, SamplesPassIntoTheirOwnPlane) {
  for (const int depth : {CV_16U, CV_32F, CV_64F}) {
    const cv::Mat mosaic = RandomMosaic(10, 14, depth, 5);
    cv::Mat m;
    mosaic.convertTo(m, CV_64F);
    const DemosaicedPlanes planes = HLD1(mosaic);
    for (int y = 0; y < m.rows; ++y) {
      for (int x = 0; x < m.cols; ++x) {
        const cv::Mat& own = y % 2 == 0 ? (x % 2 == 0 ? planes.B : planes.G) : (x % 2 == 0 ? planes.G : planes.R);
        EXPECT_EQ(own.at<double>(y, x), m.at<double>(y, x)) << depth << " at " << y << ", " << x;
      }
    }
  }
}

// In a flat mosaic the row activity at (0, 1) comes from columns 0 and 1 and the column activity from
// rows 0 and 1, each 3c, so the weight is 1/2. With c = 16 and the zeros beyond the border, at this G1
// site: green along the row (7 + 8 + 7 - 4 + 1) c/16 = 19, green-site along the column
// (4 + 2 * (1 - 1 + 0.5)) c/4 = 20, green-site along the row (4 - 1 + 1 - 1 + 0.5) c/4 = 14, green along
// the column (8 + 7 - 4 + 1) c/16 = 12.
TEST(HLD1, EqualActivitiesAverageTheTwoDirections) {
  const DemosaicedPlanes planes = HLD1(cv::Mat(10, 12, CV_64F, cv::Scalar(16)));
  // Blue lies along the row here, so its row term uses the green kernel and its column term the
  // green-site one; for red it is the other way round. The results are 19.5 and 13.
  EXPECT_DOUBLE_EQ(planes.B.at<double>(0, 1), 0.5 * (19 + 20));
  EXPECT_DOUBLE_EQ(planes.R.at<double>(0, 1), 0.5 * (14 + 12));
}

// Transposing a mosaic keeps the blue and red sites and swaps the green phases; every estimate swaps
// direction with it.
TEST(HLD1, TransposingTheMosaicTransposesThePlanes) {
  const cv::Mat mosaic = RandomMosaic(8, 12, CV_64F, 9);
  const DemosaicedPlanes planes = HLD1(mosaic);
  const DemosaicedPlanes transposed = HLD1(mosaic.t());
  // Exchanging the activities turns w into 1 - w, since 1 / (1 + e^d) + 1 / (1 + e^-d) = 1, but
  // the two round differently, hence a tolerance.
  EXPECT_LE(MaxRelativeDifference(transposed.B, planes.B.t()), 1e-12);
  EXPECT_LE(MaxRelativeDifference(transposed.G, planes.G.t()), 1e-12);
  EXPECT_LE(MaxRelativeDifference(transposed.R, planes.R.t()), 1e-12);
}

struct BadShape {
  std::string name;
  // The cases leave the pixels unset, so rejection may depend on size and type only.
  cv::Mat mosaic;
};
void PrintTo(const BadShape& c, std::ostream* out) { *out << c.name; }

class RejectsShape : public testing::TestWithParam<BadShape> {};

TEST_P(RejectsShape, WithInvalidArgument) { EXPECT_THROW(HLD1(GetParam().mosaic), std::invalid_argument); }

INSTANTIATE_TEST_SUITE_P(Demosaic, RejectsShape,
                         testing::Values(BadShape{"Empty", cv::Mat()},
                                         BadShape{"ThreeChannels", cv::Mat(4, 4, CV_16UC3)},
                                         BadShape{"OddHeight", cv::Mat(5, 4, CV_16U)},
                                         BadShape{"OddWidth", cv::Mat(4, 7, CV_64F)},
                                         BadShape{"OneRow", cv::Mat(1, 8, CV_32F)}),
                         [](const testing::TestParamInfo<BadShape>& info) { return info.param.name; });

}  // namespace
}  // namespace rzcal
