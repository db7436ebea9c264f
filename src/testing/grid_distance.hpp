#pragma once

// How far an estimated homography is from the truth, as the registration tests and benchmarks judge it.

#include <opencv2/core.hpp>

#include "capture/nu_matrix.hpp"

namespace rzcal {

// Mean distance, in pixels of the registered camera, between where the two matrices (camera -> 761 nm
// grid) place the points of a 50 px grid over the whole reference frame.
inline double MeanGridDistancePx(const cv::Matx33d& estimated, const cv::Matx33d& truth) {
  const cv::Matx33d camera_from_estimate = estimated.inv(), camera_from_truth = truth.inv();
  const auto apply = [](const cv::Matx33d& h, double x, double y) {
    const cv::Vec3d q = h * cv::Vec3d(x, y, 1.0);
    return cv::Point2d(q[0] / q[2], q[1] / q[2]);
  };
  double sum = 0;
  int count = 0;
  for (int y = 0; y <= kNuMatrixRows; y += 50) {
    for (int x = 0; x <= kNuMatrixCols; x += 50) {
      sum += cv::norm(apply(camera_from_estimate, x, y) - apply(camera_from_truth, x, y));
      ++count;
    }
  }
  return sum / count;
}

}  // namespace rzcal
