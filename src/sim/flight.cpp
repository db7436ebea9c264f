#include "sim/flight.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <utility>

#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "registration/default_homography.hpp"
#include "session/session_file.hpp"
#include "sim/camera_model.hpp"
#include "sim/flight_plan.hpp"
#include "sim/group_writer.hpp"
#include "sim/nu_matrix_writer.hpp"
#include "sim/random_draw.hpp"
#include "sim/raw_capture_writer.hpp"

namespace rzcal {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kGrayBoardReflectance = 0.5;

// A small rotation, scaling and shift of the camera's pixels about the frame centre.
cv::Matx33d Perturbation(cv::Size size, double angle_deg, double scale, double dx, double dy) {
  const double c = std::cos(angle_deg * std::numbers::pi / 180) * scale,
               s = std::sin(angle_deg * std::numbers::pi / 180) * scale;
  const double x0 = size.width / 2.0, y0 = size.height / 2.0;
  const cv::Matx33d to_centre(1, 0, -x0, 0, 1, -y0, 0, 0, 1), back(1, 0, x0 + dx, 0, 1, y0 + dy, 0, 0, 1);
  return back * cv::Matx33d(c, -s, 0, s, c, 0, 0, 0, 1) * to_centre;
}

// Camera pixel -> 761 nm grid: the default matrix, off by a fixed mounting error of the camera and a
// small jitter of the capture. The reference camera is the grid itself.
cv::Matx33d TrueHomography(std::uint64_t seed, int group, int slot, double mounting_shift_px) {
  const std::optional<cv::Matx33d> start = DefaultHomography(slot);
  if (!start) return cv::Matx33d::eye();
  const cv::Size size = FrameSize(slot);
  const cv::Matx33d mounting =
      Perturbation(size, 0.4 * CentredDraw(seed, 1, slot, 0), 1 + 0.004 * CentredDraw(seed, 1, slot, 1),
                   6 * CentredDraw(seed, 1, slot, 2), 6 * CentredDraw(seed, 1, slot, 3));
  const cv::Matx33d jitter =
      Perturbation(size, 0.1 * CentredDraw(seed, 2, slot, group), 1 + 0.001 * CentredDraw(seed, 3, slot, group),
                   1.5 * CentredDraw(seed, 4, slot, group), 1.5 * CentredDraw(seed, 5, slot, group));
  cv::Matx33d homography = *start * mounting * jitter;
  if (mounting_shift_px > 0) {
    const double direction = std::numbers::pi * CentredDraw(seed, 1, slot, 4);
    homography = cv::Matx33d(1, 0, mounting_shift_px * std::cos(direction), 0, 1,
                             mounting_shift_px * std::sin(direction), 0, 0, 1) *
                 homography;
  }
  return homography * (1.0 / homography(2, 2));
}

// Per camera slot, the stuck sites as (column, row).
Json HotPixelsJson(const FlightOptions& options) {
  Json slots = Json::array();
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    Json sites = Json::array();
    for (const cv::Point& site : HotPixelSites(FrameSize(slot), options.seed, slot)) sites.push_back({site.x, site.y});
    slots.push_back(std::move(sites));
  }
  return slots;
}

// The reference panels: a bright and a dark one, nearly grey.
constexpr Spectrum kBrightPanel = {0.52, 0.54, 0.55, 0.56, 0.56, 0.56, 0.56, 0.57};
constexpr Spectrum kDarkPanel = {0.11, 0.11, 0.12, 0.12, 0.12, 0.12, 0.12, 0.125};

// Red tiles: dark in the blue, as bright as the bright panel in the near infrared.
constexpr Spectrum kTileRoof = {0.12, 0.15, 0.35, 0.45, 0.5, 0.5, 0.52, 0.55};

// What lies on the 761 nm grid of a panel capture: the panels, large in a ground capture, small seen from
// the air, and what the scene options add around them.
struct PanelLayout {
  std::array<cv::Rect2d, 2> boards;
  cv::Rect2d roof;  // right of the darker board
  CloudShadow shadow;
};
PanelLayout PanelLayoutOnGrid(bool ground, const PanelSceneOptions& scene) {
  PanelLayout layout;
  if (ground) {
    layout.boards = {cv::Rect2d(140, 230, 140, 340), cv::Rect2d(320, 230, 140, 340)};
    // Its edge crosses the lower part of the image, 20 pixels and more below the panels.
    layout.shadow = {{300, 650}, {0.3, 1}, 30, 0.5};
  } else {
    layout.boards = {cv::Rect2d(266, 370, 30, 30), cv::Rect2d(310, 370, 30, 30)};
    layout.shadow = {{300, 460}, {0.3, 1}, 30, 0.5};
  }
  if (scene.near_edge) {
    const double shift = layout.boards[0].x - 10;
    for (cv::Rect2d& board : layout.boards) board.x -= shift;
  }
  const cv::Rect2d& dark = layout.boards[1];
  layout.roof = ground ? cv::Rect2d(dark.x + dark.width + 6, dark.y + 30, 100, 200)
                       : cv::Rect2d(dark.x + dark.width + 8, dark.y - 5, 40, 40);
  return layout;
}

// A panel rectangle as a marking stores it, in composite coordinates of camera slot `slot` (each image
// 600 columns wide, registered onto the 761 nm grid): release column, release row, press column, press
// row, a few pixels inside the panel's edges.
PanelRectangle MarkedRectangle(const cv::Rect2d& area, int slot) {
  constexpr int kMargin = 4;
  const int left = static_cast<int>(std::ceil(area.x)) + kMargin, top = static_cast<int>(std::ceil(area.y)) + kMargin;
  const int right = static_cast<int>(std::floor(area.x + area.width)) - kMargin;
  const int bottom = static_cast<int>(std::floor(area.y + area.height)) - kMargin;
  return CompositeRectangle(cv::Rect(left, top, right - left, bottom - top), slot, 600);
}

cv::Matx33d MatrixOfJson(const Json& rows) {
  cv::Matx33d matrix;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) matrix(row, col) = rows.at(row).at(col).get<double>();
  }
  return matrix;
}

ReflectanceRow ReflectanceRowOf(const Spectrum& reflectance) {
  ReflectanceRow row;
  for (const double value : reflectance) row.push_back({value, false});
  return row;
}

// The 761 nm plane on the 761 nm grid before the group's light, with and without the fluorescence: what the
// truth of a group's fluorescence is computed from.
struct GridFluorescence {
  cv::Mat with, without;
};

// The radiance planes the camera sees (its bands on its own pixel grid), through its lens. The reference
// camera without a lens distortion sees the 761 nm grid itself: `grid` then gets its plane and the same
// plane without fluorescence, from the same rendering.
std::vector<cv::Mat> RenderCamera(int slot, const RawCaptureDescription& description, const cv::Matx33d& camera_to_grid,
                                  const GroupPlan& plan, const GroupConditions& c, const Scene& scene,
                                  const FlightOptions& options, GridFluorescence& grid) {
  const cv::Size size = FrameSize(slot);
  const std::vector<int> bands = RenderedBands(slot);
  std::vector<cv::Mat> radiance;
  if (plan.uniform) {
    for (const int band : bands) {
      radiance.emplace_back(size, CV_64F,
                            cv::Scalar(kGrayBoardReflectance * c.level_irradiance[band] / std::numbers::pi));
    }
    return radiance;
  }
  const cv::Matx33d camera_to_world = GroundFromGrid(plan.pose, options) * camera_to_grid;
  if (!options.distortion) {
    const bool on_grid = slot == kReferenceSlot && camera_to_grid == cv::Matx33d::eye() &&
                         size == cv::Size(kNuMatrixCols, kNuMatrixRows) && bands == std::vector<int>{5};
    radiance = scene.Render(size, camera_to_world, bands, plan.panels, plan.shadow, on_grid ? &grid.without : nullptr);
    if (on_grid) grid.with = radiance.front().clone();
  } else if (kCameraSlots[slot].type == CameraType::kNarrowband) {
    const cv::Mat positions = UndistortedPositions(size, LensOf(NarrowbandRecordOf(description)));
    radiance = scene.RenderAt(positions, camera_to_world, bands, plan.panels, plan.shadow);
  } else {
    // The lens model lives on the half-resolution phase planes; each phase sample sits at its own
    // offset in the full mosaic.
    const cv::Mat phase = UndistortedPositions(size / 2, LensOf(BayerRecordOf(description)));
    cv::Mat positions(size, CV_64FC2);
    for (int row = 0; row < size.height; ++row) {
      for (int col = 0; col < size.width; ++col) {
        const cv::Vec2d p = phase.at<cv::Vec2d>(row / 2, col / 2);
        positions.at<cv::Vec2d>(row, col) = {2 * p[0] + col % 2, 2 * p[1] + row % 2};
      }
    }
    radiance = scene.RenderAt(positions, camera_to_world, bands, plan.panels, plan.shadow);
  }
  for (cv::Mat& plane : radiance) plane *= c.light;
  return radiance;
}

// The fluorescence put into the 761 nm band, on the 761 nm grid that products are registered to.
Json FluorescenceStatistics(const GroupPlan& plan, const GroupConditions& c, const Scene& scene,
                            const FlightOptions& options, GridFluorescence grid) {
  if (plan.uniform || options.metadata_only) return nullptr;
  if (grid.with.empty()) {  // the reference camera saw the grid through its lens
    grid.with = scene.Render(cv::Size(kNuMatrixCols, kNuMatrixRows), GroundFromGrid(plan.pose, options), {5},
                             plan.panels, plan.shadow, &grid.without)[0];
  }
  const cv::Mat fluorescence = c.light * (grid.with - grid.without);
  double largest = 0;
  cv::minMaxLoc(fluorescence, nullptr, &largest);
  return {{"mean", cv::mean(fluorescence)[0]}, {"max", largest}};
}

Json WriteGroup(const std::filesystem::path& folder, const GroupPlan& plan, const Scene& scene, const cv::Mat& nu,
                CameraConversions& conversions, const FlightOptions& options) {
  const GroupConditions c = ConditionsOf(plan, scene.options().irradiance_over_pi, options);
  Json cameras = Json::array();
  GridFluorescence grid;
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    const RawCaptureDescription description = DescribeCamera(slot, plan, c, options);
    const cv::Matx33d camera_to_grid =
        plan.uniform ? cv::Matx33d::eye() : TrueHomography(options.seed, plan.number, slot, options.mounting_shift_px);
    const WrittenImage written =
        options.metadata_only
            ? WriteMetadataOnly(folder, slot, plan, description)
            : WriteCameraImage(folder, slot, plan, description,
                               RenderCamera(slot, description, camera_to_grid, plan, c, scene, options, grid), nu,
                               conversions, options);
    cameras.push_back({{"slot", slot},
                       {"file", written.file},
                       {"camera_to_grid", MatrixJson(camera_to_grid)},
                       {"q", written.q},
                       {"exposure_time_s", description.camera.exposure_time_s},
                       {"gain", description.camera.gain},
                       {"bands", RenderedBands(slot)},
                       {"saturated_fraction", written.saturated_fraction}});
  }
  return {{"capture", plan.capture_field},
          {"uniform_gray_board", plan.uniform},
          {"sif_761", FluorescenceStatistics(plan, c, scene, options, std::move(grid))},
          {"date_time", ExifTime(plan.time)},
          {"line", plan.pose.line},
          {"heading_deg", plan.pose.heading_deg},
          {"east_m", plan.pose.east_m},
          {"north_m", plan.pose.north_m},
          {"latitude_deg", c.latitude_deg},
          {"longitude_deg", c.longitude_deg},
          {"sky", plan.overcast ? "overcast" : "clear"},
          {"level_irradiance", c.level_irradiance},
          {"dls", DlsJson(plan, c)},
          {"cameras", std::move(cameras)}};
}

// The flight lines a heading segmentation should find, as indices into the listing (gray-board capture
// first): each planned line, less its first capture when a turn leads into it (that capture still shows
// the turn's last heading step).
Json ExpectedFlightLines(const std::vector<GroupPlan>& plans) {
  Json lines = Json::array();
  Json current = Json::array();
  int line = -1;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const int this_line = plans[i].uniform ? -1 : plans[i].pose.line;
    if (this_line != line) {
      if (current.size() > 3) lines.push_back(current);
      current = Json::array();
      line = this_line;
      if (line >= 0 && i > 0) continue;  // the first capture after a heading change
    }
    if (line >= 0) current.push_back(i);
  }
  if (current.size() > 3) lines.push_back(current);
  return lines;
}

void WriteFlightInto(const std::filesystem::path& partial, const FlightOptions& options,
                     const std::function<void(int, int)>& progress) {
  SceneOptions scene_options = options.scene;
  scene_options.seed = options.seed;
  const Scene scene(scene_options);
  const cv::Mat nu = NuMatrix(options.seed);
  WriteNuMatrixFile(partial / "raw" / "RZ300_NU.bin", nu);

  std::vector<GroupPlan> plans;
  if (options.greyboard) {
    // Taken on the ground before take-off, the aircraft parked facing west.
    plans.push_back({"0001_(greyboard)", 1, true, {270, 0, 0, -1}, kFirstCaptureTime - 600});
  }
  const std::vector<CapturePose> track = PlanTrack(options.groups, options.captures_per_line, options.step_m);
  for (int group = 0; group < options.groups; ++group) {
    char field[16];
    std::snprintf(field, sizeof field, "%04d", group + 1);
    GroupPlan plan{field, group + 1, false, track[group], kFirstCaptureTime + 2 * group};
    plan.overcast = options.clouds && plan.pose.line == 1;
    if (options.bad_gains && (group == 2 || group == 5)) plan.dls_gain = group == 2 ? 0 : 2;
    plans.push_back(plan);
  }

  CameraConversions conversions;
  Json groups = Json::array();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    groups.push_back(WriteGroup(partial / "raw", plans[i], scene, nu, conversions, options));
    if (progress) progress(static_cast<int>(i) + 1, static_cast<int>(plans.size()));
  }

  // Panel capture groups, and what an operator marking them would store.
  const ProductKind kind = ProductKind::OfBandCount(options.bands).value_or(ProductKind::ThreeBand());
  const int channel_num = kind.channel_num();
  SessionFile session;
  session.input_folder = partial / "raw";
  session.bands = options.bands;
  Json truth_panels = Json::object();
  for (const bool ground : {true, false}) {
    if (!(ground ? options.ground_panels : options.airborne_panels)) continue;
    const std::string set = ground ? "ground" : "airborne";
    std::filesystem::create_directories(partial / "panels" / set);
    // Off the survey track; the ground set before take-off held level, the airborne set after the survey.
    const int number = ground ? 9001 : 9101;
    GroupPlan plan{std::to_string(number),
                   number,
                   false,
                   {0, -420, ground ? -200.0 : -120.0, 0},
                   ground ? kFirstCaptureTime - 300 : kFirstCaptureTime + 2 * options.groups + 20};
    plan.level_attitude = ground;
    if (ground && options.bad_gains) plan.dls_gain = 2;
    const cv::Matx33d grid_to_ground = GroundFromGrid(plan.pose, options);  // heading 0: a shift
    const cv::Point2d to_ground(grid_to_ground(0, 2), grid_to_ground(1, 2));
    const PanelLayout layout = PanelLayoutOnGrid(ground, options.panel_scene);
    const std::array<cv::Rect2d, 2>& areas = layout.boards;
    const std::array<const Spectrum*, 2> reflectances = {&kBrightPanel, &kDarkPanel};
    const int boards = options.panel_scene.boards;
    for (int level = 0; level < boards; ++level)
      plan.panels.push_back({areas[level] + to_ground, *reflectances[level]});
    if (options.panel_scene.bright_roof) plan.panels.push_back({layout.roof + to_ground, kTileRoof});
    if (options.panel_scene.cloud_shadow) {
      plan.shadow = layout.shadow;
      plan.shadow->edge_point += to_ground;
    }
    const Json written = WriteGroup(partial / "panels" / set, plan, scene, nu, conversions, options);

    PanelSet& marked = ground ? session.ground : session.airborne;
    // The true homographies, as a perfect marking would have found them; none for the 761 nm grid itself.
    std::vector<std::optional<cv::Matx33d>> homographies(channel_num);
    for (int slot = 0; slot < channel_num; ++slot) {
      marked.images.push_back(partial / "panels" / set / written["cameras"][slot]["file"].get<std::string>());
      if (slot != kReferenceSlot) homographies[slot] = MatrixOfJson(written["cameras"][slot]["camera_to_grid"]);
    }
    std::vector<std::vector<PanelRectangle>> levels;
    Json truth_levels = Json::array();
    for (int level = 0; level < boards; ++level) {
      std::vector<PanelRectangle>& slots = levels.emplace_back();
      for (int slot = 0; slot < channel_num; ++slot) {
        slots.push_back(level < options.levels ? MarkedRectangle(areas[level], slot) : PanelRectangle{0, 0, 0, 0});
      }
      Json radiance = Json::array();
      for (int band = 0; band < kSceneBands; ++band) {
        radiance.push_back((*reflectances[level])[band] * written["level_irradiance"][band].get<double>() /
                           std::numbers::pi);
      }
      truth_levels.push_back({{"reflectance", *reflectances[level]},
                              {"grid_area", {areas[level].x, areas[level].y, areas[level].width, areas[level].height}},
                              {"true_radiance", radiance}});
    }
    if (boards > 0) {
      marked.gray_area = {levels};  // one panel group
      marked.homographies = PanelHomographies{homographies};
      session.gray_number[ground ? 0 : 1] = options.levels;
    }
    truth_panels[set] = {{"group", written}, {"levels", truth_levels}};
  }
  session.f_all = ReflectanceTable{{ReflectanceRowOf(kBrightPanel), ReflectanceRowOf(kDarkPanel)}};
  SaveSessionFile(session, partial / "session.json");

  Json irradiance = Json::array();
  for (const double e : scene_options.irradiance_over_pi) irradiance.push_back(e * std::numbers::pi);
  const Json truth = {{"seed", options.seed},
                      {"bands", options.bands},
                      {"band_wavelengths_nm", kBandWavelengths_nm},
                      {"level_irradiance", irradiance},
                      {"fluorescence_761_full_cover", scene_options.fluorescence_761},
                      {"gray_board_reflectance", kGrayBoardReflectance},
                      {"dls_counts_per_irradiance", kDlsCountsPerIrradiance},
                      {"noise", options.noise},
                      {"distortion", options.distortion},
                      {"flight_lines", ExpectedFlightLines(plans)},
                      {"groups", std::move(groups)},
                      {"panels", std::move(truth_panels)}};
  // The sites only when asked for, so flights without defects keep their bytes.
  Json written = truth;
  if (options.hot_pixels) written["hot_pixels"] = HotPixelsJson(options);
  WriteJson(partial / "truth.json", written);
}

}  // namespace

cv::Matx33d GroundFromGrid(const CapturePose& pose, const FlightOptions& options) {
  const double c = std::cos(pose.heading_deg * std::numbers::pi / 180),
               s = std::sin(pose.heading_deg * std::numbers::pi / 180);
  const double x = 2000 + pose.east_m * options.pixels_per_m, y = 5000 - pose.north_m * options.pixels_per_m;
  const cv::Matx33d centre(1, 0, -300, 0, 1, -400, 0, 0, 1);
  return cv::Matx33d(c, -s, x, s, c, y, 0, 0, 1) * centre;
}

void WriteSyntheticFlight(const std::filesystem::path& folder, const FlightOptions& options,
                          const std::function<void(int, int)>& progress) {
  if (options.groups < 0 || (options.groups == 0 && !options.ground_panels && !options.airborne_panels)) {
    throw std::invalid_argument("a flight needs at least one capture group or panel group");
  }
  if (!ProductKind::OfBandCount(options.bands)) throw std::invalid_argument("a flight is for 3 or 8 bands");
  if (options.levels != 1 && options.levels != 2) throw std::invalid_argument("panels have 1 or 2 levels");
  if (options.panel_scene.boards < 0 || options.panel_scene.boards > 2) {
    throw std::invalid_argument("0, 1 or 2 panels are laid");
  }
  if (options.panel_scene.boards > 0 && options.levels > options.panel_scene.boards) {
    throw std::invalid_argument("more panel levels marked than panels laid");
  }
  WriteFolderWhole(folder, [&](const std::filesystem::path& partial) {
    std::filesystem::create_directories(partial / "raw");
    WriteFlightInto(partial, options, progress);
  });
}

}  // namespace rzcal
