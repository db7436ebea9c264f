#pragma once

// Area-based refinement of a camera's homography onto the 761 nm grid: maximises the enhanced correlation
// coefficient between gradient-magnitude images of the camera plane and the reference plane, coarse to fine
// on an image pyramid, starting from a matrix already close (a default, or the previous capture's). Unlike
// SIFT it needs no features that look alike in both bands: gradient magnitude keeps edges where the bands'
// contrast is inverted (vegetation dark in blue, bright in near infrared).

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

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
};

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

}  // namespace rzcal
