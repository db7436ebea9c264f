#include "sim/scene.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "sim/random_draw.hpp"

namespace rzcal {
namespace {

// std::floor, inline: without SSE4.1 in the baseline the library call is a good part of a lookup, and the
// scene calls it a dozen times per point. Exact for every value the scene meets (|v| < 2^63); the sign of
// a zero is lost, which no use below can see.
double Floor(double v) {
  const double truncated = static_cast<double>(static_cast<std::int64_t>(v));
  return truncated > v ? truncated - 1 : truncated;
}

double Hash(std::uint64_t seed, std::int64_t i, std::int64_t j, std::uint64_t salt) {
  return UniformDraw(seed, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j), salt);
}

// Smooth value noise in [0, 1) with lattice spacing 1. `cell` keeps the corner values of the last lattice
// cell looked up (one per salt): neighbouring pixels mostly fall in the same cell, or in the next one along
// the row, which shares two corners with it. Inline: a lookup makes a handful of these per point.
[[gnu::always_inline]] inline double Noise(std::uint64_t seed, double x, double y, std::uint64_t salt,
                                           Scene::NoiseCell& cell) {
  const double fx = Floor(x), fy = Floor(y);
  const auto i = static_cast<std::int64_t>(fx), j = static_cast<std::int64_t>(fy);
  if (!cell.known || cell.i != i || cell.j != j) {
    std::array<double, 4>& c = cell.corners;
    if (cell.known && cell.j == j && cell.i + 1 == i) {
      c = {c[1], Hash(seed, i + 1, j, salt), c[3], Hash(seed, i + 1, j + 1, salt)};
    } else if (cell.known && cell.j == j && cell.i == i + 1) {
      c = {Hash(seed, i, j, salt), c[0], Hash(seed, i, j + 1, salt), c[2]};
    } else {
      c = {Hash(seed, i, j, salt), Hash(seed, i + 1, j, salt), Hash(seed, i, j + 1, salt),
           Hash(seed, i + 1, j + 1, salt)};
    }
    cell.i = i;
    cell.j = j;
    cell.known = true;
  }
  const double u = x - fx, v = y - fy;
  const double su = u * u * (3 - 2 * u), sv = v * v * (3 - 2 * v);
  const double top = cell.corners[0] * (1 - su) + cell.corners[1] * su;
  const double bottom = cell.corners[2] * (1 - su) + cell.corners[3] * su;
  return top * (1 - sv) + bottom * sv;
}

// Band order 450, 555, 660, 720, 750, 761, 778, 840 nm.
constexpr Spectrum kVegetation = {0.04, 0.10, 0.05, 0.30, 0.45, 0.46, 0.47, 0.50};
constexpr Spectrum kSoil = {0.10, 0.15, 0.20, 0.23, 0.25, 0.255, 0.26, 0.28};
constexpr Spectrum kAsphalt = {0.07, 0.08, 0.09, 0.10, 0.10, 0.10, 0.10, 0.11};
constexpr Spectrum kWater = {0.07, 0.06, 0.03, 0.02, 0.015, 0.015, 0.014, 0.01};
constexpr Spectrum kRoof = {0.35, 0.38, 0.42, 0.45, 0.47, 0.47, 0.48, 0.50};
// Glass roofs reflect the sun into the cameras: bright enough to saturate the near-infrared cameras.
constexpr Spectrum kGlass = {0.45, 0.5, 0.5, 1.1, 1.7, 1.7, 1.7, 1.7};

Spectrum Mix(const Spectrum& a, const Spectrum& b, double weight_of_a) {
  Spectrum mixed;
  for (int band = 0; band < kSceneBands; ++band) mixed[band] = weight_of_a * a[band] + (1 - weight_of_a) * b[band];
  return mixed;
}

constexpr double kParcelWidth = 170, kParcelHeight = 130;  // world pixels
constexpr double kRoadHalfWidth = 3;
constexpr double kObjectSpacing = 11;  // world pixels between the cells of small objects

}  // namespace

double CloudShadow::LightAt(const cv::Point2d& point) const {
  const double length = std::hypot(into_shadow[0], into_shadow[1]);
  const double depth = ((point.x - edge_point.x) * into_shadow[0] + (point.y - edge_point.y) * into_shadow[1]) / length;
  const double t = std::clamp(depth / edge_width + 0.5, 0.0, 1.0);
  return 1 - (1 - light) * t * t * (3 - 2 * t);
}

Scene::Scene(const SceneOptions& options) : options_(options) {}

Scene::Ground Scene::At(double x, double y) const {
  Lookups fresh;
  return At(x, y, fresh);
}

Scene::Ground Scene::At(double x, double y, Lookups& lookups) const {
  const std::uint64_t seed = options_.seed;
  const auto noise = [&](double nx, double ny, std::uint64_t salt) __attribute__((always_inline)) {
    return Noise(seed, nx, ny, salt, lookups.noise[salt]);
  };
  // Divisions are the slowest steps of a lookup. Those that most points need are made here, where none
  // waits for another; each is the same division as where it is used, so the values do not change.
  const double y_230 = y / 230, x_230 = x / 230;
  const double x_3 = x / 3.1, y_3 = y / 3.1, x_8 = x / 8.3, y_8 = y / 8.3;
  const double x_objects = x / kObjectSpacing, y_objects = y / kObjectSpacing;
  if (options_.grass_field) {
    // Blades finer than a pixel, which every camera samples differently, over faint tufts a few pixels wide.
    const double cover = 0.55 + 0.35 * noise(x / 0.6, y / 0.6, 18) + 0.08 * noise(x_3, y_3, 19);
    return {Mix(kVegetation, kSoil, cover), cover};
  }
  // Parcels with slightly wavy borders.
  const double px = (x + 25 * noise(y_230, 0.5, 1)) / kParcelWidth;
  const double py = (y + 25 * noise(x_230, 0.5, 2)) / kParcelHeight;
  const auto column = static_cast<std::int64_t>(Floor(px)), row = static_cast<std::int64_t>(Floor(py));
  const double inside_x = (px - column) * kParcelWidth, inside_y = (py - row) * kParcelHeight;

  Spectrum reflectance;
  double cover = 0;
  const bool road =
      (column % 3 == 0 && inside_x < 2 * kRoadHalfWidth) || (row % 2 == 0 && inside_y < 2 * kRoadHalfWidth);
  if (road) {
    reflectance = kAsphalt;
  } else {
    ParcelDraws& parcel = lookups.parcel;
    if (!parcel.known || parcel.column != column || parcel.row != row) {
      const double angle = Hash(seed, column, row, 4) * std::numbers::pi;
      parcel = {column,
                row,
                true,
                Hash(seed, column, row, 3),
                std::cos(angle),
                std::sin(angle),
                6 + 6 * Hash(seed, column, row, 5),
                0.35 + 0.6 * Hash(seed, column, row, 6),
                30 + 40 * Hash(seed, column, row, 13),
                25 + 30 * Hash(seed, column, row, 14),
                Hash(seed, column, row, 15) < 0.3};
    }
    const double kind = parcel.kind;
    if (kind < 0.45) {  // crop rows at the parcel's own angle and spacing
      const double phase = (x * parcel.cos_angle + y * parcel.sin_angle) / parcel.spacing;
      cover =
          parcel.growth * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * phase)) * (0.8 + 0.4 * noise(x / 23, y / 23, 7));
    } else if (kind < 0.62) {  // bare soil with moisture patches
      cover = 0.08 * noise(x / 11, y / 11, 8);
    } else if (kind < 0.74) {  // orchard: tree crowns on a jittered lattice
      const double spacing = 15;
      const double gx = Floor(x / spacing), gy = Floor(y / spacing);
      const double cx = (gx + 0.3 + 0.4 * Hash(seed, gx, gy, 9)) * spacing;
      const double cy = (gy + 0.3 + 0.4 * Hash(seed, gx, gy, 10)) * spacing;
      // hypot is never below either side's length: outside the box around a crown no point is in it.
      const double dx = x - cx, dy = y - cy;
      const double distance = std::abs(dx) < 5 && std::abs(dy) < 5 ? std::hypot(dx, dy) : 5;
      cover = distance < 5 ? 0.95 - 0.1 * distance / 5 : 0.15 * noise(x / 7, y / 7, 11);
    } else if (kind < 0.86) {  // grassland
      cover = 0.55 + 0.35 * noise(x / 17, y / 17, 12);
    } else if (kind < 0.94) {  // a building on soil
      const double left = parcel.building_left, top = parcel.building_top;
      if (inside_x > left && inside_x < left + 70 && inside_y > top && inside_y < top + 50) {
        const bool ridge = std::abs(inside_y - (top + 25)) < 1.5;
        reflectance = parcel.glass_roof ? kGlass : Mix(kRoof, kAsphalt, ridge ? 0.4 : 1.0);
        return {reflectance, 0};
      }
      cover = 0.2 * noise(x / 9, y / 9, 16);
    } else {  // water
      reflectance = kWater;
      const double ripple = noise(x / 13, y / 13, 17);
      for (double& r : reflectance) r *= 0.9 + 0.2 * ripple;
      return {reflectance, 0};
    }
    cover = std::clamp(cover, 0.0, 1.0);
    reflectance = Mix(kVegetation, kSoil, cover);
  }
  // Fine texture at two scales, and scattered small objects and their shadows (stones, bales, puddles),
  // dark or bright alike in every band: vegetation itself is darker than soil in the visible and brighter
  // in the near infrared, so only band-independent structure lets features match across cameras.
  double texture = 0.72 + 0.4 * noise(x_3, y_3, 18) + 0.16 * noise(x_8, y_8, 19);
  const double ox = Floor(x_objects), oy = Floor(y_objects);
  const auto ix = static_cast<std::int64_t>(ox), iy = static_cast<std::int64_t>(oy);
  ObjectDraws& object = lookups.object;
  if (!object.known || object.ix != ix || object.iy != iy) {
    object = {ix,
              iy,
              true,
              Hash(seed, ix, iy, 20) < 0.4,
              (ox + 0.25 + 0.5 * Hash(seed, ix, iy, 21)) * kObjectSpacing,
              (oy + 0.25 + 0.5 * Hash(seed, ix, iy, 22)) * kObjectSpacing,
              1.5 + 2 * Hash(seed, ix, iy, 23),
              Hash(seed, ix, iy, 24) < 0.5 ? 0.3 : 1.8};
  }
  const double dx = x - object.cx, dy = y - object.cy, reach = object.radius + 1;
  if (object.present && std::abs(dx) < reach && std::abs(dy) < reach) {
    const double distance = std::hypot(dx, dy);
    if (distance < reach) {
      const double weight = std::clamp(reach - distance, 0.0, 1.0);  // a one-pixel soft edge
      texture *= 1 + weight * (object.factor - 1);
    }
  }
  for (double& r : reflectance) r *= texture;
  return {reflectance, cover};
}

template <typename PointAt>
std::vector<cv::Mat> Scene::RenderWith(cv::Size size, const cv::Matx33d& camera_to_world, const std::vector<int>& bands,
                                       const std::vector<PanelPatch>& panels, const std::optional<CloudShadow>& shadow,
                                       PointAt point_at, cv::Mat* without_fluorescence_761) const {
  std::vector<cv::Mat> planes;
  for (std::size_t i = 0; i < bands.size(); ++i) planes.emplace_back(size, CV_64F);
  constexpr int kBand761 = 5;
  if (without_fluorescence_761) without_fluorescence_761->create(size, CV_64F);
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
    Lookups lookups;
    for (int row = rows.start; row < rows.end; ++row) {
      for (int col = 0; col < size.width; ++col) {
        const cv::Point2d camera = point_at(row, col);
        const cv::Vec3d world = camera_to_world * cv::Vec3d(camera.x, camera.y, 1);
        const cv::Point2d point(world[0] / world[2], world[1] / world[2]);
        Ground ground;
        const auto panel = std::find_if(panels.begin(), panels.end(),
                                        [&](const PanelPatch& patch) { return patch.area.contains(point); });
        if (panel != panels.end()) {
          ground = {panel->reflectance, 0};
        } else {
          ground = At(point.x, point.y, lookups);
        }
        const double light = shadow ? shadow->LightAt(point) : 1.0;
        for (std::size_t i = 0; i < bands.size(); ++i) {
          const int band = bands[i];
          double radiance = ground.reflectance[band] * options_.irradiance_over_pi[band];
          if (band == kBand761) radiance += ground.vegetation_cover * options_.fluorescence_761;
          planes[i].ptr<double>(row)[col] = light * radiance;
        }
        if (without_fluorescence_761) {
          // As a scene whose fluorescence is 0 computes it, to the last bit.
          constexpr double kNoFluorescence = 0;
          double radiance = ground.reflectance[kBand761] * options_.irradiance_over_pi[kBand761];
          radiance += ground.vegetation_cover * kNoFluorescence;
          without_fluorescence_761->ptr<double>(row)[col] = light * radiance;
        }
      }
    }
  });
  return planes;
}

std::vector<cv::Mat> Scene::Render(cv::Size size, const cv::Matx33d& camera_to_world, const std::vector<int>& bands,
                                   const std::vector<PanelPatch>& panels, const std::optional<CloudShadow>& shadow,
                                   cv::Mat* without_fluorescence_761) const {
  return RenderWith(
      size, camera_to_world, bands, panels, shadow, [](int row, int col) { return cv::Point2d(col, row); },
      without_fluorescence_761);
}

std::vector<cv::Mat> Scene::RenderAt(const cv::Mat& camera_points, const cv::Matx33d& camera_to_world,
                                     const std::vector<int>& bands, const std::vector<PanelPatch>& panels,
                                     const std::optional<CloudShadow>& shadow) const {
  if (camera_points.type() != CV_64FC2) throw std::invalid_argument("camera points must be CV_64FC2");
  return RenderWith(
      camera_points.size(), camera_to_world, bands, panels, shadow,
      [&](int row, int col) { return cv::Point2d(camera_points.at<cv::Vec2d>(row, col)); }, nullptr);
}

}  // namespace rzcal
