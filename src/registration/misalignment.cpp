#include "registration/misalignment.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

namespace rzcal {
namespace {

constexpr int kSlopePasses = 3;
// Frequencies (cycles per pixel) the phase-slope fit uses; above this the gradient magnitude of sampled
// edges is aliased and its phase says little about the shift.
constexpr double kSlopeCutoff = 0.25;

// CV_64F copy with non-finite values set to 0, so they count as unusable like the border.
cv::Mat Finite64(const cv::Mat& plane) {
  cv::Mat values;
  plane.convertTo(values, CV_64F);
  const cv::Mat finite = cv::abs(values) < std::numeric_limits<double>::infinity();  // false for NaN too
  values.setTo(0, ~finite);
  return values;
}

cv::Mat GradientMagnitude(const cv::Mat& values) {
  cv::Mat dx, dy, magnitude;
  cv::Sobel(values, dx, CV_64F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(values, dy, CV_64F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::magnitude(dx, dy, magnitude);
  return magnitude;
}

double WindowedMean(const cv::Mat& tile, const cv::Mat& window) {
  return cv::sum(tile.mul(window))[0] / cv::sum(window)[0];
}

// Spectrum of a tile less its window-weighted mean, windowed: the mean would otherwise add the window's
// own shape, the same in both tiles, and pull every shift towards 0.
cv::Mat WindowedSpectrum(const cv::Mat& tile, const cv::Mat& window, double windowed_mean) {
  const cv::Mat centred = tile - windowed_mean;
  cv::Mat spectrum;
  cv::dft(centred.mul(window), spectrum, cv::DFT_COMPLEX_OUTPUT);
  return spectrum;
}

// A frequency the phase-slope fit uses, in radians per pixel, and where a tile's spectrum holds it.
struct SlopeFrequency {
  int u, v;
  double kx, ky;
};

// Every frequency of a tile below the cutoff but the mean's; the same for every tile of a size.
std::vector<SlopeFrequency> SlopeFrequencies(int width, int height) {
  std::vector<SlopeFrequency> frequencies;
  for (int v = 0; v < height; ++v) {
    const double fy = (v < height / 2 ? v : v - height) / static_cast<double>(height);
    for (int u = 0; u < width; ++u) {
      const double fx = (u < width / 2 ? u : u - width) / static_cast<double>(width);
      if ((u == 0 && v == 0) || std::hypot(fx, fy) > kSlopeCutoff) continue;
      frequencies.push_back({u, v, 2 * std::numbers::pi * fx, 2 * std::numbers::pi * fy});
    }
  }
  return frequencies;
}

// The sub-pixel shift of `band` against `reference` (both one tile, less than a pixel apart), from their
// windowed spectra: a weighted least-squares plane through the phase of their cross-power spectrum, each
// frequency weighted by its power. Unlike the centroid of the correlation peak, it does not lean towards
// whole pixels.
cv::Point2d PhaseSlopeShift(const cv::Mat& reference_spectrum, const cv::Mat& band_spectrum,
                            const std::vector<SlopeFrequency>& frequencies) {
  // The cross-power's magnitude and phase, once: each pass only turns the phase by its estimate.
  std::vector<double> weights(frequencies.size()), phases(frequencies.size());
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    const cv::Vec2d r = reference_spectrum.at<cv::Vec2d>(frequencies[i].v, frequencies[i].u);
    const cv::Vec2d b = band_spectrum.at<cv::Vec2d>(frequencies[i].v, frequencies[i].u);
    const std::complex<double> cross = std::conj(std::complex<double>(r[0], r[1])) * std::complex<double>(b[0], b[1]);
    weights[i] = std::abs(cross);
    phases[i] = std::arg(cross);
  }
  cv::Point2d shift(0, 0);
  for (int pass = 0; pass < kSlopePasses; ++pass) {
    double sxx = 0, sxy = 0, syy = 0, bx = 0, by = 0;
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
      const double kx = frequencies[i].kx, ky = frequencies[i].ky, weight = weights[i];
      // band(p) = reference(p - s) turns into a phase of -k.s; what the current estimate leaves is fitted,
      // wrapped into (-pi, pi].
      double phase = phases[i] + kx * shift.x + ky * shift.y;
      phase -= 2 * std::numbers::pi * std::ceil((phase - std::numbers::pi) / (2 * std::numbers::pi));
      sxx += weight * kx * kx;
      sxy += weight * kx * ky;
      syy += weight * ky * ky;
      bx += weight * kx * phase;
      by += weight * ky * phase;
    }
    const double determinant = sxx * syy - sxy * sxy;
    if (!(determinant > 0)) break;
    shift.x -= (syy * bx - sxy * by) / determinant;
    shift.y -= (sxx * by - sxy * bx) / determinant;
  }
  return shift;
}

void CheckOptions(const MisalignmentOptions& options) {
  if (options.tile_px < 16) throw std::invalid_argument("tiles must be at least 16 px");
  if (!(options.max_shift_px > 0 && options.max_shift_px < options.tile_px / 2.0)) {
    throw std::invalid_argument("the largest shift must lie between 0 and half a tile");
  }
}

}  // namespace

MisalignmentReference PrepareMisalignmentReference(const cv::Mat& reference, const MisalignmentOptions& options) {
  if (reference.channels() != 1) throw std::invalid_argument("planes must have one channel");
  CheckOptions(options);
  MisalignmentReference prepared;
  prepared.options = options;
  prepared.size = reference.size();
  const cv::Mat values = Finite64(reference);
  prepared.nonzero = values != 0;
  prepared.gradient = GradientMagnitude(values);
  cv::createHanningWindow(prepared.window, cv::Size(options.tile_px, options.tile_px), CV_64F);
  for (int y = 0; y + options.tile_px <= reference.rows; y += options.tile_px) {
    for (int x = 0; x + options.tile_px <= reference.cols; x += options.tile_px) {
      MisalignmentReference::Tile& tile = prepared.tiles.emplace_back();
      tile.rect = cv::Rect(x, y, options.tile_px, options.tile_px);
      const cv::Mat gradient = prepared.gradient(tile.rect);
      tile.windowed_mean = WindowedMean(gradient, prepared.window);
      tile.spectrum = WindowedSpectrum(gradient, prepared.window, tile.windowed_mean);
    }
  }
  return prepared;
}

Misalignment MeasureMisalignment(const cv::Mat& band, const cv::Mat& reference, const MisalignmentOptions& options) {
  if (band.size() != reference.size()) throw std::invalid_argument("band and reference planes differ in size");
  if (band.channels() != 1) throw std::invalid_argument("planes must have one channel");
  return MeasureMisalignment(band, PrepareMisalignmentReference(reference, options));
}

Misalignment MeasureMisalignment(const cv::Mat& band, const MisalignmentReference& reference) {
  if (band.size() != reference.size) throw std::invalid_argument("band and reference planes differ in size");
  if (band.channels() != 1) throw std::invalid_argument("planes must have one channel");
  const MisalignmentOptions& options = reference.options;
  const cv::Mat& window = reference.window;

  const cv::Mat band_values = Finite64(band);
  const cv::Mat valid = (band_values != 0) & reference.nonzero;
  // Padded so that a tile moved by up to the largest shift still lies inside.
  const int margin = static_cast<int>(std::ceil(options.max_shift_px)) + 1;
  cv::Mat band_gradient;
  cv::copyMakeBorder(GradientMagnitude(band_values), band_gradient, margin, margin, margin, margin,
                     cv::BORDER_REPLICATE);
  // A tile is featureless when its gradient is negligible against the plane's typical one.
  const double band_typical = cv::mean(band_gradient(cv::Rect(margin, margin, band.cols, band.rows)), valid)[0];
  const double reference_typical = cv::mean(reference.gradient, valid)[0];
  const std::vector<SlopeFrequency> frequencies = SlopeFrequencies(options.tile_px, options.tile_px);

  Misalignment result;
  std::vector<double> lengths;
  for (const MisalignmentReference::Tile& reference_tile : reference.tiles) {
    TileShift& tile = result.tiles.emplace_back();
    tile.tile = reference_tile.rect;
    if (cv::countNonZero(valid(tile.tile)) < options.min_valid_fraction * tile.tile.area()) continue;
    const cv::Mat reference_gradient = reference.gradient(tile.tile);
    const cv::Rect padded_tile = tile.tile + cv::Point(margin, margin);
    // Windowed, so that the edge of the texture around a blank tile does not count.
    if (WindowedMean(band_gradient(padded_tile), window) <= 1e-3 * band_typical ||
        reference_tile.windowed_mean <= 1e-3 * reference_typical) {
      tile.verdict = TileVerdict::kFeatureless;
      continue;
    }
    // phaseCorrelate windows its inputs in place when their size needs no padding (OpenCV 4.6), so it
    // gets copies. Its estimate serves for the whole pixels and the response.
    const cv::Point2d coarse =
        cv::phaseCorrelate(reference_gradient.clone(), band_gradient(padded_tile).clone(), window, &tile.response);
    if (!(tile.response >= options.min_response)) {
      tile.verdict = TileVerdict::kWeakResponse;
      tile.shift_px = coarse;
      continue;
    }
    if (std::hypot(coarse.x, coarse.y) > options.max_shift_px) {
      tile.verdict = TileVerdict::kTooFar;
      tile.shift_px = coarse;
      continue;
    }
    // The band cut again where the whole-pixel shift puts the detail, so the window sees the same
    // content in both tiles and only a fraction of a pixel is left to fit.
    const cv::Point whole(cvRound(coarse.x), cvRound(coarse.y));
    const cv::Mat band_tile = band_gradient(padded_tile + whole);
    const cv::Mat band_spectrum = WindowedSpectrum(band_tile, window, WindowedMean(band_tile, window));
    tile.shift_px = cv::Point2d(whole) + PhaseSlopeShift(reference_tile.spectrum, band_spectrum, frequencies);
    tile.verdict = TileVerdict::kAccepted;
    lengths.push_back(std::hypot(tile.shift_px.x, tile.shift_px.y));
  }
  result.accepted_tiles = static_cast<int>(lengths.size());
  if (!lengths.empty()) {
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
    std::nth_element(lengths.begin(), middle, lengths.end());
    double median = *middle;
    if (lengths.size() % 2 == 0) median = (median + *std::max_element(lengths.begin(), middle)) / 2;
    result.median_shift_px = median;
  }
  return result;
}

}  // namespace rzcal
