#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <random>

#include "radiometry/repair.hpp"

namespace {

// A plane inside the unit range with `bad_fraction` of its pixels set to 1.2 or -0.1, which clipping turns
// into bad pixels.
cv::Mat RadiancePlane(int rows, int cols, int depth, double bad_fraction) {
  std::mt19937 random(42);
  std::uniform_real_distribution<double> radiance(0.05, 0.95);
  std::bernoulli_distribution is_bad(bad_fraction);
  std::bernoulli_distribution is_high(0.5);
  cv::Mat plane(rows, cols, CV_64F);
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      double& value = plane.at<double>(row, col);
      value = radiance(random);
      if (is_bad(random)) value = is_high(random) ? 1.2 : -0.1;
    }
  }
  plane.convertTo(plane, depth);
  return plane;
}

int Depth(int64_t bits) { return bits == 32 ? CV_32F : CV_64F; }

// The copy that restores the input before each run is not timed.
void TimeRepair(benchmark::State& state, const cv::Mat& input) {
  cv::Mat plane = input.clone();
  for (auto _ : state) {
    state.PauseTiming();
    input.copyTo(plane);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rzcal::radiance_repair(plane).data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.total()));
}

void BM_RadianceRepair(benchmark::State& state) {
  TimeRepair(state, RadiancePlane(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                  Depth(state.range(2)), state.range(3) / 1000.0));
}
BENCHMARK(BM_RadianceRepair)
    ->ArgNames({"rows", "cols", "bits", "bad_per_mille"})
    ->Args({800, 600, 32, 10})
    ->Args({1280, 1080, 64, 10})
    ->Args({800, 600, 32, 0})
    ->Args({1280, 1080, 64, 0})
    ->Unit(benchmark::kMillisecond);

// A saturated disc over about 40 % of the plane, as a bright cloud gives, on top of 1 % scattered bad pixels:
// most of the disc is out of reach of every window.
void BM_RadianceRepairSaturatedArea(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  cv::Mat plane = RadiancePlane(rows, cols, Depth(state.range(2)), 0.01);
  cv::circle(plane, {cols / 2, rows / 2}, static_cast<int>(0.36 * std::sqrt(rows * cols)), cv::Scalar(1.3), cv::FILLED);
  TimeRepair(state, plane);
}
BENCHMARK(BM_RadianceRepairSaturatedArea)
    ->ArgNames({"rows", "cols", "bits"})
    ->Args({800, 600, 32})
    ->Args({1280, 1080, 64})
    ->Unit(benchmark::kMillisecond);

}  // namespace
