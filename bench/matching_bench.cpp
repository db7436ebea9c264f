// The two nearest descriptors of every reference descriptor: the brute-force matcher against one matrix
// product, by kernel and set size (both sets of the size given; SIFT-like whole numbers).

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

// kernel: -1 the brute-force matcher, else a DescriptorProduct; kernels this processor lacks are skipped.
void BM_NearestTwo(benchmark::State& state, int kernel) {
  const auto product = static_cast<DescriptorProduct>(kernel);
  if ((product == DescriptorProduct::kBytes && !HasByteDescriptorProduct()) ||
      (product == DescriptorProduct::kWords && !HasWordDescriptorProduct())) {
    state.SkipWithError("this processor has no such kernel");
    return;
  }
  const int rows = static_cast<int>(state.range(0));
  const cv::Mat query = Descriptors(rows, 1), train = Descriptors(rows, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel < 0 ? NearestTwoDescriptorsBruteForce(query, train)
                                        : NearestTwoDescriptors(query, train, product));
  }
}
#define RZCAL_NEAREST_TWO(name, kernel)          \
  BENCHMARK_CAPTURE(BM_NearestTwo, name, kernel) \
      ->Arg(32)                                  \
      ->Arg(64)                                  \
      ->Arg(256)                                 \
      ->Arg(1000)                                \
      ->Arg(4000)                                \
      ->Unit(benchmark::kMillisecond)
RZCAL_NEAREST_TWO(brute_force, -1);
RZCAL_NEAREST_TWO(product, static_cast<int>(DescriptorProduct::kFastest));
RZCAL_NEAREST_TWO(float, static_cast<int>(DescriptorProduct::kFloat));
RZCAL_NEAREST_TWO(bytes, static_cast<int>(DescriptorProduct::kBytes));
RZCAL_NEAREST_TWO(words, static_cast<int>(DescriptorProduct::kWords));

}  // namespace
}  // namespace rzcal
