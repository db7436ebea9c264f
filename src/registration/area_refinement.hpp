#pragma once

// Area-based refinement of a camera's homography onto the 761 nm grid: maximises the enhanced correlation
// coefficient between gradient-magnitude images of the camera plane and the reference plane, coarse to fine
// on an image pyramid, starting from a matrix already close (a default, or the previous capture's). Unlike
// SIFT it needs no features that look alike in both bands: gradient magnitude keeps edges where the bands'
// contrast is inverted (vegetation dark in blue, bright in near infrared).

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <vector>

#include "registration/misalignment.hpp"

namespace rzcal {

struct AreaRefinementOptions {
  // Pyramid levels; the finest is the 761 nm grid itself. Each level halves the largest error the
  // optimisation can pull in, which starts at a few pixels on the finest one.
  int levels = 3;
  // Level the optimisation ends on: 0 is the grid itself; 1, half of it, takes about half the time but
  // leaves up to 0.4 px on a simulated flight where the grid itself stays below 0.2 px.
  int finest_level = 0;
  int max_iterations_per_level = 40;
  // A level stops when an iteration raises the correlation by less than this (0..1).
  double min_correlation_gain = 1e-5;
  // Smoothing before the gradient, in reference pixels: noise and demosaicing leave gradients of their own.
  double gradient_sigma_px = 1.5;
  // Width kept away from the warped camera frame's edge, whose step would be a gradient of its own.
  int frame_margin_px = 6;
  // Look for a whole-frame shift by phase correlation before the optimisation. A default matrix can be
  // 20 px off, beyond what the optimisation pulls in; a matrix registered earlier in the same flight
  // starts within a few pixels and needs none.
  bool coarse_shift = true;
  // Which optimisation maximises the correlation on each level.
  enum class Optimiser {
    // OpenCV's findTransformECC, called one iteration at a time (the count is part of the answer), each
    // call smoothing both images and their gradients afresh: about 30 ms an iteration on the grid.
    kOpenCv,
    // The same criterion by this program's own Gauss-Newton steps: each level prepared once (the
    // reference's half once per capture group), one pass over it per step, about 5 ms on the grid. Its
    // matrices differ from OpenCV's in the last digits, which is why the exact mode keeps OpenCV's.
    kPreparedLevels,
  };
  Optimiser optimiser = Optimiser::kOpenCv;
  // kPreparedLevels: a level also stops when a step moves no corner of the grid by more than this, in
  // pixels of the grid. The step is still taken; the next would be smaller than what a simulated flight
  // can tell apart (0.02 to 0.5 px end 0.048 px from the truth on average).
  double min_step_px = 0.1;
  // kPreparedLevels: every how many rows of the grid the finest level's steps are taken. The camera is
  // still sampled at full resolution where it is; 2 halves a step's time and leaves the matrices where 1
  // puts them (0.048 px from the truth on average, 0.107 px at worst on a simulated flight).
  int finest_row_stride = 1;
};

// For a start within a few pixels of the answer (a matrix registered earlier in the flight): two levels, no
// shift search, the prepared-levels optimiser, every other row on the grid. On a simulated flight it ends
// as close to the truth as the default settings (0.05 px on average) in about a quarter of their time.
AreaRefinementOptions CloseStartRefinement();

// What a refinement needs of the reference plane alone, the same for every camera of a capture group:
// prepared once, then only read, so several threads may share it.
struct AreaReference {
  double gradient_sigma_px = 0;    // as prepared
  cv::Mat normalised;              // CV_32F, 0..1
  std::vector<cv::Mat> gradients;  // gradient magnitude per pyramid level; level 0 is the grid
  std::vector<cv::Mat> smoothed;   // the same smoothed as the prepared-levels optimiser compares them
};

// Prepared for `levels` pyramid levels (a refinement may use fewer) with `gradient_sigma_px`.
AreaReference PrepareAreaReference(const cv::Mat& ref_tif, int levels = AreaRefinementOptions{}.levels,
                                   double gradient_sigma_px = AreaRefinementOptions{}.gradient_sigma_px);

struct AreaRefinement {
  cv::Matx33d reference_from_camera;  // the start itself when the refinement broke off
  double correlation = 0;             // enhanced correlation coefficient at the finest level, -1..1
  int iterations = 0;                 // over all levels
  bool converged = false;             // false: a plane without gradient, no overlap, or the optimisation diverged
};

// `ref_tif`: the reference plane on the 761 nm grid; `cor_tif`: the camera's plane, any size; both one
// channel, any depth, non-finite and negative values taken as 0. `start`: camera pixel -> reference grid.
AreaRefinement RefineByArea(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& start,
                            const AreaRefinementOptions& options = {});
// The same from a prepared reference, which must hold at least `options.levels` levels made with
// `options.gradient_sigma_px` (std::invalid_argument otherwise).
AreaRefinement RefineByArea(const AreaReference& reference, const cv::Mat& cor_tif, const cv::Matx33d& start,
                            const AreaRefinementOptions& options = {});

// `start` moved by the whole-frame shift that phase correlation finds between the reference's gradient
// magnitudes and the camera's, both on the grid through `start` at full resolution under a Hann window:
// a start for RefineByArea when `start` is off by more than the coarse shift search finds on its quarter
// of the grid, where grass finer than a few pixels leaves no texture. `start` itself when the planes give
// no shift.
cv::Matx33d GlobalShiftStart(const AreaReference& reference, const cv::Mat& cor_tif, const cv::Matx33d& start);

// What a refinement must show before its matrix replaces the caller's.
struct AreaGateOptions {
  // Below this correlation the refinement is refused outright. Measured at the finest level: simulated
  // cameras end at 0.76 to 0.99, the real capture's cameras at 0.72 to 0.95 even blue or red against
  // near infrared; unrelated scenes, saturated, featureless and single-spot planes at 0.25 at most.
  // Halfway leaves margin both ways; the residual below is the independent check.
  double min_correlation = 0.45;
  // The misalignment left, measured independently by tiled phase correlation, must be below this.
  double max_residual_px = 0.5;
  // Tiles the residual must rest on (of 24 on the 761 nm grid); a median of fewer says too little.
  int min_accepted_tiles = 4;
};

struct AreaAttempt {
  AreaRefinement refinement;
  double residual_px = -1;  // median misalignment after the refinement; -1 when unmeasured
  bool accepted = false;
};

// Refines `start` and judges the result by the gate.
AreaAttempt RefineAndGate(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& start,
                          const AreaGateOptions& gate = {}, const AreaRefinementOptions& options = {});
// The same with the reference's halves of the refinement and the measure prepared.
AreaAttempt RefineAndGate(const AreaReference& area, const MisalignmentReference& misalignment, const cv::Mat& cor_tif,
                          const cv::Matx33d& start, const AreaGateOptions& gate = {},
                          const AreaRefinementOptions& options = {});

}  // namespace rzcal
