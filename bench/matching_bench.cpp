// The two nearest descriptors of every reference descriptor: the brute-force matcher against one matrix
// product, by set size (both sets of the size given; SIFT-like whole numbers).

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "registration/nearest_descriptors.hpp"

namespace rzcal {
namespace {

cv::Mat Descriptors(int rows, unsigned seed) {
  cv::Mat descriptors(rows, 128, CV_32F);
  cv::RNG random(seed);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 128; ++c) descriptors.at<float>(r, c) = static_cast<float>(random.uniform(0, 64));
  }
  return descriptors;
}

void BM_NearestTwo(benchmark::State& state, bool product) {
  const int rows = static_cast<int>(state.range(0));
  const cv::Mat query = Descriptors(rows, 1), train = Descriptors(rows, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(product ? NearestTwoDescriptors(query, train)
                                     : NearestTwoDescriptorsBruteForce(query, train));
  }
}
BENCHMARK_CAPTURE(BM_NearestTwo, brute_force, false)
    ->Arg(32)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NearestTwo, product, true)
    ->Arg(32)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rzcal
