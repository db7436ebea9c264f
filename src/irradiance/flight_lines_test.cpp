#include "irradiance/flight_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace rzcal {
namespace {

// Failure messages name the table row instead of dumping its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Stretch {
  double value;
  int count;
};

// A series written as stretches of repeated values: {{0, 4}, {90, 4}} is 0, 0, 0, 0, 90, 90, 90, 90.
std::vector<double> Series(std::initializer_list<Stretch> stretches) {
  std::vector<double> series;
  for (const Stretch& s : stretches) series.insert(series.end(), s.count, s.value);
  return series;
}

std::vector<int> Indices(int first, int last) {
  std::vector<int> indices(last - first + 1);
  std::iota(indices.begin(), indices.end(), first);
  return indices;
}

// ---------------------------------------------------------------------------------------------------------------
// Segmentation.

struct CourseCase {
  std::string name;
  std::vector<double> yaw_deg;
  std::vector<std::vector<int>> lines;
};

class CourseTable : public ::testing::TestWithParam<CourseCase> {};

TEST_P(CourseTable, FindsFlightLines) {
  const CourseCase& c = GetParam();
  EXPECT_EQ(get_course(c.yaw_deg), c.lines);
}

// One case a line reads as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Headings, CourseTable,
    ::testing::Values(
        CourseCase{"Empty", {}, {}},
        CourseCase{"SingleGroup", {5}, {}},
        CourseCase{"TwoGroupsAcrossNorth", {355, 3}, {}},
        CourseCase{"ThreeGroups", {0, 0, 0}, {}},
        CourseCase{"FourGroupsMakeALine", {0, 0, 0, 0}, {Indices(0, 3)}},
        // Index 4 is a turn; the three groups after it are too few.
        CourseCase{"TurnAndShortLastRun", {0, 0, 0, 0, 90, 90, 90, 90}, {Indices(0, 3)}},
        CourseCase{"ShortFirstRun", {90, 90, 90, 0, 0, 0, 0, 0}, {Indices(4, 7)}},
        // 10 -> 100 and 100 -> 190 are turns with nothing between them; the 5-degree steps are not.
        CourseCase{"TwoTurnsAndFiveDegreeSteps",
                   {10, 10, 10, 10, 10, 100, 190, 190, 190, 190, 190, 190, 185, 180, 175, 180, 180, 180, 180},
                   {Indices(0, 4), Indices(7, 18)}},
        // 2 is lifted to 362 before 359; 359 -> 1 is a 358-degree jump.
        CourseCase{"DueNorth", {358, 2, 359, 1, 0, 1, 2}, {Indices(0, 6)}},
        // Wrapped: 180 x 8, 10 x 8, 360 x 8, turns at 8 and 16. Unwrapped it would be one turn, at 8.
        CourseCase{"WrappedOnce", Series({{-180, 4}, {180, 4}, {370, 4}, {10, 4}, {720, 4}, {360, 4}}),
                   {Indices(0, 7), Indices(9, 15), Indices(17, 23)}},
        // 370 -> 10 is 10 degrees from 0, a turn; unwrapped the 370-degree jump would not be one.
        CourseCase{"AboveFullCircleWraps", Series({{370, 4}, {0, 4}}), {Indices(0, 3)}},
        CourseCase{"StepJustOverFive", Series({{10, 4}, {15.5, 5}}), {Indices(0, 3), Indices(5, 8)}},
        CourseCase{"JumpOf355IsNoTurn", Series({{355, 4}, {0, 4}}), {Indices(0, 7)}},
        CourseCase{"JumpJustUnder355", Series({{354.5, 4}, {0, 5}}), {Indices(0, 3), Indices(5, 8)}},
        // 8 is lifted to 368 because 355 follows: 0 -> 368 is then no turn and 368 -> 355 is.
        CourseCase{"LiftedHeadingMovesTheTurn", {0, 0, 0, 0, 8, 355, 355, 355, 355}, {Indices(0, 4)}},
        // As 32-bit floats 8.1 - 3.1 is 5.0000005 (a turn) and 8.3 - 3.3 is exactly 5 (none); in doubles the
        // verdicts are the other way round.
        CourseCase{"FloatStepAboveFive", Series({{3.1, 4}, {8.1, 4}}), {Indices(0, 3)}},
        CourseCase{"FloatStepOfFive", Series({{3.3, 4}, {8.3, 4}}), {Indices(0, 7)}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

// ---------------------------------------------------------------------------------------------------------------
// Smoothing.

struct SmoothCase {
  std::string name;
  std::vector<double> y;
  int window;
  std::vector<double> smoothed;
};

class SmoothTable : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(SmoothTable, SmoothsAndFillsEnds) {
  const SmoothCase& c = GetParam();
  const std::vector<double> s = smooth_moving_average(c.y, c.window);
  ASSERT_EQ(s.size(), c.smoothed.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_NEAR(s[i], c.smoothed[i], 1e-12 * std::max(1.0, std::fabs(c.smoothed[i]))) << "index " << i;
  }
}

// Squares make every full 11-value window read i^2 + 10, so the windows and both fills are visible by index.
std::vector<double> Squares(int n) {
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = static_cast<double>(i) * i;
  return y;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Windows, SmoothTable,
    ::testing::Values(
        SmoothCase{"Empty", {}, 10, {}},
        SmoothCase{"SingleValue", {7}, 10, {7}},
        // s = 1, 2, 5, 10: the mean of s (4.5), not of y (4).
        SmoothCase{"FourValuesTakeMeanOfSmoothed", {1, 2, 3, 10}, 10, {4.5, 4.5, 4.5, 4.5}},
        // s = 0, 0, 0, 1.2, 2, 6.
        SmoothCase{"SixValuesTakeMeanOfSmoothed", {0, 0, 0, 0, 0, 6}, 10, Series({{23.0 / 15, 6}})},
        // s[6] of 7 values is the last raw value alone.
        SmoothCase{"SevenValuesTakeLastValue", {1, 2, 3, 4, 5, 6, 100}, 10, Series({{100, 7}})},
        // s[6] = mean(y[3..9]) = 10; s[5] would be 70 / 9.
        SmoothCase{"TenValuesTakeIndexSix", Series({{0, 9}, {70, 1}}), 10, Series({{10, 10}})},
        // s[6] = mean(y[2..10]) = 11 / 9 heads the series; s[5], the mean of all 11, fills from index 5 on.
        SmoothCase{"ElevenValues", Series({{0, 10}, {11, 1}}), 10, Series({{11.0 / 9, 5}, {1, 6}})},
        // s[6] = mean(y[1..11]) = 1 fills both ends; s[5] = mean(y[0..10]) = 0 stays.
        SmoothCase{"TwelveValues", Series({{0, 11}, {11, 1}}), 10, {1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
        SmoothCase{"LongSeries", Squares(20), 10,
                   {46, 46, 46, 46, 46, 35, 46, 59, 74, 91, 110, 131, 154, 179, 206, 206, 206, 206, 206, 206}},
        SmoothCase{"OddWindowRoundsDown", Squares(20), 11,
                   {46, 46, 46, 46, 46, 35, 46, 59, 74, 91, 110, 131, 154, 179, 206, 206, 206, 206, 206, 206}},
        // k = 1: s = 0, 5/3, 14/3, 29/3, 16 before the fills.
        SmoothCase{"WindowThree", Squares(5), 3, {14.0 / 3, 5.0 / 3, 14.0 / 3, 29.0 / 3, 29.0 / 3}},
        SmoothCase{"WindowOneKeepsSeries", {3, 1, 4, 1, 5}, 1, {3, 1, 4, 1, 5}},
        SmoothCase{"WindowZeroKeepsSeries", {3, 1, 4}, 0, {3, 1, 4}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(SmoothMovingAverage, RefusesNegativeWindow) {
  EXPECT_THROW(smooth_moving_average({1, 2, 3}, -2), std::invalid_argument);
}

}  // namespace
}  // namespace rzcal
