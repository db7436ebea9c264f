// Band registration of one camera onto the 761 nm reference, the reference's features, the cost of the
// second attempt that a plane with a stuck pixel needs, and of a camera that every attempt refuses.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "registration/default_homography.hpp"
#include "registration/misalignment.hpp"
#include "registration/registration.hpp"
#include "sim/flight.hpp"
#include "sim/scene.hpp"

namespace rzcal {
namespace {

// The simulated scene as the 761 nm grid (600 x 800) and the 750 nm camera (1080 x 1280) see it.
struct ScenePair {
  cv::Mat reference, camera;
};

const ScenePair& Planes() {
  static const ScenePair planes = [] {
    const Scene scene{SceneOptions{}};
    const cv::Matx33d world_from_grid = GroundFromGrid(CapturePose{0, 0, 0, 0}, FlightOptions{});
    return ScenePair{scene.Render(cv::Size(600, 800), world_from_grid, {5})[0],
                     scene.Render(cv::Size(1080, 1280), world_from_grid * kDefaultHomography750nm, {4})[0]};
  }();
  return planes;
}

// A stuck sample far above the scene: the first attempt's copy of that plane is nearly blank.
cv::Mat WithHotPixel(const cv::Mat& plane) {
  cv::Mat hot = plane.clone();
  hot.at<double>(hot.rows / 3, hot.cols / 3) = 1000;
  return hot;
}

void BM_ReferenceFeatures(benchmark::State& state) {
  const cv::Mat& reference = Planes().reference;
  for (auto _ : state) benchmark::DoNotOptimize(DetectReferenceFeatures(reference).descriptors.data);
}
BENCHMARK(BM_ReferenceFeatures)->Unit(benchmark::kMillisecond);

void BM_RobustWorkingCopy(benchmark::State& state, bool camera) {
  const cv::Mat& plane = camera ? Planes().camera : Planes().reference;
  for (auto _ : state) benchmark::DoNotOptimize(RobustWorkingCopy8Bit(plane).data);
}
BENCHMARK_CAPTURE(BM_RobustWorkingCopy, reference_600x800, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RobustWorkingCopy, camera_1080x1280, true)->Unit(benchmark::kMillisecond);

// One camera with the group's shared reference features; `hot`: the camera plane has a stuck pixel, so
// the first attempt fails and the second detects the reference's features again.
void BM_RegisterCamera(benchmark::State& state, bool hot) {
  const ReferenceFeatures features = DetectReferenceFeatures(Planes().reference);
  const cv::Mat camera = hot ? WithHotPixel(Planes().camera) : Planes().camera;
  for (auto _ : state) {
    const RegistrationResult result = img_registration_high(features, camera, kDefaultHomography750nm);
    if (!result.registered) state.SkipWithError("did not register");
    benchmark::DoNotOptimize(result.reference_from_camera.val);
  }
}
BENCHMARK_CAPTURE(BM_RegisterCamera, clean, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RegisterCamera, hot_pixel, true)->Unit(benchmark::kMillisecond);

// A camera that sees another place than the reference, so every attempt refuses it: what a failing camera
// costs with the group's reference shared (its parts made once), `all`: with the attempts that run only
// when the others have failed (stretched features, whole-frame shift search).
void BM_FailingCamera(benchmark::State& state, bool all) {
  const Scene scene{SceneOptions{}};
  const cv::Matx33d elsewhere = cv::Matx33d(1, 0, 5000, 0, 1, 3000, 0, 0, 1) *
                                GroundFromGrid(CapturePose{0, 0, 0, 0}, FlightOptions{}) * kDefaultHomography750nm;
  const cv::Mat camera = scene.Render(cv::Size(1080, 1280), elsewhere, {4})[0];
  const GroupReference reference(Planes().reference);
  for (auto _ : state) {
    RegistrationResult result = RegisterByFeatures(reference, camera, kDefaultHomography750nm);
    result = RegisterByArea(reference, camera, kDefaultHomography750nm, result.summary);
    if (all) result = RegisterWhenAllFailed(reference, camera, kDefaultHomography750nm, result);
    if (result.registered) state.SkipWithError("registered an unrelated scene");
    benchmark::DoNotOptimize(result.reference_from_camera.val);
  }
}
BENCHMARK_CAPTURE(BM_FailingCamera, attempts_1_to_3, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FailingCamera, all_attempts, true)->Unit(benchmark::kMillisecond);

// The misalignment measure on the reference grid, as the plainly-off check and the residual take it.
void BM_MeasureMisalignment(benchmark::State& state) {
  const ReferenceFeatures features = DetectReferenceFeatures(Planes().reference);
  const RegistrationResult result = img_registration_high(features, Planes().camera, kDefaultHomography750nm);
  const cv::Mat warped = WarpToReference(
      Planes().camera, result.reference_from_camera)(cv::Rect(0, 0, Planes().reference.cols, Planes().reference.rows));
  for (auto _ : state) benchmark::DoNotOptimize(MeasureMisalignment(warped, Planes().reference).median_shift_px);
}
BENCHMARK(BM_MeasureMisalignment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rzcal
