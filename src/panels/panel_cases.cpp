/*
 * Generates artificial panel images with known answers and scores a finder's proposal against
 * them. DrawScene stacks surfaces and light on one grid, BandRadiance turns them into a plane per
 * band, and GeneratePanelCase shifts the planes per camera, adds noise and measures the boards'
 * masks and radiances. JudgeProposal then compares a proposal with those masks and radiances. One
 * random generator, seeded from the case, runs through scene, shifts and noise in that order, so
 * an added or moved draw changes everything drawn after it.
 */
#include "panels/panel_cases.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "panels/panel_measurement.hpp"

namespace rzcal {
namespace {

constexpr int kBands = 8;
using Spectrum = std::array<double, kBands>;  // 450, 555, 660, 720, 750, 761, 778, 840 nm

// Radiance of a surface of reflectance 1 in each band (the 761 nm band lies in the oxygen line), and the
// path radiance seen from the air.
constexpr Spectrum kWhiteRadiance = {0.55, 0.60, 0.52, 0.45, 0.42, 0.30, 0.40, 0.35};
constexpr Spectrum kPathRadiance = {0.060, 0.045, 0.030, 0.020, 0.017, 0.012, 0.015, 0.012};
constexpr Spectrum kGrass = {0.04, 0.09, 0.05, 0.22, 0.38, 0.40, 0.42, 0.45};
constexpr Spectrum kConcrete = {0.22, 0.26, 0.29, 0.31, 0.32, 0.32, 0.33, 0.34};
constexpr Spectrum kWater = {0.05, 0.06, 0.04, 0.02, 0.015, 0.015, 0.012, 0.01};
constexpr Spectrum kWhitePaint = {0.70, 0.71, 0.72, 0.72, 0.72, 0.72, 0.72, 0.72};
constexpr Spectrum kBrownRoof = {0.12, 0.14, 0.18, 0.22, 0.24, 0.24, 0.25, 0.26};


// Sub-pixels per pixel along each axis: 4 x 4 = 16 samples, so coverage moves in steps of 1/16.
constexpr int kSupersampling = 4;

Spectrum Gray(double reflectance) {
  Spectrum spectrum;
  spectrum.fill(reflectance);
  return spectrum;
}

// The share of each grid pixel a convex polygon covers.
cv::Mat Coverage(cv::Size grid, const std::vector<cv::Point2d>& corners) {
  cv::Mat fine(grid * kSupersampling, CV_8U, cv::Scalar(0));
  std::vector<cv::Point> points;
  for (const cv::Point2d& corner : corners) {
    points.emplace_back(cvRound(corner.x * kSupersampling), cvRound(corner.y * kSupersampling));
  }
  cv::fillConvexPoly(fine, points, cv::Scalar(255));
  cv::Mat coverage;
  // Converted to float before shrinking, so that the area average keeps its fractions.
  fine.convertTo(coverage, CV_32F, 1.0 / 255);
  cv::resize(coverage, coverage, grid, 0, 0, cv::INTER_AREA);
  return coverage;
}

std::vector<cv::Point2d> Corners(const cv::RotatedRect& rect) {
  std::array<cv::Point2f, 4> corners;
  rect.points(corners.data());
  return {corners.begin(), corners.end()};
}
// The corners run around the rectangle; fillConvexPoly joins them in this order, and a swapped
// pair would cross the outline.
std::vector<cv::Point2d> Corners(const cv::Rect2d& rect) {
  return {rect.tl(), {rect.x + rect.width, rect.y}, rect.br(), {rect.x, rect.y + rect.height}};
}

// Smooth random relief of standard deviation 1 with features of about `scale` pixels.
cv::Mat Relief(cv::Size grid, double scale, cv::RNG& random) {
  cv::Mat relief(grid, CV_32F);
  random.fill(relief, cv::RNG::NORMAL, 0, 1);
  // A scale of 0 leaves independent noise per pixel. Blurring lowers the spread, so the scaling to
  // deviation 1 has to follow it; the floor there avoids dividing by zero on a constant plane.
  if (scale > 0) cv::GaussianBlur(relief, relief, {0, 0}, scale);
  cv::Scalar mean, deviation;
  cv::meanStdDev(relief, mean, deviation);
  return (relief - mean[0]) / std::max(deviation[0], 1e-9);
}

// One surface laid over the scene: where and how much it covers, its spectrum and its relative texture.
struct Layer {
  cv::Mat coverage;
  Spectrum spectrum;
  cv::Mat texture;  // multiplies the spectrum: 1 + texture; empty: none
};

// Layers are in painting order: a later one hides those before it by its coverage.
struct Scene {
  std::vector<Layer> layers;  // the field first
  cv::Mat light;              // multiplies the direct light everywhere
  // One mask per board in the order of PanelCase's boards, which the case's expected indices refer
  // to.
  std::vector<cv::Mat> board_coverage;
};

// Paints the field, then the look-alikes, then the boards with their tags, so a board lies over a
// look-alike it overlaps. Light is built last and applies to all these surfaces.
Scene DrawScene(const PanelCase& c, cv::RNG& random) {
  const cv::Size grid = c.grid;
  Scene scene;
  scene.layers.push_back({cv::Mat(grid, CV_32F, cv::Scalar(1)), kGrass,
                          0.2f * Relief(grid, 1.5, random) + 0.12f * Relief(grid, 0, random)});
  for (const CaseLookAlike& look : c.look_alikes) {
    const cv::Mat coverage = Coverage(grid, Corners(cv::Rect2d(look.area)));
    switch (look.kind) {
      case LookAlike::kCodeCard: {
        scene.layers.push_back({coverage, Gray(0.85), {}});
        // A code of 4 px cells, 3 px inside the card's edge.
        const cv::Rect code(look.area.x + 3, look.area.y + 3, look.area.width - 6, look.area.height - 6);
        cv::Mat cells(grid, CV_32F, cv::Scalar(0));
        // Only whole cells are drawn: a card 36 px wide has a 30 px code area, which takes 7 cells
        // and leaves 2 px light. The card must lie inside the grid, because selecting a cell
        // beyond it throws.
        for (int y = code.y; y + 4 <= code.y + code.height; y += 4) {
          for (int x = code.x; x + 4 <= code.x + code.width; x += 4) {
            if (random.uniform(0, 2) == 1) cells(cv::Rect(x, y, 4, 4)).setTo(1);
          }
        }
        scene.layers.push_back({cells, Gray(0.05), {}});
        break;
      }
      case LookAlike::kWhiteRoof: {
        cv::Mat shading(grid, CV_32F);
        const double cx = look.area.x + look.area.width / 2.0, half = look.area.width / 2.0;
        for (int x = 0; x < grid.width; ++x) {
          // u runs from -1 to 1 across the roof. The factor 1 + shading is 0.55 at the left edge,
          // 1 in the middle and 0.85 at the right edge, with its peak slightly right of the
          // middle.
          const double u = (x - cx) / half;
          shading.col(x).setTo(0.15 * u - 0.3 * u * u);
        }
        scene.layers.push_back({coverage, kWhitePaint, shading});
        break;
      }
      case LookAlike::kConcrete:
        scene.layers.push_back(
            {coverage, kConcrete, 0.06f * Relief(grid, 1.5, random) + 0.03f * Relief(grid, 0, random)});
        break;
      case LookAlike::kWater:
        scene.layers.push_back({coverage, kWater, 0.015f * Relief(grid, 2, random)});
        break;
      case LookAlike::kFlatRoof:
        scene.layers.push_back({coverage, kBrownRoof, 0.004f * Relief(grid, 0, random)});
        break;
      // A shadow adds no surface; it dims the light further down.
      case LookAlike::kShadow:
        break;
    }
  }
  for (const CaseBoard& board : c.boards) {
    const cv::RotatedRect rect(cv::Point2f(board.centre), cv::Size2f(board.size), static_cast<float>(board.angle_deg));
    cv::Mat coverage = Coverage(grid, Corners(rect));
    cv::Mat texture = static_cast<float>(c.texture) * Relief(grid, 2, random);
    for (int speck = 0; speck < c.dirt_specks; ++speck) {
      const cv::Point2d at(board.centre.x + random.uniform(-0.4, 0.4) * board.size.width,
                           board.centre.y + random.uniform(-0.4, 0.4) * board.size.height);
      // A speck replaces the relief with -0.4, leaving 60 % of the board's reflectance: 0.5
      // becomes 0.3. Its radius is 0 or 1, as the upper bound is excluded.
      cv::circle(texture, at, random.uniform(0, 2), cv::Scalar(-0.4), cv::FILLED);
    }
    scene.layers.push_back({coverage, Gray(board.reflectance), texture});
    // The board's own surface: where no tag covers it.
    cv::Mat& surface = scene.board_coverage.emplace_back(coverage.clone());
    if (c.code_tags) {
      // 12 % of the shorter side, at least 3 px: a 50 px board gets 6 px tags, a 20 px board 3 px
      // ones.
      const double side = std::max(3.0, 0.12 * std::min(board.size.width, board.size.height));
      for (const cv::Point2d& corner : Corners(rect)) {
        // The two steps put the tag's centre at 0.2 + 0.8 * 0.8 = 0.84 of the way from the board's
        // centre to its corner. On an upright 50 px board that is 21 px out along each axis, so a
        // 6 px tag ends 1 px inside the edge.
        const cv::Point2d towards = board.centre + 0.2 * (corner - board.centre);
        const cv::Rect2d tag(towards.x - side / 2 + 0.8 * (corner.x - towards.x),
                             towards.y - side / 2 + 0.8 * (corner.y - towards.y), side, side);
        scene.layers.push_back({Coverage(grid, Corners(tag)), Gray(0.03), {}});
        // Must come before the next push_back, while back() is still the dark tag. The light
        // square lies within that tag and needs no cut of its own.
        surface = surface.mul(1 - scene.layers.back().coverage);
        scene.layers.push_back(
            {Coverage(grid, Corners(cv::Rect2d(tag.x + side / 3, tag.y + side / 3, side / 3, side / 3))),
             Gray(0.9),
             {}});
      }
    }
  }
  scene.light = cv::Mat(grid, CV_32F);
  // A gradient of 0.2 runs from 0.9 at the left edge to just under 1.1 at the right.
  for (int x = 0; x < grid.width; ++x) scene.light.col(x).setTo(1 + c.gradient * (x / double(grid.width) - 0.5));
  for (const CaseLookAlike& look : c.look_alikes) {
    if (look.kind != LookAlike::kShadow) continue;
    const cv::Mat coverage = Coverage(grid, Corners(cv::Rect2d(look.area)));
    // Full shadow leaves 35 % of the light. Shadows multiply, so under the core of a cloud, which
    // leaves 50 %, 17.5 % remains.
    scene.light = scene.light.mul(1 - 0.65 * coverage);
  }
  if (c.cloud_shadow) {
    // A cloud's shadow over the upper left two thirds, with an edge some 20 px wide.
    cv::Mat cloud(grid, CV_32F, cv::Scalar(0));
    cv::ellipse(cloud, cv::Point(grid.width / 3, grid.height / 3), grid * 2 / 5, 20, 0, 360, cv::Scalar(1), cv::FILLED);
    cv::GaussianBlur(cloud, cloud, {0, 0}, 8);
    scene.light = scene.light.mul(1 - 0.5 * cloud);
  }
  return scene;
}

// One band's radiance of the scene as the 761 nm grid sees it.
cv::Mat BandRadiance(const Scene& scene, int band, bool airborne) {
  cv::Mat reflectance(scene.light.size(), CV_32F, cv::Scalar(0));
  for (const Layer& layer : scene.layers) {
    cv::Mat surface(reflectance.size(), CV_32F, cv::Scalar(layer.spectrum[band]));
    if (!layer.texture.empty()) surface = surface.mul(1 + layer.texture);
    // Blends by coverage: a board of 0.5 covering half a pixel of 0.04 grass gives 0.27.
    reflectance = reflectance.mul(1 - layer.coverage) + surface.mul(layer.coverage);
  }
  cv::Mat radiance = kWhiteRadiance[band] * reflectance.mul(scene.light);
  // Added after the light, so shadows do not dim it: concrete at 450 nm in full shadow gives 0.55
  // * 0.22 * 0.35 + 0.06, about 0.102.
  if (airborne) radiance += kPathRadiance[band];
  return radiance;
}

// Moves the content by +shift and fills the uncovered border by reflection. A zero shift returns
// an exact copy without interpolation, with pixels of its own.
cv::Mat Shifted(const cv::Mat& plane, cv::Point2d shift) {
  if (shift == cv::Point2d()) return plane.clone();
  const cv::Matx23d move(1, 0, shift.x, 0, 1, shift.y);
  cv::Mat out;
  cv::warpAffine(plane, out, move, plane.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

}  // namespace

GeneratedCase GeneratePanelCase(const PanelCase& c) {
  cv::RNG random(c.seed);
  const Scene scene = DrawScene(c, random);
  const ProductKind kind = ProductKind::EightBand();
  std::vector<cv::Point2d> shifts(kCameraSlots.size());
  for (std::size_t k = 0; k < shifts.size(); ++k) {
    // The reference slot keeps a zero shift, so its planes stay on the scene's grid.
    if (static_cast<int>(k) != kReferenceSlot) {
      shifts[k] = {random.uniform(-c.misfit_px, c.misfit_px), random.uniform(-c.misfit_px, c.misfit_px)};
    }
  }
  GeneratedCase generated;
  std::vector<cv::Mat> band_radiance;
  for (int band = 0; band < kBands; ++band) band_radiance.push_back(BandRadiance(scene, band, c.airborne));
  for (std::size_t k = 0; k < kCameraSlots.size(); ++k) {
    std::vector<cv::Mat>& planes = generated.group.planes.emplace_back();
    for (const int band : kind.BandsOfSlot(static_cast<int>(k))) {
      cv::Mat plane = Shifted(band_radiance[band], shifts[k]);
      // Shot noise grows with the radiance, read noise does not.
      const double reference = 0.5 * kWhiteRadiance[band];
      // At the reference, half the white radiance, the deviation is c.noise times that reference;
      // at zero radiance about 0.32 of this remains. With noise 0.01 at 450 nm: 0.00275 and
      // 0.00087. The max keeps the square root's argument from going negative.
      cv::Mat variance = c.noise * c.noise * reference * (0.1 * reference + 0.9 * cv::max(plane, 0));
      cv::Mat deviation;
      cv::sqrt(variance, deviation);
      cv::Mat noise(plane.size(), CV_32F);
      random.fill(noise, cv::RNG::NORMAL, 0, 1);
      planes.push_back(plane + noise.mul(deviation));
    }
    generated.group.seen.emplace_back(c.grid, CV_8U, cv::Scalar(255));
    // Cloned because cv::Mat copies share pixels; editing one mask would otherwise change the
    // other.
    generated.group.usable.push_back(generated.group.seen.back().clone());
  }
  const cv::Mat three_px = cv::getStructuringElement(cv::MORPH_RECT, {7, 7});
  for (const cv::Mat& coverage : scene.board_coverage) {
    std::vector<cv::Mat>& inside = generated.inside.emplace_back();
    std::vector<double> in_camera_order;
    for (std::size_t k = 0; k < kCameraSlots.size(); ++k) {
      // The mask takes the same shift as the camera's planes. The threshold sits just below 1 so
      // that rounding in the interpolation does not drop fully covered pixels.
      inside.push_back(Shifted(coverage, shifts[k]) >= 0.999f);
      cv::Mat well_inside;
      // The reference radiance is averaged 3 px in from edges and tags, where misfit and mixed
      // pixels do not reach. A board too small to survive this gives a mean of 0, by which
      // JudgeProposal would divide.
      cv::erode(inside.back(), well_inside, three_px);
      for (const cv::Mat& plane : generated.group.planes[k]) in_camera_order.push_back(cv::mean(plane, well_inside)[0]);
    }
    // JudgeProposal compares radiances by band index, so the camera order has to be undone here.
    generated.radiance.push_back(InBandOrder(in_camera_order, kind));
  }
  return generated;
}

CaseResult JudgeProposal(const PanelCase& c, const GeneratedCase& generated, const PanelProposal& proposal) {
  CaseResult result;
  result.refusal = proposal.refusal;
  result.found = proposal.found();
  // With a different number of levels there is no pairing with boards, so rectangles and radiances
  // are not compared.
  if (proposal.levels.size() != c.expected.size()) {
    result.as_expected = false;
    result.inside = c.expected.empty() || !proposal.found();
    return result;
  }
  result.as_expected = true;
  for (std::size_t level = 0; level < c.expected.size(); ++level) {
    const FoundPanelLevel& found = proposal.levels[level];
    const int board = c.expected[level];
    for (std::size_t k = 0; k < found.rectangles.size(); ++k) {
      const cv::Rect rect = CameraRectangle(found.rectangles[k], static_cast<int>(k), c.grid.width);
      const cv::Mat& inside = generated.inside[board][k];
      // The bounds are tested before the mask is cut, which would throw outside the image. The
      // area test rejects an empty rectangle, whose count of 0 would equal its area; a 10 x 10
      // rectangle needs all 100 pixels on the board.
      const bool within = (rect & cv::Rect(cv::Point(), inside.size())) == rect && rect.area() > 0 &&
                          cv::countNonZero(inside(rect)) == rect.area();
      result.inside = result.inside && within;
    }
    for (std::size_t band = 0; band < found.radiance.size(); ++band) {
      const double truth = generated.radiance[board][band];
      // Keeps the worst relative error over levels and bands: 0.21 found for 0.20 gives 0.05.
      result.radiance_error = std::max(result.radiance_error, std::abs(found.radiance[band] - truth) / truth);
    }
  }
  // The radiance error is reported but does not enter the verdict.
  result.as_expected = result.inside;
  return result;
}

// Only the airborne flag is passed on; the other options keep their defaults, whatever the case
// contains.
PanelFinderOptions CaseOptions(const PanelCase& c) {
  PanelFinderOptions options;
  options.airborne = c.airborne;
  return options;
}

}  // namespace rzcal
