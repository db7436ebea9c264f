#pragma once

// Radiance of the RGB Bayer cameras: each colour site sees a mixture of three bands, which the
// calibration's 3 x 3 matrix separates.

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "capture/calibration.hpp"
#include "radiometry/correction.hpp"

namespace rzcal {

inline constexpr int kBayerRows = 1280;
inline constexpr int kBayerCols = 1080;

// L1, L2, L3 are band radiances (VNIR01: 450 nm, 720 nm, unused; VNIR02: 555, 660, 840 nm); G is the
// demosaiced green plane before unmixing, which registration matches. All CV_64F, 1280 x 1080.
struct BayerRadiance {
  cv::Mat L1, L2, L3, G;
};

// What a conversion needs from the calibration record alone: the vignetting polynomial and undistortion
// maps on the 640 x 540 phase-plane grid, and the unmixing constants. Throws CaptureError naming
// `source` and the coefficients when the unmixing matrix cannot be solved by elimination (it would fill
// the bands with inf or NaN).
struct BayerConversion {
  BayerCalibration record;
  cv::Mat vignetting_polynomial;  // CV_64F, 640 x 540
  std::optional<UndistortionMaps> undistortion;
  double d = 0, q2 = 0, q4 = 0, l3_divisor = 0;  // elimination constants
};

BayerConversion PrepareBayerConversion(const BayerCalibration& record, const std::filesystem::path& source);

// Black level, vignetting and gain-exposure on each 2 x 2 phase, undistortion of the phases, demosaicing,
// unmixing. Throws CaptureError naming `source` for a mosaic that is not 1280 x 1080 16-bit samples.
BayerRadiance ConvertBayer(const cv::Mat& samples, const ImageExposure& exposure, const BayerConversion& conversion,
                           const std::filesystem::path& source);

// One raw Bayer image: decodes it, reads its own exposure and gain, converts.
BayerRadiance VK100_cal_L(const std::filesystem::path& image, const BayerCalibration& record);

}  // namespace rzcal
