#pragma once

// Steps the narrowband and Bayer conversions share: decoding a raw image, the gain-exposure ratio, the
// vignetting polynomial and lens undistortion.

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <optional>

#include "capture/calibration.hpp"

namespace rzcal {

// The image's samples as stored: one channel of unsigned 16-bit. Throws CaptureError naming the file when
// it does not decode or holds another kind of sample.
cv::Mat ReadRawSamples(const std::filesystem::path& path);
// The image's width and height from its header alone; throws as ReadRawSamples does.
cv::Size ReadRawImageSize(const std::filesystem::path& path);

// q = (g * t) / (g0 * t0): how much more light the image collected than the calibration reference.
inline double GainExposureRatio(const ImageExposure& exposure, double t0, double g0) {
  return (exposure.g * exposure.t) / (g0 * t0);
}

// Physical ranges of the numbers the radiance formula divides by or scales with. A camera exposes for
// more than 0 and at most 10 s, amplifies by more than 0 and at most 256 times, and has a black level
// below its 16-bit full scale; a radiometric coefficient is above 0. A number outside (a damaged or
// hand-edited tag) would make a band all 0, all full scale or negative while looking like a product.
inline constexpr double kMaxExposure_ms = 10000;
inline constexpr double kMaxGain = 256;
inline constexpr double kMaxBlackLevel = 65535;

// Throws CaptureError naming `source` and the tag when the image's own exposure or gain is outside them.
void CheckImageExposure(const ImageExposure& exposure, const std::filesystem::path& source);
// The same for a record's reference exposure and gain, black level and (narrowband) coefficient `a0`;
// `source` is the image the record was read from.
void CheckRadiometricRanges(const NarrowbandCalibration& record, const std::filesystem::path& source);
void CheckRadiometricRanges(const BayerCalibration& record, const std::filesystem::path& source);

struct VignettingModel {
  double x0 = 0, y0 = 0;  // centre: column and row, 1-based pixels
  std::array<double, 7> k{};
};

template <typename Record>
VignettingModel VignettingOf(const Record& record) {
  return {record.x0, record.y0, {record.k0, record.k1, record.k2, record.k3, record.k4, record.k5, record.k6}};
}

// P(r) = k0 + k1 r + ... + k6 r^6 per pixel (CV_64F), r the distance of the 1-based pixel position from
// the centre. The vignetting factor is V = 1 / P. Read-only: the plane may be shared with other callers
// that asked for the same model and size.
cv::Mat VignettingPolynomial(cv::Size size, const VignettingModel& model);

struct LensModel {
  double focal_length_px = 0, cx = 0, cy = 0;
  double k1 = 0, k2 = 0, k3 = 0, p1 = 0, p2 = 0;
};

template <typename Record>
LensModel LensOf(const Record& record) {
  return {record.C_pixel,  record.cx,       record.cy,       record.k1_pixel,
          record.k2_pixel, record.k3_pixel, record.p1_pixel, record.p2_pixel};
}

struct UndistortionMaps {
  cv::Mat x, y;  // CV_32FC1
};

// The maps that undistort a plane of `size`, or nullopt when k1 is 0: such a lens is taken as free of
// distortion, whatever its other coefficients.
std::optional<UndistortionMaps> MakeUndistortionMaps(const LensModel& lens, cv::Size size);

// Bilinear remap with a constant 0 border.
cv::Mat Remap(const cv::Mat& plane, const UndistortionMaps& maps);

}  // namespace rzcal
