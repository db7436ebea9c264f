#include "sim/camera_model.hpp"

#include <cmath>
#include <stdexcept>

#include "radiometry/bayer.hpp"
#include "radiometry/correction.hpp"

namespace rzcal {
namespace {

std::uint16_t Quantise(double dn) {
  if (!(dn > 0)) return 0;  // NaN too
  if (dn >= 65535) return 65535;
  return static_cast<std::uint16_t>(std::lround(dn));
}

}  // namespace

cv::Mat NarrowbandSamplesFromRadiance(const cv::Mat& radiance, const NarrowbandCalibration& record, double q,
                                      const std::optional<cv::Mat>& nu_matrix) {
  if (radiance.type() != CV_64FC1) throw std::invalid_argument("radiance must be a CV_64F plane");
  if (nu_matrix && nu_matrix->size() != radiance.size()) throw std::invalid_argument("NU matrix of another size");
  const cv::Mat polynomial = nu_matrix ? cv::Mat() : VignettingPolynomial(radiance.size(), VignettingOf(record));
  cv::Mat samples(radiance.size(), CV_16U);
  for (int row = 0; row < radiance.rows; ++row) {
    const auto* l = radiance.ptr<double>(row);
    auto* dn = samples.ptr<std::uint16_t>(row);
    for (int col = 0; col < radiance.cols; ++col) {
      const double m = nu_matrix ? nu_matrix->at<float>(row, col) : 1.0 / polynomial.at<double>(row, col);
      dn[col] = Quantise(l[col] * record.a0 * q * m + record.DN_black);
    }
  }
  return samples;
}

cv::Mat BayerSamplesFromRadiance(const std::array<cv::Mat, 3>& bands, const BayerCalibration& record, double q) {
  for (const cv::Mat& band : bands) {
    if (band.type() != CV_64FC1 || band.rows != kBayerRows || band.cols != kBayerCols) {
      throw std::invalid_argument("Bayer band radiances must be 1280 x 1080 CV_64F planes");
    }
  }
  const cv::Mat polynomial = VignettingPolynomial(cv::Size(kBayerCols / 2, kBayerRows / 2), VignettingOf(record));
  const double mixing[3][3] = {
      {record.a11, record.a12, record.a13}, {record.a21, record.a22, record.a23}, {record.a31, record.a32, record.a33}};
  cv::Mat samples(kBayerRows, kBayerCols, CV_16U);
  for (int row = 0; row < kBayerRows; ++row) {
    const double* l[3] = {bands[0].ptr<double>(row), bands[1].ptr<double>(row), bands[2].ptr<double>(row)};
    const auto* p = polynomial.ptr<double>(row / 2);
    auto* dn = samples.ptr<std::uint16_t>(row);
    for (int col = 0; col < kBayerCols; ++col) {
      // 0 blue, 1 green, 2 red.
      const int colour = row % 2 == 0 ? (col % 2 == 0 ? 0 : 1) : (col % 2 == 0 ? 1 : 2);
      const double value =
          mixing[colour][0] * l[0][col] + mixing[colour][1] * l[1][col] + mixing[colour][2] * l[2][col];
      dn[col] = Quantise(value * q / p[col / 2] + record.DN_black);
    }
  }
  return samples;
}

}  // namespace rzcal
