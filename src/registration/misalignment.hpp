#pragma once

// How far a band plane still sits off the reference plane on the same grid, measured without knowing
// the truth: tiled phase correlation of gradient-magnitude images. Gradient magnitude keeps edges where
// the bands' contrast is inverted (vegetation dark in red, bright in near infrared), which would cancel
// in a correlation of the radiances themselves.

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <vector>

namespace rzcal {

struct MisalignmentOptions {
  int tile_px = 128;  // side of the square tiles; at least 16
  // Phase correlation peak (0..1) a tile needs to be trusted; unrelated or featureless tiles stay
  // below about 0.05.
  double min_response = 0.08;
  // Share of a tile's pixels that must hold a usable value (finite, not 0) in both planes; 0 marks the
  // zero-filled border of a warped plane. The Hann window hides a strip of a few pixels at a tile's edge.
  double min_valid_fraction = 0.98;
  // Shifts longer than this (pixels) are taken as a wrong peak; must be below tile_px / 2.
  double max_shift_px = 32;
};

enum class TileVerdict {
  kAccepted,
  kOutsideValid,  // too many unusable pixels: border or gap
  kFeatureless,   // no gradient to correlate in one of the planes
  kWeakResponse,  // below min_response
  kTooFar,        // shift beyond max_shift_px
};

struct TileShift {
  cv::Rect tile;
  // Where the band shows a detail of the reference, less where the reference shows it (x column, y row):
  // band(p + shift_px) ~ reference(p). A tile turned down for its response or length keeps the rough
  // estimate it was judged by; one never correlated keeps 0.
  cv::Point2d shift_px;
  double response = 0;
  TileVerdict verdict = TileVerdict::kOutsideValid;
};

struct Misalignment {
  std::vector<TileShift> tiles;  // every tile, row by row
  int accepted_tiles = 0;
  std::optional<double> median_shift_px;  // median length of the accepted shifts; none without any
};

// The reference's half of the measure: its gradient and, per tile, its windowed mean and spectrum. The
// same for every band measured against one reference (a capture group's four cameras), so prepared once;
// only read afterwards, so several threads may share it.
struct MisalignmentReference {
  MisalignmentOptions options;
  cv::Size size;
  cv::Mat nonzero;   // CV_8U: where the reference holds a usable value
  cv::Mat gradient;  // CV_64F gradient magnitude
  cv::Mat window;    // Hann window of a tile
  struct Tile {
    cv::Rect rect;
    double windowed_mean = 0;  // of the gradient
    cv::Mat spectrum;          // of the gradient less that mean, windowed (CV_64FC2)
  };
  std::vector<Tile> tiles;  // row by row
};

// Throws std::invalid_argument for a reference of more than one channel or unusable options.
MisalignmentReference PrepareMisalignmentReference(const cv::Mat& reference, const MisalignmentOptions& options = {});

// `band` and `reference`: one channel each, same size, any depth. Tiles do not overlap and are laid from
// the upper-left corner; a remainder narrower than a tile is left out. Throws std::invalid_argument for
// planes of different sizes or unusable options.
Misalignment MeasureMisalignment(const cv::Mat& band, const cv::Mat& reference,
                                 const MisalignmentOptions& options = {});
// The same against a prepared reference, with the options it was prepared with; gives exactly what
// measuring against the reference plane itself gives.
Misalignment MeasureMisalignment(const cv::Mat& band, const MisalignmentReference& reference);

}  // namespace rzcal
