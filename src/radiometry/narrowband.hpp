#pragma once

// Radiance of the narrowband cameras (750, 761, 778 nm) and the uniform gray-board plane.

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "capture/calibration.hpp"
#include "radiometry/correction.hpp"

namespace rzcal {

// What a conversion needs from the calibration record alone, built once and applied to every image of
// that camera: the vignetting polynomial (unless an NU matrix replaces it) and the undistortion maps.
struct NarrowbandConversion {
  NarrowbandCalibration record;
  cv::Size size;
  cv::Mat vignetting_polynomial;  // CV_64F P(r); empty when the NU matrix is used
  std::optional<UndistortionMaps> undistortion;
};

NarrowbandConversion PrepareNarrowbandConversion(const NarrowbandCalibration& record, cv::Size size,
                                                 bool with_nu_matrix);

// L = (DN - DN_black) / (M * q) / a0 with M the NU matrix, or the vignetting factor 1 / P(r) without one,
// then undistorted. With the NU matrix the plane is CV_32F (the matrix's type), otherwise CV_64F; 1 is
// the products' full scale. Throws CaptureError naming `source` when the NU matrix's size differs from
// the image's or the prepared size does not fit.
cv::Mat ConvertNarrowband(const cv::Mat& samples, const ImageExposure& exposure,
                          const std::optional<cv::Mat>& nu_matrix, const NarrowbandConversion& conversion,
                          const std::filesystem::path& source);

// One raw narrowband image to its radiance plane: decodes it, reads its own exposure and gain, converts.
cv::Mat RZ300_cal_L(const std::filesystem::path& image, const std::optional<cv::Mat>& nu_matrix,
                    const NarrowbandCalibration& record);

// The uniform gray-board plane that every 761 nm plane is divided by, from R = the gray-board capture's
// 761 nm radiance (CV_32F) and the 761 nm record, whose vignetting centre places the 6 x 6 normalisation
// window. Product making normalises and then median-filters (3 x 3); panel radiance filters first. The
// two differ by a constant factor only. Throws std::invalid_argument when the window leaves the plane.
cv::Mat UniformGrayPlaneForProducts(const cv::Mat& gray_board_radiance, const NarrowbandCalibration& record);
cv::Mat UniformGrayPlaneForPanels(const cv::Mat& gray_board_radiance, const NarrowbandCalibration& record);

}  // namespace rzcal
