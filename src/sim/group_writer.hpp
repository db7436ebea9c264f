#pragma once

// What every writer of simulated capture groups shares, whatever the radiance comes from (the procedural
// scene of a flight, a real capture of another rig): the conditions of a group, each camera's metadata,
// the raw image made with the exact inverse of the camera's conversion, the NU matrix, and an output
// folder that appears only when complete.

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"
#include "sim/flight.hpp"
#include "sim/raw_capture_writer.hpp"
#include "sim/scene.hpp"

namespace rzcal {

inline constexpr std::time_t kFirstCaptureTime = 1778725867;  // 2026-05-14 02:31:07 UTC
// DLS counts per unit of level irradiance (full-scale radiance units times pi).
inline constexpr double kDlsCountsPerIrradiance = 900;

// Rows x columns of a camera's raw image: 800 x 600 for the 761 nm camera, 1280 x 1080 for the others.
cv::Size FrameSize(int slot);

// Bands of the 8-band order each camera renders: its product bands; VNIR01's unused third band sees 840 nm.
std::vector<int> RenderedBands(int slot);

// The 761 nm camera's flat-field response: a gentle radial fall-off with a faint fixed pattern.
cv::Mat NuMatrix(std::uint64_t seed);

struct GroupPlan {
  std::string capture_field;  // "0001" or "0001_(greyboard)"
  int number;                 // capture number, 1-based
  bool uniform;
  CapturePose pose;
  std::time_t time;
  double dls_gain = 1;
  bool overcast = false;
  bool level_attitude = false;          // held level on the ground: no bank, little tilt
  std::vector<PanelPatch> panels = {};  // world position of the panels in view
  std::optional<CloudShadow> shadow = std::nullopt;
};

struct Attitude {
  double yaw_deg, pitch_deg, roll_deg;
};

// What the five cameras of one capture group share: place, attitude and light.
struct GroupConditions {
  double latitude_deg, longitude_deg;
  Attitude attitude;
  double sensor_sun_angle_deg, solar_zenith_deg;
  double light;  // share of the flight's clear-sky irradiance
  Spectrum level_irradiance;
  Spectrum dls_reading;  // counts, per band of the 8-band order
};

// `irradiance_over_pi`: the clear-sky level irradiance per band divided by pi (SceneOptions).
GroupConditions ConditionsOf(const GroupPlan& plan, const Spectrum& irradiance_over_pi, const FlightOptions& options);

// The metadata of one camera's image of the group.
RawCaptureDescription DescribeCamera(int slot, const GroupPlan& plan, const GroupConditions& c,
                                     const FlightOptions& options);

// The per-record part of each camera model (vignetting grid, unmixing constants), prepared once: a camera's
// record is the same in every group, and the grid costs more than rendering the image.
class CameraConversions {
 public:
  const NarrowbandConversion& Narrowband(int slot, const NarrowbandCalibration& record, cv::Size size, bool with_nu);
  const BayerConversion& Bayer(int slot, const BayerCalibration& record);

 private:
  std::array<std::optional<NarrowbandConversion>, 3> narrowband_;
  std::array<std::optional<BayerConversion>, 2> bayer_;
};

struct WrittenImage {
  std::string file;  // base name: RZ300_<capture field>_<band suffix>.tif
  double q;          // gain-exposure ratio the samples were made with
  double saturated_fraction;
};

// Writes the camera's raw image of the group into `folder` from its band radiances on its own pixel grid
// (one CV_64F plane for a narrowband camera, three for a Bayer camera), with sensor noise when `options`
// ask for it.
// The camera's image as 8 x 8 samples of 0, with the metadata of `description`.
WrittenImage WriteMetadataOnly(const std::filesystem::path& folder, int slot, const GroupPlan& plan,
                               const RawCaptureDescription& description);

WrittenImage WriteCameraImage(const std::filesystem::path& folder, int slot, const GroupPlan& plan,
                              const RawCaptureDescription& description, const std::vector<cv::Mat>& radiance,
                              const cv::Mat& nu, CameraConversions& conversions, const FlightOptions& options);

// "YYYY:MM:DD hh:mm:ss" in UTC, as the EXIF date tags hold it.
std::string ExifTime(std::time_t seconds);

// The group's DLS reading for truth.json: gain, attitude, sun angles and the readings per band.
nlohmann::ordered_json DlsJson(const GroupPlan& plan, const GroupConditions& c);
nlohmann::ordered_json MatrixJson(const cv::Matx33d& m);
void WriteJson(const std::filesystem::path& path, const nlohmann::ordered_json& json);

// Lets `write` fill a folder beside `folder` and renames it into place when `write` returns, so a failed
// or interrupted run leaves nothing that looks whole. `folder` must not exist or be an empty folder.
// Whatever `write` throws is passed on after the partial folder is removed.
void WriteFolderWhole(const std::filesystem::path& folder,
                      const std::function<void(const std::filesystem::path&)>& write);

}  // namespace rzcal
