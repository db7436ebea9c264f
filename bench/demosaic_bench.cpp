#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "radiometry/demosaic.hpp"

namespace {

// A full frame of the Bayer cameras, uniform noise: counts for 16-bit raw, 0..1 for radiance.
cv::Mat RandomFrame(int depth) {
  cv::Mat mosaic(1080, 1280, depth);
  cv::RNG rng(1);
  rng.fill(mosaic, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 1);
  return mosaic;
}

void BM_HLD1(benchmark::State& state, int depth) {
  const cv::Mat mosaic = RandomFrame(depth);
  for (auto _ : state) benchmark::DoNotOptimize(rzcal::HLD1(mosaic));
}

BENCHMARK_CAPTURE(BM_HLD1, f64, CV_64F)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HLD1, u16, CV_16U)->Unit(benchmark::kMillisecond);

}  // namespace
