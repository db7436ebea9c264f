/*
 * Turns a raw Bayer mosaic into three band radiance planes and the green plane.
 * PrepareBayerConversion does the work that depends on the calibration record alone, so its result
 * can serve many images; ConvertBayer applies it to one image's samples and exposure. There the
 * samples are corrected as four separate phase planes, woven back into a mosaic, demosaiced by
 * HLD1 and unmixed pixel by pixel. VK100_cal_L runs both stages for a single file.
 */
#include "radiometry/bayer.hpp"

#include <cmath>
#include <string>

#include "capture/metadata.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "radiometry/demosaic.hpp"

namespace rzcal {
namespace {

constexpr int kPhaseRows = kBayerRows / 2;
constexpr int kPhaseCols = kBayerCols / 2;

std::string MatrixText(const BayerCalibration& r) {
  std::string text;
  for (const double a : {r.a11, r.a12, r.a13, r.a21, r.a22, r.a23, r.a31, r.a32, r.a33}) {
    text += (text.empty() ? "" : ", ") + (std::isfinite(a) ? FormatDecimal(a) : std::to_string(a));
  }
  return "(" + text + ")";
}

}  // namespace

BayerConversion PrepareBayerConversion(const BayerCalibration& record, const std::filesystem::path& source) {
  const cv::Size phase_size(kPhaseCols, kPhaseRows);
  BayerConversion conversion{record, VignettingPolynomial(phase_size, VignettingOf(record)),
                             MakeUndistortionMaps(LensOf(record), phase_size)};
  const BayerCalibration& r = record;
  // The elimination divides by d, by a21 and by the final divisor; each must be a finite non-zero
  // number or every band pixel becomes inf or NaN.
  const auto refuse = [&](const std::string& why) {
    throw CaptureError(source, "<Orvanel:RadiometricCalibration_NM>",
                       "the unmixing matrix " + MatrixText(r) + " cannot be used: " + why);
  };
  // Each colour plane is taken as a weighted sum of the bands, such as b = a11*L1 + a12*L2 +
  // a13*L3. Eliminating L1 from the blue and green equations leaves L2 = q1 + q2*L3 with d as the
  // divisor; green then gives L1 = q3 + q4*L3.
  conversion.d = r.a12 * r.a21 - r.a11 * r.a22;
  if (conversion.d == 0 || !std::isfinite(conversion.d)) refuse("a12*a21 - a11*a22 is 0");
  // The check on d does not cover this: with a21 = 0 and a11 = a22 = 1, d is -1, yet q3 and q4
  // would divide by 0.
  if (r.a21 == 0) refuse("a21 is 0");
  conversion.q2 = (r.a11 * r.a23 - r.a13 * r.a21) / conversion.d;
  conversion.q4 = -(r.a22 * conversion.q2 + r.a23) / r.a21;
  conversion.l3_divisor = r.a31 * conversion.q4 + r.a32 * conversion.q2 + r.a33;
  if (conversion.l3_divisor == 0 || !std::isfinite(conversion.l3_divisor)) {
    refuse("the third band's divisor a31*Q4 + a32*Q2 + a33 is 0");
  }
  return conversion;
}

BayerRadiance ConvertBayer(const cv::Mat& samples, const ImageExposure& exposure, const BayerConversion& conversion,
                           const std::filesystem::path& source) {
  if (samples.rows != kBayerRows || samples.cols != kBayerCols || samples.type() != CV_16UC1) {
    throw CaptureError(source, "",
                       "a Bayer mosaic must be 1280 x 1080 16-bit samples, found " + std::to_string(samples.rows) +
                           " x " + std::to_string(samples.cols) + " " + cv::typeToString(samples.type()));
  }
  const BayerCalibration& r = conversion.record;
  CheckImageExposure(exposure, source);
  const double q = GainExposureRatio(exposure, r.t0, r.g0);
  const double black = r.DN_black;

  // Phases in the order B (even, even), G1 (even, odd), G2 (odd, even), R (odd, odd).
  cv::Mat mosaic(samples.size(), CV_64F);
  for (int phase = 0; phase < 4; ++phase) {
    // Phase 2 gives row0 = 1 and col0 = 0, so its element (3, 5) is mosaic sample (7, 10).
    const int row0 = phase / 2, col0 = phase % 2;
    cv::Mat corrected(kPhaseRows, kPhaseCols, CV_64F);
    for (int row = 0; row < kPhaseRows; ++row) {
      const auto* dn = samples.ptr<std::uint16_t>(2 * row + row0);
      const auto* p = conversion.vignetting_polynomial.ptr<double>(row);
      auto* out = corrected.ptr<double>(row);
      for (int col = 0; col < kPhaseCols; ++col) {
        const double vignetting = 1.0 / p[col];
        out[col] = (dn[2 * col + col0] - black) / vignetting / q;
      }
    }
    // Remapping interpolates between neighbours, so it runs on one phase at a time; on the whole
    // mosaic it would blend different colours.
    if (conversion.undistortion) corrected = Remap(corrected, *conversion.undistortion);
    for (int row = 0; row < kPhaseRows; ++row) {
      const auto* in = corrected.ptr<double>(row);
      auto* out = mosaic.ptr<double>(2 * row + row0);
      for (int col = 0; col < kPhaseCols; ++col) out[2 * col + col0] = in[col];
    }
  }

  DemosaicedPlanes colour = HLD1(mosaic);
  BayerRadiance radiance{cv::Mat(samples.size(), CV_64F), cv::Mat(samples.size(), CV_64F),
                         cv::Mat(samples.size(), CV_64F), colour.G};
  const double d = conversion.d, q2 = conversion.q2, q4 = conversion.q4, divisor = conversion.l3_divisor;
  for (int row = 0; row < samples.rows; ++row) {
    const auto* b = colour.B.ptr<double>(row);
    const auto* g = colour.G.ptr<double>(row);
    const auto* red = colour.R.ptr<double>(row);
    auto* l1 = radiance.L1.ptr<double>(row);
    auto* l2 = radiance.L2.ptr<double>(row);
    auto* l3 = radiance.L3.ptr<double>(row);
    for (int col = 0; col < samples.cols; ++col) {
      // With matrix rows (1, 2, 1), (1, 1, 0), (0, 1, 2), d = 1, q2 = -1, q4 = 1 and the divisor
      // is 1. A pixel with b = 8, g = 3, red = 8 gets q1 = 5 and q3 = -2, hence L3 = 3, L2 = 2 and
      // L1 = 1.
      const double q1 = (r.a21 * b[col] - r.a11 * g[col]) / d;
      const double q3 = (g[col] - r.a22 * q1) / r.a21;
      l3[col] = (red[col] - r.a31 * q3 - r.a32 * q1) / divisor;
      l2[col] = q1 + q2 * l3[col];
      l1[col] = q3 + q4 * l3[col];
    }
  }
  return radiance;
}

BayerRadiance VK100_cal_L(const std::filesystem::path& image, const BayerCalibration& record) {
  const cv::Mat samples = ReadRawSamples(image);
  const ImageExposure exposure = ReadImageExposure(getInfo(image).Xmp());
  return ConvertBayer(samples, exposure, PrepareBayerConversion(record, image), image);
}

}  // namespace rzcal
