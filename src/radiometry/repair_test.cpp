#include "radiometry/repair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rzcal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string DepthName(int depth) { return depth == CV_32F ? "Float" : "Double"; }

double At(const cv::Mat& plane, cv::Point at) {
  return plane.depth() == CV_32F ? plane.at<float>(at) : plane.at<double>(at);
}

void Set(cv::Mat& plane, cv::Point at, double value) {
  if (plane.depth() == CV_32F) {
    plane.at<float>(at) = static_cast<float>(value);
  } else {
    plane.at<double>(at) = value;
  }
}

// Multiples of 1/256 strictly inside 0..1: float sums of up to 81 of them are exact, so an expected mean
// does not depend on the order in which a window is summed.
cv::Mat RampPlane(int rows, int cols, int depth) {
  cv::Mat plane(rows, cols, CV_MAKETYPE(depth, 1));
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) Set(plane, {col, row}, (1 + (row * 37 + col * 11) % 255) / 256.0);
  }
  return plane;
}

// Values whose sums need rounding to fit in 32 bits, all in 0.1..0.9 so that a double holds any window's
// sum exactly.
cv::Mat UnevenPlane(int rows, int cols, int depth) {
  cv::Mat plane(rows, cols, CV_MAKETYPE(depth, 1));
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) Set(plane, {col, row}, 0.1 + 0.8 * ((row * 37 + col * 11) % 251) / 251.0);
  }
  return plane;
}

struct WindowMean {
  float mean = 0;
  int count = 0;
};

// Mean of the pixels inside `window` except the `excluded` ones: the values as 32-bit floats, their exact
// sum rounded once to 32 bits, divided by the count in 32 bits.
WindowMean MeanOfValid(const cv::Mat& plane, cv::Rect window, const std::vector<cv::Point>& excluded) {
  double sum = 0;
  WindowMean result;
  for (int row = window.y; row < window.br().y; ++row) {
    for (int col = window.x; col < window.br().x; ++col) {
      if (std::find(excluded.begin(), excluded.end(), cv::Point(col, row)) != excluded.end()) continue;
      sum += static_cast<float>(At(plane, {col, row}));
      ++result.count;
    }
  }
  result.mean = static_cast<float>(sum) / static_cast<float>(result.count);
  return result;
}

int CountBad(const cv::Mat& plane) {
  int bad = 0;
  for (int row = 0; row < plane.rows; ++row) {
    for (int col = 0; col < plane.cols; ++col) {
      const double value = At(plane, {col, row});
      bad += value == 0 || value == 1;
    }
  }
  return bad;
}

class RadianceRepairByDepth : public ::testing::TestWithParam<int> {};

TEST_P(RadianceRepairByDepth, PlaneInsideTheUnitRangeComesBackBitIdentical) {
  cv::Mat plane = RampPlane(9, 11, GetParam());
  // Values just inside the range stay valid; a double just below 1 must not be judged by its 32-bit form.
  const bool is_float = GetParam() == CV_32F;
  Set(plane, {0, 0}, is_float ? std::numeric_limits<float>::denorm_min() : std::numeric_limits<double>::denorm_min());
  Set(plane, {1, 0}, is_float ? std::nextafter(1.0f, 0.0f) : std::nextafter(1.0, 0.0));
  const cv::Mat before = plane.clone();
  const uchar* data = plane.data;

  const cv::Mat& result = radiance_repair(plane);

  EXPECT_EQ(&result, &plane);
  EXPECT_EQ(result.data, data);
  EXPECT_EQ(std::memcmp(plane.data, before.data, plane.total() * plane.elemSize()), 0);
}

TEST_P(RadianceRepairByDepth, RepairsInPlaceSoEveryHolderOfThePlaneSeesIt) {
  cv::Mat plane = RampPlane(9, 11, GetParam());
  Set(plane, {5, 4}, 1.7);
  const cv::Mat alias = plane;

  radiance_repair(plane);

  EXPECT_EQ(plane.data, alias.data);
  EXPECT_GT(At(alias, {5, 4}), 0);
  EXPECT_LT(At(alias, {5, 4}), 1);
}

TEST_P(RadianceRepairByDepth, PlaneWithoutAnyValidPixelKeepsItsClippedValue) {
  const std::pair<double, double> constants[] = {{0.0, 0.0}, {1.0, 1.0}, {-3.0, 0.0}, {2.5, 1.0}, {kNaN, 0.0}};
  for (const auto& [value, clipped] : constants) {
    cv::Mat plane(13, 10, CV_MAKETYPE(GetParam(), 1), cv::Scalar(value));
    radiance_repair(plane);
    EXPECT_EQ(cv::norm(plane, cv::Mat(plane.size(), plane.type(), cv::Scalar(clipped)), cv::NORM_INF), 0)
        << "constant " << value;
  }
}

TEST_P(RadianceRepairByDepth, RepairsAViewWithoutReadingOrWritingAroundIt) {
  // Around the view: a valid value that would shift the corner's mean, and bad pixels that must stay.
  cv::Mat image(20, 20, CV_MAKETYPE(GetParam(), 1), cv::Scalar(0.875));
  const cv::Rect view_area(5, 6, 8, 7);
  const cv::Mat ramp = RampPlane(view_area.height, view_area.width, GetParam());
  ramp.copyTo(image(view_area));
  Set(image, {4, 6}, 0);
  Set(image, {13, 12}, 1);
  cv::Mat view = image(view_area);
  Set(view, {0, 0}, -0.5);

  radiance_repair(view);

  EXPECT_EQ(At(view, {0, 0}), MeanOfValid(ramp, {0, 0, 3, 3}, {{0, 0}}).mean);
  EXPECT_EQ(At(image, {4, 6}), 0);
  EXPECT_EQ(At(image, {13, 12}), 1);
  EXPECT_EQ(CountBad(image), 2);
}

TEST_P(RadianceRepairByDepth, FirstPassMatchesDirectWindowMeansOnAnOddSizedPlane) {
  // Every pixel position, borders and corners included, against means summed pixel by pixel; with few
  // bad pixels and with bad pixels as common as valid ones.
  for (const unsigned one_in : {20u, 2u}) {
    const cv::Mat original = UnevenPlane(23, 37, GetParam());
    cv::Mat plane = original.clone();
    std::mt19937 random(7);
    std::vector<cv::Point> bad;
    for (int row = 0; row < plane.rows; ++row) {
      for (int col = 0; col < plane.cols; ++col) {
        if (random() % one_in != 0) continue;
        bad.emplace_back(col, row);
        Set(plane, bad.back(), random() % 2 == 0 ? -0.1 : 1.2);
      }
    }
    ASSERT_GT(bad.size(), plane.total() / one_in / 2);

    radiance_repair(plane);

    const cv::Rect whole(0, 0, plane.cols, plane.rows);
    for (const cv::Point& at : bad) {
      const WindowMean expected = MeanOfValid(original, cv::Rect(at.x - 2, at.y - 2, 5, 5) & whole, bad);
      ASSERT_GT(expected.count, 0);
      EXPECT_EQ(At(plane, at), expected.mean) << "at " << at << ", one bad pixel in " << one_in;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, RadianceRepairByDepth, ::testing::Values(CV_32F, CV_64F),
                         [](const auto& info) { return DepthName(info.param); });

TEST(RadianceRepair, RefusesOtherTypesAndEmptyPlanes) {
  for (const int type : {CV_8UC1, CV_16UC1, CV_32SC1, CV_16FC1, CV_32FC2, CV_64FC3}) {
    cv::Mat plane(4, 4, type, cv::Scalar::all(0));
    EXPECT_THROW(radiance_repair(plane), std::invalid_argument) << "type " << type;
  }
  for (const int type : {CV_32FC1, CV_64FC1}) {
    cv::Mat empty(0, 0, type);
    EXPECT_THROW(radiance_repair(empty), std::invalid_argument) << "type " << type;
  }
}

// Bad pixels are set into a 12x14 ramp; the probe's first-pass window holds only ramp pixels.
struct WindowFillCase {
  std::string name;
  std::vector<std::pair<cv::Point, double>> bad;  // position (x, y) and the value written there
  cv::Point probe;
  cv::Rect window;  // the probe's 5x5 window cut at the plane's border
  int valid_count;  // valid pixels in that window at the start of the pass
};

void PrintTo(const WindowFillCase& fill, std::ostream* out) { *out << fill.name; }

class WindowFill : public ::testing::TestWithParam<std::tuple<int, WindowFillCase>> {};

TEST_P(WindowFill, BadPixelGetsTheMeanOfTheValidPixelsInItsWindow) {
  const auto& [depth, fill] = GetParam();
  const cv::Mat ramp = RampPlane(12, 14, depth);
  cv::Mat plane = ramp.clone();
  std::vector<cv::Point> bad;
  for (const auto& [at, value] : fill.bad) {
    Set(plane, at, value);
    bad.push_back(at);
  }
  const WindowMean expected = MeanOfValid(ramp, fill.window, bad);
  ASSERT_EQ(expected.count, fill.valid_count);

  radiance_repair(plane);

  EXPECT_EQ(At(plane, fill.probe), expected.mean);
  for (const cv::Point& at : bad) {
    EXPECT_GT(At(plane, at), 0) << "at " << at;
    EXPECT_LT(At(plane, at), 1) << "at " << at;
    Set(plane, at, At(ramp, at));
  }
  EXPECT_EQ(cv::norm(plane, ramp, cv::NORM_INF), 0) << "a valid pixel changed";
}

const WindowFillCase kWindowFillCases[] = {
    {"ZeroInside", {{{7, 6}, 0.0}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"OneInside", {{{7, 6}, 1.0}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"BelowRange", {{{7, 6}, -0.2}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"AboveRange", {{{7, 6}, 1.7}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"MinusInfinity", {{{7, 6}, -kInfinity}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"PlusInfinity", {{{7, 6}, kInfinity}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"NotANumber", {{{7, 6}, kNaN}}, {7, 6}, {5, 4, 5, 5}, 24},
    {"NextToNotANumber", {{{7, 6}, kNaN}, {{8, 6}, 0.0}}, {8, 6}, {6, 4, 5, 5}, 23},
    {"TopLeftCorner", {{{0, 0}, 0.0}}, {0, 0}, {0, 0, 3, 3}, 8},
    {"BottomRightCorner", {{{13, 11}, 1.3}}, {13, 11}, {11, 9, 3, 3}, 8},
    {"TopEdge", {{{7, 0}, -0.2}}, {7, 0}, {5, 0, 5, 3}, 14},
    {"LeftEdgeOneIn", {{{1, 6}, 1.0}}, {1, 6}, {0, 4, 4, 5}, 19},
    // A fill must not feed its neighbour in the same pass, whichever of the two is filled first.
    {"FirstOfAdjacentPair", {{{7, 6}, 0.0}, {{8, 6}, 1.0}}, {7, 6}, {5, 4, 5, 5}, 23},
    {"SecondOfAdjacentPair", {{{7, 6}, 0.0}, {{8, 6}, 1.0}}, {8, 6}, {6, 4, 5, 5}, 23},
    {"LowerOfVerticalPair", {{{7, 6}, 1.0}, {{7, 7}, 0.0}}, {7, 7}, {5, 5, 5, 5}, 23},
};

INSTANTIATE_TEST_SUITE_P(Cases, WindowFill,
                         ::testing::Combine(::testing::Values(CV_32F, CV_64F), ::testing::ValuesIn(kWindowFillCases)),
                         [](const auto& info) {
                           return DepthName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// A bad square centred in a square ramp. The passes reach 2, 3 and 4 pixels into it from its valid rim,
// 9 in all. A narrow rim makes bad pixels the majority of the plane.
struct BadSquareCase {
  std::string name;
  int plane_side;
  int side;
  double value;
  int unrepaired;  // pixels still bad after the last pass: at most the centre
};

void PrintTo(const BadSquareCase& square, std::ostream* out) { *out << square.name; }

class BadSquare : public ::testing::TestWithParam<std::tuple<int, BadSquareCase>> {};

TEST_P(BadSquare, PassesFillTheSquareFromItsRim) {
  const auto& [depth, square] = GetParam();
  cv::Mat plane = RampPlane(square.plane_side, square.plane_side, depth);
  const int centre = square.plane_side / 2;
  const int first = centre - square.side / 2;
  plane(cv::Rect(first, first, square.side, square.side)).setTo(square.value);

  radiance_repair(plane);

  EXPECT_EQ(CountBad(plane), square.unrepaired);
  if (square.unrepaired == 1) {
    EXPECT_EQ(At(plane, {centre, centre}), std::clamp(square.value, 0.0, 1.0));
  }
}

const BadSquareCase kBadSquareCases[] = {
    {"Side17FillsCompletely", 41, 17, 0.0, 0},
    {"Side19LeavesTheCentre", 41, 19, 0.0, 1},
    {"Side19SaturatedLeavesTheCentre", 41, 19, 1.4, 1},
    // Most of the plane bad:
    {"Side17NarrowRimFillsCompletely", 21, 17, 0.0, 0},
    {"Side19NarrowRimLeavesTheCentre", 23, 19, 1.4, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadSquare,
                         ::testing::Combine(::testing::Values(CV_32F, CV_64F), ::testing::ValuesIn(kBadSquareCases)),
                         [](const auto& info) {
                           return DepthName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

// In a double plane, values just inside the range can be exactly 1 or 0 in 32 bits, so a fill can land on
// 1 or 0 and the pixel is bad again. (In a float plane a mean of values below 1 cannot round up to 1.)
// A 9x9 plane: the centre is bad, the rest of its 5x5 block holds `near`, the outer ring holds `ring`.
struct RoundedFillCase {
  std::string name;
  double centre;
  double near;
  double ring;
  double repaired;  // the centre after the last pass
};

void PrintTo(const RoundedFillCase& fill, std::ostream* out) { *out << fill.name; }

class RoundedFill : public ::testing::TestWithParam<RoundedFillCase> {};

TEST_P(RoundedFill, FillThatRoundsToTheRangeEndIsBadAgainInTheNextPass) {
  const RoundedFillCase& fill = GetParam();
  cv::Mat plane(9, 9, CV_64F, cv::Scalar(fill.ring));
  plane(cv::Rect(2, 2, 5, 5)).setTo(fill.near);
  plane.at<double>(4, 4) = fill.centre;

  radiance_repair(plane);

  EXPECT_EQ(plane.at<double>(4, 4), fill.repaired);
  EXPECT_EQ(plane.at<double>(3, 3), fill.near);
}

const RoundedFillCase kRoundedFillCases[] = {
    // First pass: 24 values of 1 in 32 bits give 1. Second: (24 * 1 + 24 * 0.5) / 48.
    {"RoundsToOneThenTakesTheWiderWindow", 0.0, 1 - 1e-9, 0.5, 0.75},
    // First pass: 24 values of 0 in 32 bits give 0. Second: (24 * 0 + 24 * 0.5) / 48.
    {"RoundsToZeroThenTakesTheWiderWindow", 1.0, 1e-300, 0.5, 0.25},
    {"RoundsToOneInEveryPass", 0.0, 1 - 1e-9, 1 - 1e-9, 1.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, RoundedFill, ::testing::ValuesIn(kRoundedFillCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rzcal
