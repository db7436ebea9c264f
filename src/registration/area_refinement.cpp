#include "registration/area_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <stdexcept>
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
  cv::Mat smoothed_reference;       // for the prepared-levels optimiser
};

// The level on which a whole-frame shift is looked for before the optimisation: a quarter of the grid,
// where shifts of tens of pixels are a few pixels and the scene's texture still holds.
constexpr int kShiftLevel = 2;
// The optimisation's own Gaussian, pixels of each level: its gradients see a few pixels around, so that a
// start some pixels off still finds its way.
constexpr int kEccSmoothing = 5;

// The shift of the camera's gradients against the reference's over the whole usable frame, as a warp of
// that level.
cv::Matx33d PhaseShift(const Level& level) {
  cv::Mat reference = level.reference.clone(), camera = level.camera.clone();
  reference.setTo(0, ~level.mask);
  camera.setTo(0, ~level.mask);
  cv::Mat window;
  cv::createHanningWindow(window, reference.size(), CV_32F);
  const cv::Point2d shift = cv::phaseCorrelate(reference, camera, window);
  return {1, 0, shift.x, 0, 1, shift.y, 0, 0, 1};
}

// That shift, or the identity when it correlates worse than none. The optimisation only converges within a
// few pixels of its start, and a default matrix can be 20 px off.
cv::Matx33d CoarseShift(const Level& level) {
  const cv::Matx33d shifted = PhaseShift(level);
  const cv::Size size = level.reference.size();
  const auto correlation = [&](const cv::Matx33d& warp) {
    cv::Mat moved, moved_mask;
    cv::warpPerspective(level.camera, moved, warp, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    cv::warpPerspective(level.mask, moved_mask, warp, size, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
    if (cv::countNonZero(moved_mask) < 64) return -1.0;
    return cv::computeECC(level.reference, moved, moved_mask);
  };
  return correlation(shifted) > correlation(cv::Matx33d::eye()) ? shifted : cv::Matx33d::eye();
}

// One level by OpenCV's optimiser, one iteration a call (OpenCV does not say how many it ran). Returns
// false when a step would lower the correlation: the level then keeps what the coarser ones found.
bool OptimiseWithOpenCv(const Level& level, cv::Matx33d& warp, const AreaRefinementOptions& options, int& iterations) {
  cv::Mat warp32(warp);
  warp32.convertTo(warp32, CV_32F);
  double last = -2;
  try {
    for (int i = 0; i < options.max_iterations_per_level; ++i) {
      const double before =
          cv::findTransformECC(level.reference, level.camera, warp32, cv::MOTION_HOMOGRAPHY,
                               cv::TermCriteria(cv::TermCriteria::COUNT, 1, 0), level.mask, kEccSmoothing);
      ++iterations;
      if (before - last < options.min_correlation_gain) break;
      last = before;
    }
  } catch (const cv::Exception&) {
    return false;
  }
  cv::Mat warp64;
  warp32.convertTo(warp64, CV_64F);
  warp = cv::Matx33d(warp64);
  return true;
}

// The sums one step of the correlation's maximisation needs, over the template's pixels whose warped
// position lands on the camera's usable pixels: J is the derivative of the warped camera value by the
// eight free entries of the warp (row by row, the last entry fixed at 1), I the warped camera value and T
// the template value, both less a constant close to their means, so that the sums keep their digits.
struct StepSums {
  double count = 0, i = 0, t = 0, ii = 0, tt = 0, it = 0;
  cv::Vec<double, 8> j, ji, jt;
  cv::Matx<double, 8, 8> jj;  // upper triangle
};

// Lanes of partial sums per row, in floats the compiler can vectorise; rows are added up in doubles.
constexpr int kLanes = 8;

StepSums SumStep(const cv::Mat& smoothed_reference, const cv::Mat& warped, const cv::Mat& warped_mask,
                 const cv::Matx33d& warp, float i_offset, float t_offset, int row_stride) {
  StepSums sums;
  const int rows = smoothed_reference.rows, cols = smoothed_reference.cols;
  const float w00 = static_cast<float>(warp(0, 0)), w01 = static_cast<float>(warp(0, 1)),
              w02 = static_cast<float>(warp(0, 2)), w10 = static_cast<float>(warp(1, 0)),
              w11 = static_cast<float>(warp(1, 1)), w12 = static_cast<float>(warp(1, 2)),
              w20 = static_cast<float>(warp(2, 0)), w21 = static_cast<float>(warp(2, 1)),
              w22 = static_cast<float>(warp(2, 2));
  for (int y = 0; y < rows; ++y) {
    const float* t_row = smoothed_reference.ptr<float>(y);
    const cv::Vec3f* image = warped.ptr<cv::Vec3f>(y);
    const std::uint8_t* mask = warped_mask.ptr<std::uint8_t>(y);
    const float fy = static_cast<float>(y * row_stride);
    float n[kLanes] = {}, si[kLanes] = {}, st[kLanes] = {}, sii[kLanes] = {}, stt[kLanes] = {}, sit[kLanes] = {};
    float sj[8][kLanes] = {}, sji[8][kLanes] = {}, sjt[8][kLanes] = {}, sjj[36][kLanes] = {};
    for (int x0 = 0; x0 < cols; x0 += kLanes) {
      float jac[8][kLanes], iv[kLanes], tv[kLanes], valid[kLanes];
      for (int l = 0; l < kLanes; ++l) {
        const int x = std::min(x0 + l, cols - 1);
        valid[l] = x0 + l < cols && mask[x] ? 1.0f : 0.0f;
        const float fx = static_cast<float>(x);
        const float q2 = w20 * fx + w21 * fy + w22;
        const float inverse = 1.0f / q2;
        const float u = (w00 * fx + w01 * fy + w02) * inverse, v = (w10 * fx + w11 * fy + w12) * inverse;
        const float a = image[x][1] * inverse * valid[l], b = image[x][2] * inverse * valid[l];
        const float c = -(a * u + b * v);
        jac[0][l] = a * fx;
        jac[1][l] = a * fy;
        jac[2][l] = a;
        jac[3][l] = b * fx;
        jac[4][l] = b * fy;
        jac[5][l] = b;
        jac[6][l] = c * fx;
        jac[7][l] = c * fy;
        iv[l] = (image[x][0] - i_offset) * valid[l];
        tv[l] = (t_row[x] - t_offset) * valid[l];
      }
      for (int l = 0; l < kLanes; ++l) {
        n[l] += valid[l];
        si[l] += iv[l];
        st[l] += tv[l];
        sii[l] += iv[l] * iv[l];
        stt[l] += tv[l] * tv[l];
        sit[l] += iv[l] * tv[l];
      }
      for (int p = 0; p < 8; ++p) {
        for (int l = 0; l < kLanes; ++l) {
          sj[p][l] += jac[p][l];
          sji[p][l] += jac[p][l] * iv[l];
          sjt[p][l] += jac[p][l] * tv[l];
        }
      }
      int k = 0;
      for (int p = 0; p < 8; ++p) {
        for (int q = p; q < 8; ++q, ++k) {
          for (int l = 0; l < kLanes; ++l) sjj[k][l] += jac[p][l] * jac[q][l];
        }
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      sums.count += n[l];
      sums.i += si[l];
      sums.t += st[l];
      sums.ii += sii[l];
      sums.tt += stt[l];
      sums.it += sit[l];
      int k = 0;
      for (int p = 0; p < 8; ++p) {
        sums.j[p] += sj[p][l];
        sums.ji[p] += sji[p][l];
        sums.jt[p] += sjt[p][l];
        for (int q = p; q < 8; ++q, ++k) sums.jj(p, q) += sjj[k][l];
      }
    }
  }
  return sums;
}

// The enhanced correlation coefficient of `a` and `b` (CV_32F) where `mask` is set, as cv::computeECC
// gives it up to rounding, in one pass: sums of values less their plain means keep their digits.
double MaskedCorrelation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  const float a_offset = static_cast<float>(cv::mean(a)[0]), b_offset = static_cast<float>(cv::mean(b)[0]);
  double count = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int y = 0; y < a.rows; ++y) {
    const float* a_row = a.ptr<float>(y);
    const float* b_row = b.ptr<float>(y);
    const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
    float n[kLanes] = {}, la[kLanes] = {}, lb[kLanes] = {}, laa[kLanes] = {}, lbb[kLanes] = {}, lab[kLanes] = {};
    for (int x0 = 0; x0 < a.cols; x0 += kLanes) {
      for (int l = 0; l < kLanes; ++l) {
        const int x = std::min(x0 + l, a.cols - 1);
        const float valid = x0 + l < a.cols && m[x] ? 1.0f : 0.0f;
        const float u = (a_row[x] - a_offset) * valid, v = (b_row[x] - b_offset) * valid;
        n[l] += valid;
        la[l] += u;
        lb[l] += v;
        laa[l] += u * u;
        lbb[l] += v * v;
        lab[l] += u * v;
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      count += n[l];
      sa += la[l];
      sb += lb[l];
      saa += laa[l];
      sbb += lbb[l];
      sab += lab[l];
    }
  }
  const double mean_a = sa / count, mean_b = sb / count;
  return (sab - count * mean_a * mean_b) / std::sqrt((saa - count * mean_a * mean_a) * (sbb - count * mean_b * mean_b));
}

// The largest distance a point of a rows x cols frame moves from `before` to `after`, at its corners.
double LargestCornerMove(const cv::Matx33d& before, const cv::Matx33d& after, cv::Size size) {
  double largest = 0;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(size.width, 0), cv::Point2d(0, size.height),
                                   cv::Point2d(size.width, size.height)}) {
    const cv::Vec3d a = before * cv::Vec3d(corner.x, corner.y, 1), b = after * cv::Vec3d(corner.x, corner.y, 1);
    largest = std::max(largest, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
  }
  return largest;
}

// One level by Gauss-Newton steps on the enhanced correlation coefficient (Evangelidis and Psarakis,
// 2008, forward additive), as OpenCV's optimiser takes them, but with the level's images prepared once
// and each step one pass over the template. Returns false when a step would lower the correlation or
// too little overlaps: the level then keeps what the coarser ones found.
bool OptimiseOnPreparedLevel(const Level& level, cv::Matx33d& warp, const AreaRefinementOptions& options, int l,
                             int& iterations) {
  // The camera's smoothed gradients and their own derivatives, warped together in one pass.
  cv::Mat smoothed, dx, dy, image;
  cv::GaussianBlur(level.camera, smoothed, cv::Size(kEccSmoothing, kEccSmoothing), 0, 0);
  cv::Sobel(smoothed, dx, CV_32F, 1, 0, 1, 0.5);
  cv::Sobel(smoothed, dy, CV_32F, 0, 1, 1, 0.5);
  cv::merge(std::vector<cv::Mat>{smoothed, dx, dy}, image);
  const float i_offset = static_cast<float>(cv::mean(smoothed, level.mask)[0]);
  const float t_offset = static_cast<float>(cv::mean(level.smoothed_reference)[0]);
  const cv::Size size = level.smoothed_reference.size();
  const double min_step = options.min_step_px * std::ldexp(1.0, -l);
  const int stride = l == 0 ? options.finest_row_stride : 1;
  const cv::Mat& full = level.smoothed_reference;
  const cv::Mat reference_rows((full.rows + stride - 1) / stride, full.cols, CV_32F, const_cast<uchar*>(full.data),
                               full.step * stride);
  const cv::Matx33d every_row(1, 0, 0, 0, stride, 0, 0, 0, 1);
  const cv::Size sampled = reference_rows.size();
  cv::Mat warped(sampled, CV_32FC3), warped_mask(sampled, CV_8U);
  cv::Matx33d current = warp;
  double last = -2;
  for (int i = 0; i < options.max_iterations_per_level; ++i) {
    cv::warpPerspective(image, warped, current * every_row, sampled, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, 0);
    cv::warpPerspective(level.mask, warped_mask, current * every_row, sampled, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, 0);
    const StepSums s = SumStep(reference_rows, warped, warped_mask, current, i_offset, t_offset, stride);
    if (s.count < 64) return false;
    // Zero-mean sums from the offset ones.
    const double mean_i = s.i / s.count, mean_t = s.t / s.count;
    const double correlation = s.it - s.count * mean_i * mean_t;
    const double image_norm2 = s.ii - s.count * mean_i * mean_i, template_norm2 = s.tt - s.count * mean_t * mean_t;
    cv::Matx<double, 8, 8> hessian;
    cv::Vec<double, 8> image_projection, template_projection;
    for (int p = 0; p < 8; ++p) {
      image_projection[p] = s.ji[p] - mean_i * s.j[p];
      template_projection[p] = s.jt[p] - mean_t * s.j[p];
      for (int q = p; q < 8; ++q) hessian(p, q) = hessian(q, p) = s.jj(p, q);
    }
    bool invertible = false;
    const cv::Matx<double, 8, 8> inverse = hessian.inv(cv::DECOMP_CHOLESKY, &invertible);
    if (!invertible || !(image_norm2 > 0 && template_norm2 > 0)) return false;
    const double rho = correlation / std::sqrt(image_norm2 * template_norm2);
    ++iterations;
    // lambda accounts for the bands' unequal contrast; a negative one would minimise the correlation.
    const cv::Vec<double, 8> projected = inverse * image_projection;
    const double lambda_numerator = image_norm2 - image_projection.dot(projected);
    const double lambda_denominator = correlation - template_projection.dot(projected);
    if (!(lambda_denominator > 0) || !std::isfinite(rho)) return false;
    const cv::Vec<double, 8> delta =
        inverse * (lambda_numerator / lambda_denominator * template_projection - image_projection);
    cv::Matx33d next = current;
    for (int p = 0; p < 8; ++p) next.val[p] += delta[p];
    const double moved = LargestCornerMove(current, next, size);
    current = next;
    if (moved < min_step || rho - last < options.min_correlation_gain) break;
    last = rho;
  }
  warp = current;
  return true;
}

// The reference's and the camera's levels, the camera on the grid through `start`.
std::vector<Level> LevelsOf(const AreaReference& reference, const cv::Mat& cor_tif, const cv::Matx33d& start,
                            const AreaRefinementOptions& options) {
  const cv::Size grid = reference.normalised.size();
  // On the reference grid through the start, both planes are sampled alike and what is left to find is a
  // warp close to the identity, the regime where the optimisation converges.
  cv::Mat camera_on_grid, coverage;
  cv::warpPerspective(Normalised(cor_tif), camera_on_grid, start, grid, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  cv::warpPerspective(cv::Mat(cor_tif.size(), CV_8U, cv::Scalar(255)), coverage, start, grid, cv::INTER_NEAREST,
                      cv::BORDER_CONSTANT, 0);
  cv::Mat mask = coverage & (reference.normalised > 0);
  cv::erode(mask, mask,
            cv::getStructuringElement(cv::MORPH_RECT,
                                      cv::Size(2 * options.frame_margin_px + 1, 2 * options.frame_margin_px + 1)));

  std::vector<Level> pyramid(std::max(options.levels, 1));
  pyramid[0] = {reference.gradients[0], GradientMagnitude(camera_on_grid, options.gradient_sigma_px), mask,
                reference.smoothed[0]};
  for (std::size_t l = 1; l < pyramid.size(); ++l) {
    Level& level = pyramid[l];
    level.reference = reference.gradients[l];
    level.smoothed_reference = reference.smoothed[l];
    cv::pyrDown(pyramid[l - 1].camera, level.camera);
    cv::resize(pyramid[l - 1].mask, level.mask, level.reference.size(), 0, 0, cv::INTER_NEAREST);
  }
  return pyramid;
}

}  // namespace

AreaRefinementOptions CloseStartRefinement() {
  AreaRefinementOptions options;
  options.levels = 2;
  options.coarse_shift = false;
  options.optimiser = AreaRefinementOptions::Optimiser::kPreparedLevels;
  options.finest_row_stride = 2;
  return options;
}

cv::Matx33d GlobalShiftStart(const AreaReference& reference, const cv::Mat& cor_tif, const cv::Matx33d& start) {
  if (reference.normalised.empty() || cor_tif.empty()) return start;
  AreaRefinementOptions options;
  options.levels = 1;
  options.gradient_sigma_px = reference.gradient_sigma_px;
  const std::vector<Level> finest = LevelsOf(reference, cor_tif, start, options);
  if (cv::countNonZero(finest[0].mask) < 64) return start;
  return Normalised(PhaseShift(finest[0]).inv() * start);
}

AreaReference PrepareAreaReference(const cv::Mat& ref_tif, int levels, double gradient_sigma_px) {
  AreaReference reference;
  reference.gradient_sigma_px = gradient_sigma_px;
  if (ref_tif.empty()) return reference;
  reference.normalised = Normalised(ref_tif);
  reference.gradients.push_back(GradientMagnitude(reference.normalised, gradient_sigma_px));
  for (int l = 1; l < levels; ++l) {
    cv::Mat coarser;
    cv::pyrDown(reference.gradients.back(), coarser);
    reference.gradients.push_back(coarser);
  }
  for (const cv::Mat& gradient : reference.gradients) {
    cv::Mat smoothed;
    cv::GaussianBlur(gradient, smoothed, cv::Size(kEccSmoothing, kEccSmoothing), 0, 0);
    reference.smoothed.push_back(smoothed);
  }
  return reference;
}

AreaRefinement RefineByArea(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& start,
                            const AreaRefinementOptions& options) {
  return RefineByArea(PrepareAreaReference(ref_tif, std::max(options.levels, 1), options.gradient_sigma_px), cor_tif,
                      start, options);
}

AreaRefinement RefineByArea(const AreaReference& reference, const cv::Mat& cor_tif, const cv::Matx33d& start,
                            const AreaRefinementOptions& options) {
  AreaRefinement result{start, 0, 0, false};
  if (reference.normalised.empty() || cor_tif.empty()) return result;
  if (static_cast<int>(reference.gradients.size()) < std::max(options.levels, 1) ||
      reference.gradient_sigma_px != options.gradient_sigma_px) {
    throw std::invalid_argument("the reference was prepared for other refinement options");
  }
  const std::vector<Level> pyramid = LevelsOf(reference, cor_tif, start, options);
  const int coarsest = static_cast<int>(pyramid.size()) - 1;
  const int shift_level = std::min(coarsest, kShiftLevel);
  const bool prepared_levels = options.optimiser == AreaRefinementOptions::Optimiser::kPreparedLevels;
  try {
    // Where the optimisation's warp takes a reference pixel on the camera plane as warped by the start.
    cv::Matx33d camera_grid_from_reference =
        options.coarse_shift ? FromLevel(CoarseShift(pyramid[shift_level]), shift_level) : cv::Matx33d::eye();
    for (int l = coarsest; l >= options.finest_level; --l) {
      const Level& level = pyramid[l];
      if (cv::countNonZero(level.mask) < 64) continue;
      cv::Matx33d warp = ToLevel(camera_grid_from_reference, l);
      const bool improved = prepared_levels ? OptimiseOnPreparedLevel(level, warp, options, l, result.iterations)
                                            : OptimiseWithOpenCv(level, warp, options, result.iterations);
      if (improved) camera_grid_from_reference = Normalised(FromLevel(warp, l));
    }
    const Level& finest = pyramid[options.finest_level];
    const cv::Matx33d finest_warp = ToLevel(camera_grid_from_reference, options.finest_level);
    cv::Mat camera, mask_now;
    cv::warpPerspective(finest.camera, camera, finest_warp, finest.reference.size(),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    cv::warpPerspective(finest.mask, mask_now, finest_warp, finest.reference.size(),
                        cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    if (cv::countNonZero(mask_now) < 64) return result;
    result.correlation = prepared_levels ? MaskedCorrelation(finest.reference, camera, mask_now)
                                         : cv::computeECC(finest.reference, camera, mask_now);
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
  return RefineAndGate(PrepareAreaReference(ref_tif, std::max(options.levels, 1), options.gradient_sigma_px),
                       PrepareMisalignmentReference(ref_tif), cor_tif, start, gate, options);
}

AreaAttempt RefineAndGate(const AreaReference& area, const MisalignmentReference& misalignment, const cv::Mat& cor_tif,
                          const cv::Matx33d& start, const AreaGateOptions& gate, const AreaRefinementOptions& options) {
  AreaAttempt attempt;
  attempt.refinement = RefineByArea(area, cor_tif, start, options);
  if (!attempt.refinement.converged || !(attempt.refinement.correlation >= gate.min_correlation)) return attempt;
  cv::Mat warped;
  cv::warpPerspective(cor_tif, warped, attempt.refinement.reference_from_camera, misalignment.size, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  const Misalignment residual = MeasureMisalignment(warped, misalignment);
  if (!residual.median_shift_px) return attempt;
  attempt.residual_px = *residual.median_shift_px;
  attempt.accepted = residual.accepted_tiles >= gate.min_accepted_tiles && attempt.residual_px < gate.max_residual_px;
  return attempt;
}

}  // namespace rzcal
