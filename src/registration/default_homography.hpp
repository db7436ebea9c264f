#pragma once

// The starting homography of each camera slot: camera pixel (column, row) -> 761 nm reference grid
// (600 columns, 800 rows). The 761 nm camera is the reference and has none.

#include <opencv2/core/matx.hpp>
#include <optional>

namespace rzcal {

inline const cv::Matx33d kDefaultHomography750nm(0.640616597, 5.25067637e-05, -73.5937815,  //
                                                 -6.84394079e-05, 0.63634043, -26.8566344,  //
                                                 5.55300592e-07, 6.47181237e-07, 1.0);
inline const cv::Matx33d kDefaultHomography778nm(0.644059269, -0.00403116128, -50.7738798,  //
                                                 0.00314834145, 0.640274204, 28.2536183,    //
                                                 -1.75030922e-06, 3.47012679e-07, 1.0);

// The 750 nm camera starts from its own matrix; the 778 nm and both Bayer cameras from the 778 nm one.
inline std::optional<cv::Matx33d> DefaultHomography(int slot) {
  if (slot == 1) return std::nullopt;
  return slot == 0 ? kDefaultHomography750nm : kDefaultHomography778nm;
}

}  // namespace rzcal
