#pragma once

#include <opencv2/core/mat.hpp>

namespace rzcal {

// Clips a radiance plane (CV_32F or CV_64F, one channel) to 0..1 in place and fills the pixels that sit
// exactly at 0 or 1 with the mean of the valid pixels in a window around them, in up to three passes with
// windows of 5, 7 and 9 pixels. Returns the same plane. Throws std::invalid_argument for another type.
cv::Mat& radiance_repair(cv::Mat& plane);

}  // namespace rzcal
