/*
 * Scales radiance planes to DN, adds the black level and quantises to 16-bit samples, by one path
 * for narrowband planes and another for a Bayer mosaic. Noise and stuck pixels are then applied to
 * those samples in place. Stick the pixels after adding noise, because noise could pull a
 * full-scale sample back below 65535. Random values are addressed by seed and indices, not taken
 * from a running generator, so loop order does not affect them. The lens mapping is separate and
 * yields positions, not samples.
 */
#include "sim/camera_model.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <stdexcept>
#include <vector>

#include "radiometry/bayer.hpp"
#include "radiometry/correction.hpp"
#include "sim/random_draw.hpp"

namespace rzcal {
namespace {

// The range tests come before the cast, which would wrap an out-of-range value. Anything just
// under the limit still fits: 65534.6 rounds to 65535.
std::uint16_t Quantise(double dn) {
  if (!(dn > 0)) return 0;  // NaN too
  if (dn >= 65535) return 65535;
  return static_cast<std::uint16_t>(std::lround(dn));
}

// A standard normal draw per pixel (Box-Muller).
double GaussianDraw(std::uint64_t seed, int row, int col) {
  const auto r = static_cast<std::uint64_t>(row), c = static_cast<std::uint64_t>(col);
  // The last index, 1 or 2, selects separate uniforms for radius and angle. The sine partner is
  // dropped, so a pixel's draw depends on its own row and column alone.
  return std::sqrt(-2 * std::log(UniformDraw(seed, r, c, 1))) *
         std::cos(2 * 3.14159265358979323846 * UniformDraw(seed, r, c, 2));
}

}  // namespace

cv::Mat NarrowbandSamplesFromRadiance(const cv::Mat& radiance, const NarrowbandConversion& conversion, double q,
                                      const std::optional<cv::Mat>& nu_matrix) {
  if (radiance.type() != CV_64FC1) throw std::invalid_argument("radiance must be a CV_64F plane");
  if (radiance.size() != conversion.size) throw std::invalid_argument("conversion prepared for another size");
  if (nu_matrix && nu_matrix->size() != radiance.size()) throw std::invalid_argument("NU matrix of another size");
  // An empty polynomial marks a conversion prepared for an NU matrix; the loop below would have
  // nothing to read. When both are present, the matrix wins.
  if (!nu_matrix && conversion.vignetting_polynomial.empty()) {
    throw std::invalid_argument("conversion prepared for an NU matrix used without one");
  }
  const NarrowbandCalibration& record = conversion.record;
  const cv::Mat& polynomial = conversion.vignetting_polynomial;
  cv::Mat samples(radiance.size(), CV_16U);
  for (int row = 0; row < radiance.rows; ++row) {
    const auto* l = radiance.ptr<double>(row);
    auto* dn = samples.ptr<std::uint16_t>(row);
    for (int col = 0; col < radiance.cols; ++col) {
      // The matrix is read as CV_32F. Without one, P = 1.25 gives m = 0.8.
      const double m = nu_matrix ? nu_matrix->at<float>(row, col) : 1.0 / polynomial.at<double>(row, col);
      dn[col] = Quantise(l[col] * record.a0 * q * m + record.DN_black);
    }
  }
  return samples;
}

cv::Mat BayerSamplesFromRadiance(const std::array<cv::Mat, 3>& bands, const BayerConversion& conversion, double q) {
  for (const cv::Mat& band : bands) {
    if (band.type() != CV_64FC1 || band.rows != kBayerRows || band.cols != kBayerCols) {
      throw std::invalid_argument("Bayer band radiances must be 1280 x 1080 CV_64F planes");
    }
  }
  const BayerCalibration& record = conversion.record;
  const cv::Mat& polynomial = conversion.vignetting_polynomial;
  // Rows follow the colour index used below (blue, green, red) and columns follow the bands.
  const double mixing[3][3] = {
      {record.a11, record.a12, record.a13}, {record.a21, record.a22, record.a23}, {record.a31, record.a32, record.a33}};
  cv::Mat samples(kBayerRows, kBayerCols, CV_16U);
  for (int row = 0; row < kBayerRows; ++row) {
    const double* l[3] = {bands[0].ptr<double>(row), bands[1].ptr<double>(row), bands[2].ptr<double>(row)};
    // Each 2 x 2 cell shares one polynomial value: sensor rows 6 and 7 both read row 3.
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

void AddSensorNoise(cv::Mat& samples, double black_level, std::uint64_t seed) {
  if (samples.type() != CV_16UC1) throw std::invalid_argument("samples must be CV_16U");
  constexpr double kElectronsPerDn = 4, kReadNoiseDn = 4;
  for (int row = 0; row < samples.rows; ++row) {
    auto* dn = samples.ptr<std::uint16_t>(row);
    for (int col = 0; col < samples.cols; ++col) {
      // Without the clamp, a sample far below black would put a negative number under the root.
      // Such samples still get read noise.
      const double signal = std::max(dn[col] - black_level, 0.0);
      // Shot variance in electrons equals the electron count, so in DN it is signal / 4. A signal
      // of 10000 DN gives sqrt(2500 + 16), about 50.2.
      const double sigma = std::sqrt(signal / kElectronsPerDn + kReadNoiseDn * kReadNoiseDn);
      dn[col] = Quantise(dn[col] + sigma * GaussianDraw(seed, row, col));
    }
  }
}

std::vector<cv::Point> HotPixelSites(cv::Size size, std::uint64_t seed, int slot) {
  // A stream of draws of its own (9), so flights without defects keep every other draw.
  constexpr std::uint64_t kStream = 9;
  const auto camera = static_cast<std::uint64_t>(slot);
  const auto draw = [&](std::uint64_t i, int extent) {
    // The min keeps a product that reaches `extent` on the last index. `extent` must be positive,
    // since 0 would give -1.
    return std::min(static_cast<int>(extent * UniformDraw(seed, kStream, camera, i)), extent - 1);
  };
  const int count = 3 + draw(0, 6);
  std::vector<cv::Point> sites;
  for (int i = 0; i < count; ++i) {
    // Index 0 is spent on the count, so site 0 uses draws 1 and 2, site 1 uses 3 and 4. Repeated
    // sites are not filtered out.
    const auto k = 2 * static_cast<std::uint64_t>(i) + 1;
    sites.emplace_back(draw(k, size.width), draw(k + 1, size.height));
  }
  return sites;
}

void StickHotPixels(cv::Mat& samples, const std::vector<cv::Point>& sites) {
  if (samples.type() != CV_16UC1) throw std::invalid_argument("samples must be CV_16U");
  // Sites must lie inside `samples`, so draw them for the same plane size.
  for (const cv::Point& site : sites) samples.at<std::uint16_t>(site) = 65535;
}

cv::Mat UndistortedPositions(cv::Size size, const LensModel& lens) {
  std::vector<cv::Point2f> distorted;
  distorted.reserve(size.area());
  for (int row = 0; row < size.height; ++row) {
    for (int col = 0; col < size.width; ++col) distorted.emplace_back(static_cast<float>(col), static_cast<float>(row));
  }
  // Also passed as the new projection matrix; without that, undistortPoints would return
  // normalised coordinates instead of pixels.
  const cv::Matx33d camera(lens.focal_length_px, 0, lens.cx, 0, lens.focal_length_px, lens.cy, 0, 0, 1);
  // OpenCV's coefficient order, with k3 after the tangential terms.
  const cv::Vec<double, 5> coefficients(lens.k1, lens.k2, lens.p1, lens.p2, lens.k3);
  std::vector<cv::Point2f> undistorted;
  // Many iterations: the default few leave tenths of a pixel at the corners.
  cv::undistortPoints(distorted, undistorted, camera, coefficients, cv::noArray(), camera,
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 50, 1e-6));
  cv::Mat positions(size, CV_64FC2);
  for (int row = 0; row < size.height; ++row) {
    for (int col = 0; col < size.width; ++col) {
      // The points were filled row by row, so this index must keep the same order.
      const cv::Point2f& p = undistorted[static_cast<std::size_t>(row) * size.width + col];
      positions.at<cv::Vec2d>(row, col) = {p.x, p.y};
    }
  }
  return positions;
}

}  // namespace rzcal
