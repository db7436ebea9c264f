#include "radiometry/correction.hpp"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/capture_error.hpp"

namespace rzcal {

cv::Mat ReadRawSamples(const std::filesystem::path& path) {
  cv::Mat samples = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (samples.empty()) throw CaptureError(path, "", "the image does not decode");
  if (samples.type() != CV_16UC1) {
    throw CaptureError(path, "", "16-bit one-channel samples expected, found " + cv::typeToString(samples.type()));
  }
  return samples;
}

cv::Mat VignettingPolynomial(cv::Size size, const VignettingModel& model) {
  cv::Mat polynomial(size, CV_64F);
  for (int row = 0; row < size.height; ++row) {
    auto* p = polynomial.ptr<double>(row);
    const double dy = (row + 1) - model.y0;
    for (int col = 0; col < size.width; ++col) {
      const double dx = (col + 1) - model.x0;
      const double r = std::sqrt(dx * dx + dy * dy);
      // Each power rounded once and the terms summed in order, as the model is written; repeated
      // products or Horner's rule would drift by a few units in the last place.
      p[col] = model.k[0] + model.k[1] * r + model.k[2] * (r * r) + model.k[3] * std::pow(r, 3) +
               model.k[4] * std::pow(r, 4) + model.k[5] * std::pow(r, 5) + model.k[6] * std::pow(r, 6);
    }
  }
  return polynomial;
}

std::optional<UndistortionMaps> MakeUndistortionMaps(const LensModel& lens, cv::Size size) {
  if (lens.k1 == 0) return std::nullopt;
  const cv::Matx33f camera(static_cast<float>(lens.focal_length_px), 0, static_cast<float>(lens.cx), 0,
                           static_cast<float>(lens.focal_length_px), static_cast<float>(lens.cy), 0, 0, 1);
  // OpenCV's order: k1, k2, p1, p2, k3.
  const cv::Matx<float, 1, 5> distortion(static_cast<float>(lens.k1), static_cast<float>(lens.k2),
                                         static_cast<float>(lens.p1), static_cast<float>(lens.p2),
                                         static_cast<float>(lens.k3));
  UndistortionMaps maps;
  cv::initUndistortRectifyMap(camera, distortion, cv::noArray(), camera, size, CV_32FC1, maps.x, maps.y);
  return maps;
}

cv::Mat Remap(const cv::Mat& plane, const UndistortionMaps& maps) {
  cv::Mat remapped;
  cv::remap(plane, remapped, maps.x, maps.y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  return remapped;
}

}  // namespace rzcal
