/*
 * Turns raw 16-bit samples into radiance in two stages, so that work depending only on the
 * calibration record and image size can be shared between images. The prepared conversion carries
 * the record, the undistortion maps and, when no NU matrix will be used, the vignetting
 * polynomial; the per-image stage adds exposure and gain. The gray-board functions work on a
 * finished float radiance plane and scale it by the mean around the vignetting centre.
 */
#include "radiometry/narrowband.hpp"

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

#include "capture/metadata.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

std::string SizeText(cv::Size size) { return std::to_string(size.height) + " x " + std::to_string(size.width); }

// The 6 x 6 block around the vignetting centre: rows trunc(y0) - 3 to trunc(y0) + 2, columns likewise.
cv::Rect NormalisationWindow(const cv::Mat& plane, const NarrowbandCalibration& record) {
  // Truncation drops the fraction: x0 = 319.7 gives 319, so the window covers columns 316 to 321.
  const cv::Rect window(static_cast<int>(std::trunc(record.x0)) - 3, static_cast<int>(std::trunc(record.y0)) - 3, 6, 6);
  // The intersection equals the window only when the window lies wholly inside the plane, so a
  // partly covered one is refused rather than averaged over fewer pixels.
  if ((window & cv::Rect(0, 0, plane.cols, plane.rows)) != window) {
    throw std::invalid_argument("the vignetting centre (" + std::to_string(record.x0) + ", " +
                                std::to_string(record.y0) + ") puts the gray-board normalisation window outside the " +
                                SizeText(plane.size()) + " plane");
  }
  return window;
}

cv::Mat DividedByWindowMean(const cv::Mat& plane, const cv::Rect& window) {
  // The mean is held in the plane's own precision, as the plane is.
  const float mean = static_cast<float>(cv::mean(plane(window))[0]);
  cv::Mat normalised;
  cv::divide(plane, cv::Scalar(mean), normalised);
  return normalised;
}

cv::Mat Median3(const cv::Mat& plane) {
  cv::Mat filtered;
  cv::medianBlur(plane, filtered, 3);
  return filtered;
}

// A conversion without an NU matrix yields CV_64F, so its result must be converted to CV_32F
// before it comes here.
void RequireGrayBoardPlane(const cv::Mat& plane) {
  if (plane.type() != CV_32FC1) throw std::invalid_argument("the gray-board radiance must be a CV_32F plane");
}

}  // namespace

NarrowbandConversion PrepareNarrowbandConversion(const NarrowbandCalibration& record, cv::Size size,
                                                 bool with_nu_matrix) {
  NarrowbandConversion conversion{record, size, {}, MakeUndistortionMaps(LensOf(record), size)};
  // Leaving the polynomial empty is also the signal by which ConvertNarrowband detects a
  // conversion prepared for an NU matrix.
  if (!with_nu_matrix) conversion.vignetting_polynomial = VignettingPolynomial(size, VignettingOf(record));
  return conversion;
}

cv::Mat ConvertNarrowband(const cv::Mat& samples, const ImageExposure& exposure,
                          const std::optional<cv::Mat>& nu_matrix, const NarrowbandConversion& conversion,
                          const std::filesystem::path& source) {
  // The loops below read rows through raw typed pointers, so size and element type must match
  // first.
  if (samples.size() != conversion.size || samples.type() != CV_16UC1) {
    throw CaptureError(source, "",
                       "a " + SizeText(conversion.size) + " 16-bit image expected, found " + SizeText(samples.size()) +
                           " " + cv::typeToString(samples.type()));
  }
  const NarrowbandCalibration& record = conversion.record;
  CheckImageExposure(exposure, source);
  const double q = GainExposureRatio(exposure, record.t0, record.g0);
  const double black = record.DN_black;
  const double a0 = record.a0;

  cv::Mat plane;
  if (nu_matrix) {
    const cv::Mat& nu = *nu_matrix;
    if (nu.size() != samples.size() || nu.type() != CV_32FC1) {
      throw CaptureError(source, "",
                         "the NU matrix is " + SizeText(nu.size()) + " but the image is " + SizeText(samples.size()));
    }
    plane.create(samples.size(), CV_32F);
    for (int row = 0; row < samples.rows; ++row) {
      const auto* dn = samples.ptr<std::uint16_t>(row);
      const auto* m = nu.ptr<float>(row);
      auto* out = plane.ptr<float>(row);
      for (int col = 0; col < samples.cols; ++col) {
        // Evaluated in double and rounded once on storing. With DN 1100, black 100, M 0.5, q 2 and
        // a0 1000 the result is 1. A DN under the black level gives a negative numerator; nothing
        // is clipped here.
        out[col] = static_cast<float>((dn[col] - black) / (m[col] * q) / a0);
      }
    }
  } else {
    if (conversion.vignetting_polynomial.empty()) {
      throw std::invalid_argument("conversion prepared for an NU matrix used without one");
    }
    plane.create(samples.size(), CV_64F);
    for (int row = 0; row < samples.rows; ++row) {
      const auto* dn = samples.ptr<std::uint16_t>(row);
      const auto* p = conversion.vignetting_polynomial.ptr<double>(row);
      auto* out = plane.ptr<double>(row);
      for (int col = 0; col < samples.cols; ++col) {
        // Dividing by 1 / P multiplies by P: P = 1.25 gives 0.8, so 800 counts above black with q
        // = 1 and a0 = 1000 become 1.
        const double vignetting = 1.0 / p[col];
        out[col] = (dn[col] - black) / (vignetting * q) / a0;
      }
    }
  }
  // Remapping comes last because the NU matrix and the polynomial are indexed by the raw image's
  // pixels.
  return conversion.undistortion ? Remap(plane, *conversion.undistortion) : plane;
}

cv::Mat RZ300_cal_L(const std::filesystem::path& image, const std::optional<cv::Mat>& nu_matrix,
                    const NarrowbandCalibration& record) {
  const cv::Mat samples = ReadRawSamples(image);
  const ImageExposure exposure = ReadImageExposure(getInfo(image).Xmp());
  // The preparation is rebuilt on each call; for a series from one camera, prepare once and call
  // ConvertNarrowband directly.
  return ConvertNarrowband(samples, exposure, nu_matrix,
                           PrepareNarrowbandConversion(record, samples.size(), nu_matrix.has_value()), image);
}

cv::Mat UniformGrayPlaneForProducts(const cv::Mat& gray_board_radiance, const NarrowbandCalibration& record) {
  RequireGrayBoardPlane(gray_board_radiance);
  return Median3(DividedByWindowMean(gray_board_radiance, NormalisationWindow(gray_board_radiance, record)));
}

// The window mean is taken from filtered values here, so an outlier in the window has less
// influence on the scale.
cv::Mat UniformGrayPlaneForPanels(const cv::Mat& gray_board_radiance, const NarrowbandCalibration& record) {
  RequireGrayBoardPlane(gray_board_radiance);
  const cv::Mat filtered = Median3(gray_board_radiance);
  return DividedByWindowMean(filtered, NormalisationWindow(filtered, record));
}

}  // namespace rzcal
