// Narrowband and Bayer conversion of full-size frames.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "core/heap_settings.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"

namespace rzcal {
namespace {

// As the executable does at start-up; without it every benchmark mostly measures page faults.
const bool kPlanesStayInHeap = (KeepLargePlanesInHeap(), true);

// The generator starts from the same seed in each call, so two runs of a benchmark convert
// identical samples. The upper bound is exclusive: values run from 3000 to 19999, and those under
// the DN_black of 3200 set in SetLens fall below the black level.
cv::Mat RandomSamples(cv::Size size) {
  cv::Mat samples(size, CV_16U);
  cv::RNG(1).fill(samples, cv::RNG::UNIFORM, 3000, 20000);
  return samples;
}

// A template because the narrowband and the Bayer record are separate types that share these field
// names; a field renamed in one of them stops this from compiling.
template <typename Record>
void SetLens(Record& record, double cx, double cy) {
  record.t0 = 1, record.g0 = 1, record.DN_black = 3200;
  record.x0 = cx, record.y0 = cy;
  record.k0 = 1, record.k2 = 2e-7, record.k4 = 1e-12;
  record.C_pixel = 1000, record.cx = cx, record.cy = cy;
  record.k1_pixel = -0.08, record.k2_pixel = 0.1, record.k3_pixel = -0.02, record.p1_pixel = 2e-4;
}

// One image; `prepared`: the per-record work (vignetting grid, undistortion maps) done once, as a run over
// many captures does, rather than in every call.
void BM_NarrowbandRadiance(benchmark::State& state, cv::Size size, bool with_nu_matrix, bool prepared) {
  NarrowbandCalibration record;
  SetLens(record, size.width / 2.0, size.height / 2.0);
  record.a0 = 40000;
  const cv::Mat samples = RandomSamples(size);
  // The flag also goes to PrepareNarrowbandConversion, so the prepared conversion and the matrix
  // passed with it agree.
  const std::optional<cv::Mat> nu =
      with_nu_matrix ? std::optional<cv::Mat>(cv::Mat(size, CV_32F, cv::Scalar(1))) : std::nullopt;
  // Built before timing starts in both variants. The conditional in the loop yields a value, so a
  // prepared run still copies `once` in each iteration, while the other builds a new conversion
  // there.
  const NarrowbandConversion once = PrepareNarrowbandConversion(record, size, with_nu_matrix);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ConvertNarrowband(
        samples, {1, 1}, nu, prepared ? once : PrepareNarrowbandConversion(record, size, with_nu_matrix), "bench.tif"));
  }
}
// cv::Size takes width first: (1080, 1280) is the 1280 rows by 1080 columns of the benchmark's
// name.
BENCHMARK_CAPTURE(BM_NarrowbandRadiance, 750nm_1280x1080, cv::Size(1080, 1280), false, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NarrowbandRadiance, 761nm_800x600_nu, cv::Size(600, 800), true, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NarrowbandRadiance, 750nm_1280x1080_prepared, cv::Size(1080, 1280), false, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NarrowbandRadiance, 761nm_800x600_nu_prepared, cv::Size(600, 800), true, true)
    ->Unit(benchmark::kMillisecond);

// The centre (270, 320) is the middle of a 540 x 640 plane, half of 1080 x 1280 each way.
BayerCalibration BenchBayerRecord() {
  BayerCalibration record;
  SetLens(record, 270, 320);
  record.a11 = 2, record.a12 = 0.3, record.a13 = 0.1;
  record.a21 = 0.4, record.a22 = 1.8, record.a23 = 0.2;
  record.a31 = 0.1, record.a32 = 0.3, record.a33 = 1.5;
  return record;
}

void BM_BayerRadiance(benchmark::State& state, bool prepared) {
  const BayerCalibration record = BenchBayerRecord();
  const BayerConversion once = PrepareBayerConversion(record, "bench.tif");
  const cv::Mat samples = RandomSamples(cv::Size(kBayerCols, kBayerRows));
  for (auto _ : state) {
    // As in the narrowband benchmark, the unprepared variant pays for PrepareBayerConversion in
    // each iteration.
    benchmark::DoNotOptimize(
        ConvertBayer(samples, {1, 1}, prepared ? once : PrepareBayerConversion(record, "bench.tif"), "bench.tif"));
  }
}
BENCHMARK_CAPTURE(BM_BayerRadiance, 1280x1080, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BayerRadiance, 1280x1080_prepared, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rzcal
