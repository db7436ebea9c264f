#include "registration/area_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "registration/misalignment.hpp"
#include "registration/registration.hpp"

namespace rzcal {
namespace {

// The plane as CV_32F in 0..1: divided by its robust maximum and clipped there, so that a stuck pixel or a
// glint makes no gradient that outweighs the scene; non-finite and negative values become 0.
cv::Mat Normalised(const cv::Mat& plane) {
  cv::Mat values;
  plane.convertTo(values, CV_32F);
  const cv::Mat usable = (values > 0) & (cv::abs(values) < std::numeric_limits<float>::infinity());
  values.setTo(0, ~usable);
  // Every third row and column: a percentile needs no more, and this runs for every camera of every group.
  cv::Mat sample = values;
  if (values.rows >= 300 && values.cols >= 300) {
    cv::resize(values, sample, cv::Size(values.cols / 3, values.rows / 3), 0, 0, cv::INTER_NEAREST);
  }
  const double full_scale = RobustMaximum(sample);
  if (!(full_scale > 0)) return cv::Mat::zeros(values.size(), CV_32F);
  values = cv::min(values / full_scale, 1.0);
  return values;
}

constexpr double kLocalSigmaPx = 8;

cv::Mat GradientMagnitude(const cv::Mat& values, double sigma_px) {
  cv::Mat smooth, dx, dy, magnitude;
  cv::GaussianBlur(values, smooth, cv::Size(0, 0), sigma_px, sigma_px, cv::BORDER_REPLICATE);
  cv::Sobel(smooth, dx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(smooth, dy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::magnitude(dx, dy, magnitude);
  // Divided by its neighbourhood's mean: a band dark over vegetation has faint gradients there where the
  // reference has strong ones, and unequal weights would let the strongly textured areas decide alone.
  cv::Mat local;
  cv::GaussianBlur(magnitude, local, cv::Size(0, 0), kLocalSigmaPx, kLocalSigmaPx, cv::BORDER_REPLICATE);
  const double floor = 0.05 * cv::mean(magnitude)[0] + 1e-12;
  cv::divide(magnitude, local + floor, magnitude);
  return magnitude;
}

cv::Matx33d Normalised(const cv::Matx33d& h) { return h * (1.0 / h(2, 2)); }

// A full-resolution warp in the pixels of pyramid level `level`, and back; pyrDown keeps the even pixels,
// so a level's pixel x sits at 2^level x on the finest one.
cv::Matx33d ToLevel(const cv::Matx33d& h, int level) {
  const double s = std::ldexp(1.0, -level);
  const cv::Matx33d scale(s, 0, 0, 0, s, 0, 0, 0, 1), unscale(1 / s, 0, 0, 0, 1 / s, 0, 0, 0, 1);
  return scale * h * unscale;
}
cv::Matx33d FromLevel(const cv::Matx33d& h, int level) { return ToLevel(h, -level); }

struct Level {
  cv::Mat reference, camera, mask;  // gradient magnitudes (CV_32F) and where the camera's is usable (CV_8U)
};

// The level on which a whole-frame shift is looked for before the optimisation: a quarter of the grid,
// where shifts of tens of pixels are a few pixels and the scene's texture still holds.
constexpr int kShiftLevel = 2;
constexpr int kEccSmoothing = 5;  // the optimisation's own Gaussian, pixels of each level

// The shift of the camera's gradients against the reference's over the whole usable frame, as a warp of
// that level; the identity when the shift correlates worse than none. The optimisation only converges
// within a few pixels of its start, and a default matrix can be 20 px off.
cv::Matx33d CoarseShift(const Level& level) {
  cv::Mat reference = level.reference.clone(), camera = level.camera.clone();
  reference.setTo(0, ~level.mask);
  camera.setTo(0, ~level.mask);
  cv::Mat window;
  cv::createHanningWindow(window, reference.size(), CV_32F);
  const cv::Point2d shift = cv::phaseCorrelate(reference, camera, window);
  const cv::Matx33d shifted(1, 0, shift.x, 0, 1, shift.y, 0, 0, 1);
  const auto correlation = [&](const cv::Matx33d& warp) {
    cv::Mat moved, moved_mask;
    cv::warpPerspective(level.camera, moved, warp, reference.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    cv::warpPerspective(level.mask, moved_mask, warp, reference.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
    if (cv::countNonZero(moved_mask) < 64) return -1.0;
    return cv::computeECC(level.reference, moved, moved_mask);
  };
  return correlation(shifted) > correlation(cv::Matx33d::eye()) ? shifted : cv::Matx33d::eye();
}

}  // namespace

AreaRefinement RefineByArea(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& start,
                            const AreaRefinementOptions& options) {
  AreaRefinement result{start, 0, 0, false};
  if (ref_tif.empty() || cor_tif.empty()) return result;
  const cv::Size grid = ref_tif.size();
  // On the reference grid through the start, both planes are sampled alike and what is left to find is a
  // warp close to the identity, the regime where the optimisation converges.
  cv::Mat camera_on_grid, coverage;
  cv::warpPerspective(Normalised(cor_tif), camera_on_grid, start, grid, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  cv::warpPerspective(cv::Mat(cor_tif.size(), CV_8U, cv::Scalar(255)), coverage, start, grid, cv::INTER_NEAREST,
                      cv::BORDER_CONSTANT, 0);
  const cv::Mat reference = Normalised(ref_tif);
  cv::Mat mask = coverage & (reference > 0);
  cv::erode(mask, mask,
            cv::getStructuringElement(cv::MORPH_RECT,
                                      cv::Size(2 * options.frame_margin_px + 1, 2 * options.frame_margin_px + 1)));

  std::vector<Level> pyramid(std::max(options.levels, 1));
  pyramid[0] = {GradientMagnitude(reference, options.gradient_sigma_px),
                GradientMagnitude(camera_on_grid, options.gradient_sigma_px), mask};
  for (std::size_t l = 1; l < pyramid.size(); ++l) {
    Level& level = pyramid[l];
    cv::pyrDown(pyramid[l - 1].reference, level.reference);
    cv::pyrDown(pyramid[l - 1].camera, level.camera);
    cv::resize(pyramid[l - 1].mask, level.mask, level.reference.size(), 0, 0, cv::INTER_NEAREST);
  }

  const int coarsest = static_cast<int>(pyramid.size()) - 1;
  const int shift_level = std::min(coarsest, kShiftLevel);
  try {
    // Where the optimisation's warp takes a reference pixel on the camera plane as warped by the start.
    cv::Matx33d camera_grid_from_reference = FromLevel(CoarseShift(pyramid[shift_level]), shift_level);
    for (int l = coarsest; l >= options.finest_level; --l) {
      const Level& level = pyramid[l];
      if (cv::countNonZero(level.mask) < 64) continue;
      cv::Mat warp(ToLevel(camera_grid_from_reference, l));
      warp.convertTo(warp, CV_32F);
      double last = -2;
      // One iteration a call: OpenCV does not say how many it ran, and the count is part of the answer.
      try {
        for (int i = 0; i < options.max_iterations_per_level; ++i) {
          const double before =
              cv::findTransformECC(level.reference, level.camera, warp, cv::MOTION_HOMOGRAPHY,
                                   cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0), level.mask, kEccSmoothing);
          ++result.iterations;
          if (before - last < options.min_correlation_gain) break;
          last = before;
        }
      } catch (const cv::Exception&) {
        // A step that would lower the correlation: this level keeps what the coarser ones found.
        continue;
      }
      cv::Mat warp64;
      warp.convertTo(warp64, CV_64F);
      camera_grid_from_reference = Normalised(FromLevel(cv::Matx33d(warp64), l));
    }
    const Level& finest = pyramid[options.finest_level];
    const cv::Matx33d finest_warp = ToLevel(camera_grid_from_reference, options.finest_level);
    cv::Mat camera, mask_now;
    cv::warpPerspective(finest.camera, camera, finest_warp, finest.reference.size(),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    cv::warpPerspective(finest.mask, mask_now, finest_warp, finest.reference.size(),
                        cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    if (cv::countNonZero(mask_now) < 64) return result;
    result.correlation = cv::computeECC(finest.reference, camera, mask_now);
    // camera pixel -> grid = (grid <- camera grid) (camera grid <- camera pixel).
    result.reference_from_camera = Normalised(camera_grid_from_reference.inv() * start);
  } catch (const cv::Exception&) {
    // Constant images or no overlap left: no refinement.
    result.correlation = 0;
    result.reference_from_camera = start;
    return result;
  }
  if (!std::isfinite(result.correlation)) {
    result.correlation = 0;
    result.reference_from_camera = start;
    return result;
  }
  result.converged = true;
  return result;
}

AreaAttempt RefineAndGate(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& start,
                          const AreaGateOptions& gate, const AreaRefinementOptions& options) {
  AreaAttempt attempt;
  attempt.refinement = RefineByArea(ref_tif, cor_tif, start, options);
  if (!attempt.refinement.converged || !(attempt.refinement.correlation >= gate.min_correlation)) return attempt;
  cv::Mat warped;
  cv::warpPerspective(cor_tif, warped, attempt.refinement.reference_from_camera, ref_tif.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  const Misalignment residual = MeasureMisalignment(warped, ref_tif);
  if (!residual.median_shift_px) return attempt;
  attempt.residual_px = *residual.median_shift_px;
  attempt.accepted = residual.accepted_tiles >= gate.min_accepted_tiles && attempt.residual_px < gate.max_residual_px;
  return attempt;
}

}  // namespace rzcal
