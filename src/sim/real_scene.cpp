/*
 * Makes one simulated capture group from the five band images of a real capture. Each source band
 * needed is scaled to relative brightness, warped through a common grid into a camera's frame, and
 * multiplied by the group's irradiance to give radiance planes. The functions of group_writer then
 * turn these into raw images and metadata. GridFromSource fixes the placement for all cameras and
 * rejects a source frame too small to cover them. WriteRealScene checks the input files first and
 * then runs everything inside WriteFolderWhole, with truth.json recording how each image was made.
 */
#include "sim/real_scene.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "radiometry/correction.hpp"
#include "registration/default_homography.hpp"
#include "sim/group_writer.hpp"
#include "sim/nu_matrix_writer.hpp"

namespace rzcal {
namespace {

using Json = nlohmann::ordered_json;

// Band numbers in file names start at 1, so loops run from 1 to this value inclusive.
constexpr int kSourceBands = 5;
// Source pixels every camera pixel keeps from the source frame's edge, for the bicubic kernel's reach.
constexpr double kEdgeMarginPx = 2;

// The number a capture's name ends in ("IMG_0042": 42, its last four digits), so that groups made from
// several captures can share one input folder; 1 when it ends in none.
int CaptureNumber(const std::string& stem) {
  // "IMG_12345" gives 2345. The cast matters because isdigit is undefined for negative char
  // values, which non-ASCII names can contain. Four digits at most keep stoi in range and fit the
  // four-digit capture field.
  std::size_t digits = 0;
  while (digits < 4 && digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits])))
    ++digits;
  return digits == 0 ? 1 : std::stoi(stem.substr(stem.size() - digits));
}

std::string SourceFileName(const std::string& stem, int band) { return stem + "_" + std::to_string(band) + ".tif"; }

// A slot without a default homography gets the identity, which makes its own pixel coordinates the
// grid.
cv::Matx33d CameraToGrid(int slot) { return DefaultHomography(slot).value_or(cv::Matx33d::eye()); }

cv::Point2d Apply(const cv::Matx33d& h, cv::Point2d p) {
  // A homography gives homogeneous coordinates, so the result must be divided by its third
  // component: (200, 100, 2) is the point (100, 50).
  const cv::Vec3d q = h * cv::Vec3d(p.x, p.y, 1);
  return {q[0] / q[2], q[1] / q[2]};
}

// Corners of a camera's frame (outer pixel centres); a homography keeps the frame's edges straight, so
// they bound where the frame lands.
std::array<cv::Point2d, 4> FrameCorners(int slot) {
  const cv::Size size = FrameSize(slot);
  // The last pixel centre is at size - 1, so a frame 600 wide and 800 high ends at (599, 799).
  const double right = size.width - 1, bottom = size.height - 1;
  return {{{0, 0}, {right, 0}, {0, bottom}, {right, bottom}}};
}

// The sample value below which `percent` of the samples lie (CV_16U).
double Percentile(const cv::Mat& samples, double percent) {
  // One counter per possible 16-bit value, so a single pass over the image replaces sorting it.
  std::vector<std::size_t> counts(65536, 0);
  for (int row = 0; row < samples.rows; ++row) {
    const auto* value = samples.ptr<std::uint16_t>(row);
    for (int col = 0; col < samples.cols; ++col) ++counts[value[col]];
  }
  // For 1000 samples and 99 percent this is 990; the loop returns the first value at which the
  // running count, including that value, reaches it.
  const double wanted = percent / 100 * static_cast<double>(samples.total());
  std::size_t below = 0;
  for (std::size_t value = 0; value < counts.size(); ++value) {
    below += counts[value];
    if (static_cast<double>(below) >= wanted) return static_cast<double>(value);
  }
  return 65535;
}

struct SourceBand {
  std::string file;
  cv::Mat relative;  // CV_64F: DN above black over that of the bright percentile, at least 0
  double bright_dn;  // the bright percentile's DN
};

SourceBand ReadSourceBand(const std::filesystem::path& path) {
  SourceBand band;
  band.file = path.filename().string();
  const cv::Mat samples = ReadRawSamples(path);
  band.bright_dn = Percentile(samples, kBrightPercentile);
  // Without this check the scale below would be infinite or negative.
  if (band.bright_dn <= kSourceBlackLevel) throw std::runtime_error(path.string() + " holds no signal above black");
  const double scale = 1 / (band.bright_dn - kSourceBlackLevel);
  // convertTo computes DN * scale + offset, which here equals (DN - black) / (bright - black).
  // Black maps to 0 and the bright percentile to 1; a sample 5000 above black when the percentile
  // is 20000 above gives 0.25. Brighter samples go past 1 and are not clipped.
  samples.convertTo(band.relative, CV_64F, scale, -kSourceBlackLevel * scale);
  // Samples below the black level would otherwise become negative radiance.
  band.relative = cv::max(band.relative, 0.0);
  return band;
}

// What a camera whose pixels land on the source through `source_from_camera` sees of a source plane.
// Bicubic keeps the texture's fine detail; its overshoot below 0 is no radiance.
cv::Mat SeenByCamera(const cv::Mat& plane, const cv::Matx33d& source_from_camera, cv::Size size) {
  cv::Mat seen;
  // The matrix already maps camera pixels to source pixels, which is what WARP_INVERSE_MAP states;
  // without the flag OpenCV would invert it first. Replicated borders keep any kernel reach past
  // the edge from mixing in black.
  cv::warpPerspective(plane, seen, source_from_camera, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                      cv::BORDER_REPLICATE);
  return cv::max(seen, 0.0);
}

void WriteRealSceneInto(const std::filesystem::path& partial, const std::filesystem::path& scene_folder,
                        const std::string& stem, const RealSceneOptions& options) {
  // Indexed by band number, so entry 0 stays empty and the array has one more entry than there are
  // bands.
  std::array<std::optional<SourceBand>, kSourceBands + 1> sources;  // by band number
  cv::Size source_size;
  for (const int band : options.source_bands) {
    // Must come before the array is indexed with this number.
    if (band < 1 || band > kSourceBands)
      throw std::invalid_argument("real bands are numbered 1 to " + std::to_string(kSourceBands));
    // Several cameras may use the same source band, which is then read once.
    if (sources[band]) continue;
    sources[band] = ReadSourceBand(scene_folder / SourceFileName(stem, band));
    // The first band read sets the size that the others must match, since one transform serves
    // them all.
    if (source_size.empty()) source_size = sources[band]->relative.size();
    if (sources[band]->relative.size() != source_size) {
      throw std::runtime_error(sources[band]->file + " differs in size from the capture's other bands");
    }
  }
  // Throws for a source frame that is too small, before anything is written to the output.
  const cv::Matx33d grid_from_source = GridFromSource(source_size);
  const cv::Matx33d source_from_grid = grid_from_source.inv();

  FlightOptions flight;
  flight.seed = options.seed;
  flight.latitude_deg = options.latitude_deg;
  flight.longitude_deg = options.longitude_deg;
  flight.camera_std = options.camera_std;
  const cv::Mat nu = NuMatrix(options.seed);
  std::filesystem::create_directories(partial / "raw");
  // The reference camera's samples are made with this same matrix, so the file and the image
  // agree.
  WriteNuMatrixFile(partial / "raw" / "RZ300_NU.bin", nu);

  const int number = CaptureNumber(stem);
  char field[8];
  std::snprintf(field, sizeof field, "%04d", number);
  const GroupPlan plan{field, number, false, CapturePose{0, 0, 0, 0}, kFirstCaptureTime};
  // One set of conditions for all the cameras, with the default scene irradiance. The capture time
  // is a constant, so the sun's position changes only with the location given in the options.
  const GroupConditions c = ConditionsOf(plan, SceneOptions{}.irradiance_over_pi, flight);
  CameraConversions conversions;
  Json cameras = Json::array();
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    const RawCaptureDescription description = DescribeCamera(slot, plan, c, flight);
    // The slot selects the band number in the options; the loop above has already filled that
    // entry or thrown.
    const SourceBand& source = *sources[options.source_bands[slot]];
    const cv::Matx33d camera_to_grid = CameraToGrid(slot);
    // Read from right to left: camera pixel to grid, then grid to source pixel.
    const cv::Matx33d source_from_camera = source_from_grid * camera_to_grid;
    const cv::Size size = FrameSize(slot);
    const cv::Mat relative = SeenByCamera(source.relative, source_from_camera, size);
    std::vector<cv::Mat> radiance;
    for (const int band : RenderedBands(slot)) {
      // Radiance of a matt surface is reflectance * irradiance / pi, and relative brightness 1
      // stands for kBrightReflectance. All planes of a Bayer camera share one texture, so they
      // differ only by the irradiance of their bands.
      radiance.push_back(relative * (kBrightReflectance * c.level_irradiance[band] / std::numbers::pi));
    }
    const WrittenImage written =
        WriteCameraImage(partial / "raw", slot, plan, description, radiance, nu, conversions, flight);
    cameras.push_back({{"slot", slot},
                       {"file", written.file},
                       {"source_file", source.file},
                       {"source_bright_dn", source.bright_dn},
                       {"rendered_camera_to_grid", MatrixJson(camera_to_grid)},
                       {"q", written.q},
                       {"exposure_time_s", description.camera.exposure_time_s},
                       {"gain", description.camera.gain},
                       {"bands", RenderedBands(slot)},
                       {"saturated_fraction", written.saturated_fraction}});
  }

  // The camera list is moved from here, so it must be complete and is not used afterwards.
  const Json group = {{"capture", plan.capture_field},          {"date_time", ExifTime(plan.time)},
                      {"latitude_deg", c.latitude_deg},         {"longitude_deg", c.longitude_deg},
                      {"level_irradiance", c.level_irradiance}, {"dls", DlsJson(plan, c)},
                      {"cameras", std::move(cameras)}};
  const Json truth = {{"source", {{"folder", scene_folder.string()}, {"capture", stem}}},
                      {"seed", options.seed},
                      {"band_wavelengths_nm", kBandWavelengths_nm},
                      {"grid_from_source", MatrixJson(grid_from_source)},
                      {"source_black_level", kSourceBlackLevel},
                      {"bright_percentile", kBrightPercentile},
                      {"bright_reflectance", kBrightReflectance},
                      {"groups", Json::array({group})}};
  // Written last, after all the images it describes.
  WriteJson(partial / "truth.json", truth);
}

}  // namespace

cv::Matx33d GridFromSource(cv::Size source_size) {
  // The rig's grid is upright, so a landscape source is turned by (x, y) -> (height - 1 - y, x).
  // In a 1280 x 960 frame the pixel (0, 0) goes to (959, 0) and (1279, 0) to (959, 1279). A square
  // frame is not turned.
  const bool landscape = source_size.width > source_size.height;
  const cv::Size portrait = landscape ? cv::Size(source_size.height, source_size.width) : source_size;
  // Clockwise: the landscape frame's top row becomes the portrait frame's right column.
  const cv::Matx33d turn =
      landscape ? cv::Matx33d(0, -1, source_size.height - 1.0, 1, 0, 0, 0, 0, 1) : cv::Matx33d::eye();

  // Grows a bounding box around all the camera frames in grid coordinates; the extreme start
  // values make the first corner set both ends.
  cv::Point2d low(1e9, 1e9), high(-1e9, -1e9);
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    for (const cv::Point2d& corner : FrameCorners(slot)) {
      const cv::Point2d p = Apply(CameraToGrid(slot), corner);
      low = {std::min(low.x, p.x), std::min(low.y, p.y)};
      high = {std::max(high.x, p.x), std::max(high.y, p.y)};
    }
  }
  const cv::Point2d union_centre = (low + high) / 2;
  const cv::Point2d source_centre((portrait.width - 1) / 2.0, (portrait.height - 1) / 2.0);
  // Grid pixels per source pixel, the reciprocal of the constant.
  const double s = 1 / kSourcePxPerGridPx;
  // Scales about the centres: the offset is chosen so that the source centre lands exactly on the
  // centre of the box.
  const cv::Matx33d scale(s, 0, union_centre.x - s * source_centre.x, 0, s, union_centre.y - s * source_centre.y, 0, 0,
                          1);
  // The turn is applied first, because the scale and its centre are expressed in the portrait
  // frame.
  const cv::Matx33d grid_from_source = scale * turn;

  const cv::Matx33d source_from_grid = grid_from_source.inv();
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    for (const cv::Point2d& corner : FrameCorners(slot)) {
      const cv::Point2d p = Apply(source_from_grid * CameraToGrid(slot), corner);
      // Checked in the unturned source frame, hence source_size and not portrait. A width of 1280
      // allows x from 2 to 1277. Testing the corners is enough, since the edges between them stay
      // straight.
      if (p.x < kEdgeMarginPx || p.y < kEdgeMarginPx || p.x > source_size.width - 1 - kEdgeMarginPx ||
          p.y > source_size.height - 1 - kEdgeMarginPx) {
        throw std::invalid_argument("a source frame of " + std::to_string(source_size.width) + " x " +
                                    std::to_string(source_size.height) + " px is too small for the " +
                                    std::string(kCameraSlots[slot].band_suffix) + " camera's frame");
      }
    }
  }
  return grid_from_source;
}

std::vector<std::string> CompleteCaptures(const std::filesystem::path& folder) {
  std::vector<std::string> stems;
  const std::string first_suffix = "_1.tif";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Looking only at the files of band 1 lists each capture once. The length test drops a file
    // named just "_1.tif", which would give an empty stem.
    if (name.size() <= first_suffix.size() || !name.ends_with(first_suffix)) continue;
    const std::string stem = name.substr(0, name.size() - first_suffix.size());
    bool complete = true;
    for (int band = 1; band <= kSourceBands; ++band) {
      complete = complete && std::filesystem::is_regular_file(folder / SourceFileName(stem, band));
    }
    if (complete) stems.push_back(stem);
  }
  // A directory is iterated in no specified order, so sorting makes the default choice repeatable.
  // The order is that of text: "IMG_10" comes before "IMG_9".
  std::sort(stems.begin(), stems.end());
  return stems;
}

void WriteRealScene(const std::filesystem::path& scene_folder, const std::filesystem::path& folder,
                    const RealSceneOptions& options) {
  std::string stem = options.capture;
  // With no capture named, the first complete one in sorted order is used.
  if (stem.empty()) {
    const std::vector<std::string> stems = CompleteCaptures(scene_folder);
    if (stems.empty()) {
      throw std::runtime_error(scene_folder.string() + " holds no capture with all five band files (NAME_1.tif to " +
                               "NAME_5.tif)");
    }
    stem = stems.front();
  }
  // All five files are required, even when the options use fewer bands, and a missing one is
  // reported before any output folder is made.
  for (int band = 1; band <= kSourceBands; ++band) {
    const std::filesystem::path path = scene_folder / SourceFileName(stem, band);
    if (!std::filesystem::is_regular_file(path)) throw std::runtime_error(path.string() + " is missing");
  }
  // Capturing by reference works because WriteFolderWhole calls the function before it returns.
  WriteFolderWhole(
      folder, [&](const std::filesystem::path& partial) { WriteRealSceneInto(partial, scene_folder, stem, options); });
}

}  // namespace rzcal
