#pragma once

// Reference panels found without a person: in one panel group's radiance on the 761 nm grid, the flat,
// uniform areas that every camera sees at the same place, and among them the one panel or the pair of
// panels of different brightness whose brightness ratio is the same in every band (gray boards). Each
// level gets, per camera, the largest rectangle well inside its panel, in the marking's own composite
// coordinates, with the measures that make it trustworthy. When the choice is not clear the finder says
// why instead of guessing.

#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/product_kind.hpp"
#include "panels/panel_radiance.hpp"
#include "panels/panel_set.hpp"

namespace rzcal {

struct PanelFinderOptions {
  // Side of the square window, in grid pixels, over which a pixel's flatness is judged. Odd, 3 or more.
  int window_px = 7;
  // A pixel is flat when, in every band, the window's variance is at most (this share of its mean)^2 plus
  // (`window_noise_factor` x the sensor's noise there)^2. Texture: of the windows of simulated ground 1 %
  // lie below 3 % (roofs, calm water) and hardly more below 4 %; a step of 10 % in brightness across a
  // window gives 3.5 %, so two flat areas side by side stay apart. The noise is each plane's own, measured
  // on its quietest windows (see `max_noise_cv`), so a dark panel under a cloud is judged by the noise it
  // has, not by that of a bright one.
  double max_window_cv = 0.03;
  double window_noise_factor = 2;
  // The noise measured is taken at most this share of the plane's median radiance: a plane with nothing
  // flat in it would otherwise pass its texture off as noise. Daylight captures stay well below it.
  double max_noise_cv = 0.04;
  // Pixels kept between a rectangle and the edge of its flat area, beyond the half window by which that
  // area already stops short of the panel's edge: bilinear warps and the registration's error of a pixel
  // blur the edge into the flat area by up to two pixels.
  int margin_px = 2;
  // The smallest rectangle a level may have, after the margin, in grid pixels.
  cv::Size min_size{8, 8};
  // Panels too small for that window (below about 18 px on the grid) are looked for again, when it found
  // no panel, with a smaller window, margin and smallest rectangle. Noise holes are not
  // closed at this scale: boards that touch are apart by no more than two or three pixels there.
  int small_window_px = 3;
  int small_margin_px = 2;
  cv::Size small_min_size{4, 4};
  // Where nothing as large as a noise window is flat (a field with one small panel), the noise measured is
  // the field's texture, up to `max_noise_cv`: over nine pixels that lets patches of grass pass as flat and
  // join the panel. The small window takes the noise at most this; noisier captures leave small panels to
  // the hand.
  double small_max_noise_cv = 0.015;
  // The smallest square panel, in grid pixels, whose rectangle the small window finds inside it in every
  // camera with radiance within 0.5 % of the panel's, with the cameras off by up to `misfit_px` or not:
  // measured on the panel cases (three seeds each), upright and turned by 15 or 30 degrees. Named in the
  // refusal when nothing is found.
  int smallest_panel_px = 11;
  int smallest_turned_panel_px = 16;
  // What registration may leave between a camera's view of a panel and the 761 nm camera's: the cameras'
  // rectangles are compared after moving one towards the other by up to this much.
  int misfit_px = 2;
  // Inside the rectangle, in every band, around the plane fitted through it (a slight light gradient is no
  // fault): the median absolute deviation, as a standard deviation over the mean, at most
  // hypot(`noise_factor` x the sensor's noise at that radiance, `max_texture`); a speck of dirt or a few hot
  // pixels do not move it. A real reference panel on concrete gives 1.6 to 2.0 % at a noise of 0.9 to
  // 1.3 %, that is 1.4 to 1.6 % of texture; simulated panels about their noise; concrete 6 % and more.
  double noise_factor = 1.5;
  double max_texture = 0.02;
  // The fitted plane may change the radiance across the rectangle by at most this share: the real panel's
  // light gradient gives up to 11 %, a slope from sun to shade across a roof more.
  double max_trend = 0.15;
  // The rectangle's longer side at most this many times the shorter: reference panels are about square,
  // the white margin of a label card or a kerb is a strip.
  double max_aspect = 3;
  // The surround (a ring of `ring_px` pixels from two pixels outside the panel's edge) must differ from
  // the panel: the median of |surround - panel| / panel, in the band where it is largest, at least this.
  // Panels on grass or soil give 80 % and more (the darker panel against vegetation in the near infrared
  // well over 100 %); a flat patch of calm water, whose surround is about as bright, gave 6 %.
  double min_contrast = 0.1;
  int ring_px = 6;
  // At the small window the cells of a printed code are flat too: a candidate found there with more than
  // this many other flat areas around it (within the surround's ring) is part of a pattern.
  int max_flat_neighbours = 2;
  // Each camera's rectangle and the 761 nm camera's must share at least this part of the smaller of the
  // two, after allowing for `misfit_px`: the edges are clipped differently, each camera keeps the largest
  // rectangle in its own view of the panel. A camera seeing a 40-pixel panel 12 pixels away falls short.
  double min_camera_agreement = 0.7;
  // Two levels: the brighter at least this many times the darker (mean over the bands)...
  double min_brightness_ratio = 1.2;
  // ... and their ratio the same in every band: the largest band ratio / the smallest at most this. The
  // simulated boards give 1.08; a roof and a board 1.26 and more.
  double max_ratio_spread = 1.15;
  // With the panels' reflectances known, the pair's radiance ratio may differ from the reflectances' ratio
  // by at most this share in any band. Not measured on real flights: a path radiance of 2 % of the
  // brighter panel's radiance lowers a ratio of 4.7 by 7 %; a roof and the darker simulated board differ
  // from the boards' ratio by 16 % in the narrow bands.
  double max_reflectance_mismatch = 0.15;
  // The airborne set: from the air every band is a * reflectance + c, with the path radiance c the same for
  // both panels, so the ratio rule above does not hold; with the reflectances known, c of every band must
  // come out at least 0 (less this share of the darker panel's radiance, for noise) and below the darker
  // panel's radiance.
  bool airborne = false;
  double path_radiance_tolerance = 0.03;
  // More areas than panels (a set of three or more boards): the best pair is taken only when the next best
  // fits the table worse by at least this (at the ground the largest mismatch of a band's ratio, from the
  // air the path radiance over the darker panel's radiance, mean over the bands).
  double min_pair_margin = 0.05;
};

// One panel group on the 761 nm grid.
struct PanelGroupOnGrid {
  std::vector<std::vector<cv::Mat>> planes;  // [camera slot][plane]: radiance of the camera's product bands
  std::vector<cv::Mat> seen;                 // [camera slot]: CV_8U, nonzero where the pixel lies in the camera's view
  std::vector<cv::Mat> usable;               // [camera slot]: CV_8U, nonzero where it is seen and not clipped
  int grid_width() const { return seen.empty() ? 0 : seen.front().cols; }
};

// How well one found level fits a panel.
struct PanelConfidence {
  double flatness_cv = 0;       // largest robust spread around the fitted plane / mean inside a rectangle
  double contrast = 0;          // relative difference to the surround, in the band where it is largest
  double camera_agreement = 0;  // smallest share of the smaller of a camera's and 761 nm's rectangles they share
};

struct FoundPanelLevel {
  std::vector<PanelRectangle> rectangles;  // per camera slot, composite coordinates as a marking stores them
  std::vector<double> radiance;            // mean inside the rectangles, per band of the product
  double brightness = 0;                   // mean of `radiance` over the bands
  PanelConfidence confidence;
};

struct PanelProposal {
  std::vector<FoundPanelLevel> levels;  // the brighter first; empty when refused
  std::string refusal;                  // why nothing is proposed
  double ratio_spread = 0;              // two levels: largest band ratio / smallest
  // Two levels with the panels' reflectances known: from the air, the largest path radiance over the darker
  // panel's radiance the pair needs (the pair was taken by that rule, not by the ratio); at the ground, the
  // largest share by which a band's ratio misses the reflectances'.
  bool path_radiance_rule = false;
  double path_radiance = 0;
  std::optional<double> reflectance_mismatch;
  int other_flat_areas = 0;  // flat areas seen and not taken as panels
  bool found() const { return !levels.empty(); }
};

// What the finder decides from: the group's planes and, when known, the panels' reflectance rows (the
// reflectance table's two rows of eight bands, any order).
PanelProposal FindPanels(const PanelGroupOnGrid& group, ProductKind kind, const std::optional<BandRows>& reflectances,
                         const PanelFinderOptions& options = {});

// The group starting at `group_start` in `images` converted to radiance and put on the 761 nm grid with
// `homographies` (the group's, as the marking's composite was built with; none for 761 nm). The 761 nm
// camera is converted with `nu_matrix`, or with a flat one when it is empty. Clipped samples and what a
// camera does not see are left out of `seen`.
PanelGroupOnGrid PanelGroupRadianceOnGrid(const std::vector<std::filesystem::path>& images, int group_start,
                                          ProductKind kind, const std::vector<std::optional<cv::Matx33d>>& homographies,
                                          const cv::Mat& nu_matrix);

// The proposal as a table of one panel group's rectangles: [level][camera slot], gray_number_max levels,
// the unused level unmarked.
std::vector<std::vector<PanelRectangle>> ProposalRectangles(const PanelProposal& proposal, int channel_num);

// One line per level (or the refusal) for the operator: the 761 nm rectangle, its size and the measures.
std::vector<std::string> DescribeProposal(const PanelProposal& proposal);

}  // namespace rzcal
