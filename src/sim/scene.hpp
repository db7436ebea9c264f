#pragma once

// A procedural ground scene for synthetic flights: fields with crop rows, bare soil, roads, trees,
// buildings and water, with per-band reflectance (vegetation's red edge, flat soil). It is a function of
// continuous world position, so every camera samples the same ground exactly, whatever its homography.
// World units are pixels of the 761 nm reference grid.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

namespace rzcal {

inline constexpr int kSceneBands = 8;  // the 8-band product's order: 450, 555, ..., 840 nm
using Spectrum = std::array<double, kSceneBands>;

struct SceneOptions {
  std::uint64_t seed = 1;
  // Level irradiance per band divided by pi, in the products' full-scale radiance units: radiance is
  // reflectance times this. The 761 nm band sits in the oxygen absorption line, well below its shoulders.
  Spectrum irradiance_over_pi = {0.62, 0.66, 0.60, 0.56, 0.54, 0.22, 0.52, 0.48};
  // Sun-induced fluorescence of full vegetation cover, added at 761 nm, full-scale radiance units.
  double fluorescence_761 = 0.004;
  // The whole ground one grass field: fine random texture of grass cover alone, so its contrast is low in
  // the visible bands and inverted between them and the near infrared (denser grass is darker in green,
  // brighter at 761 nm), with nothing alike in every band for features to match on.
  bool grass_field = false;
};

// A flat reference panel lying on the ground: uniform reflectance, no vegetation.
struct PanelPatch {
  cv::Rect2d area;  // world position
  Spectrum reflectance;
};

// A cloud's shadow on the ground: beyond a straight edge the ground gets only `light` of the sunlight, and
// across the edge the light falls smoothly over `edge_width`.
struct CloudShadow {
  cv::Point2d edge_point;  // world position on the middle of the edge
  cv::Vec2d into_shadow;   // direction from the edge into the shadow (any length)
  double edge_width = 30;  // world pixels
  double light = 0.5;      // share of the light in full shadow
  // Share of the light at a world position.
  double LightAt(const cv::Point2d& point) const;
};

class Scene {
 public:
  explicit Scene(const SceneOptions& options);

  // Radiance of `bands` (indices into the 8-band order) seen by a camera of `size` whose pixel
  // (column, row) lies at world position camera_to_world * (column, row, 1), with `panels` laid over the
  // ground and `shadow` darkening part of it. CV_64F planes.
  // With `without_fluorescence_761`, also the 761 nm plane that the same scene without fluorescence
  // renders, from the same lookups: the truth of a capture's fluorescence costs no second rendering.
  std::vector<cv::Mat> Render(cv::Size size, const cv::Matx33d& camera_to_world, const std::vector<int>& bands,
                              const std::vector<PanelPatch>& panels = {},
                              const std::optional<CloudShadow>& shadow = std::nullopt,
                              cv::Mat* without_fluorescence_761 = nullptr) const;
  // The same at given camera positions (CV_64FC2, x and y per pixel), as a distorting lens sees them.
  std::vector<cv::Mat> RenderAt(const cv::Mat& camera_points, const cv::Matx33d& camera_to_world,
                                const std::vector<int>& bands, const std::vector<PanelPatch>& panels = {},
                                const std::optional<CloudShadow>& shadow = std::nullopt) const;

  // Reflectance and vegetation cover at one world position; the building block of Render.
  struct Ground {
    Spectrum reflectance;
    double vegetation_cover;  // 0..1, scales the fluorescence
  };
  Ground At(double x, double y) const;

  // The random draws of the last point looked up, for the next one: neighbouring pixels mostly fall in the
  // same noise cells, parcel and object cell, whose draws then need not be made again. Each value is the
  // one a fresh draw gives, so the scene does not depend on the order points are looked up in.
  struct NoiseCell {
    std::int64_t i = 0, j = 0;
    bool known = false;
    std::array<double, 4> corners{};  // (i, j), (i + 1, j), (i, j + 1), (i + 1, j + 1)
  };
  struct ParcelDraws {
    std::int64_t column = 0, row = 0;
    bool known = false;
    double kind = 0;
    double cos_angle = 0, sin_angle = 0, spacing = 0, growth = 0;  // crop rows
    double building_left = 0, building_top = 0;
    bool glass_roof = false;
  };
  struct ObjectDraws {
    std::int64_t ix = 0, iy = 0;
    bool known = false;
    bool present = false;
    double cx = 0, cy = 0, radius = 0, factor = 0;
  };
  struct Lookups {
    std::array<NoiseCell, 20> noise;  // by salt
    ParcelDraws parcel;
    ObjectDraws object;
  };
  Ground At(double x, double y, Lookups& lookups) const;

  const SceneOptions& options() const { return options_; }

 private:
  template <typename PointAt>
  std::vector<cv::Mat> RenderWith(cv::Size size, const cv::Matx33d& camera_to_world, const std::vector<int>& bands,
                                  const std::vector<PanelPatch>& panels, const std::optional<CloudShadow>& shadow,
                                  PointAt point_at, cv::Mat* without_fluorescence_761) const;

  SceneOptions options_;
};

}  // namespace rzcal
