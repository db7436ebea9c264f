/*
 * Turns the plan of a capture group into raw images whose pixels and metadata agree. ConditionsOf
 * fixes position, attitude, sun angles and light once for the group, DescribeCamera copies them
 * into one camera's metadata, and WriteCameraImage takes its calibration record and its
 * gain-exposure ratio from that same description. The UniformDraw and CentredDraw terms depend on
 * the seed and integer coordinates alone, so the order of calls does not change them.
 * CameraConversions is the state carried from one image to the next. WriteFolderWhole wraps a run
 * and gives the output its final name at the end.
 */
#include "sim/group_writer.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "irradiance/solar_geometry.hpp"
#include "sim/camera_model.hpp"
#include "sim/random_draw.hpp"

namespace rzcal {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kOvercastLight = 0.55;  // share of the clear-sky irradiance under the overcast line
constexpr double kMetresPerDegreeLatitude = 111320;

// Degrees, minutes and seconds as the GPS tags store them (seconds to 1/10000).
std::array<Rational, 3> Dms(double degrees) {
  // 30.26 degrees splits into 30, then 0.26 * 60 = 15.6 minutes gives 15, and the remaining 0.6 *
  // 60 = 36 seconds is stored as 360000/10000. The seconds are rounded, not floored, because the
  // subtractions leave a small binary error.
  const double whole = std::floor(degrees);
  const double minutes = (degrees - whole) * 60;
  const double whole_minutes = std::floor(minutes);
  const auto seconds = static_cast<std::int64_t>(std::llround((minutes - whole_minutes) * 60 * 10000));
  return {{{static_cast<std::int64_t>(whole), 1}, {static_cast<std::int64_t>(whole_minutes), 1}, {seconds, 10000}}};
}

// To `decimals` places, as the nearest double to that decimal, so it is written back without a tail
// ("-0.6193", not "-0.6193000000000001").
double Rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// The DLS attitude: the heading with a little yaw noise, a slight nose-up pitch, and a bank in turns.
// Noise is bounded so that straight lines never show a 5-degree heading step.
Attitude DlsAttitude(std::uint64_t seed, const GroupPlan& plan) {
  // The noise stays within 1.2 degrees either way, so two captures on one heading differ by less
  // than 2.4. Adding 360 before fmod keeps the result from going negative: heading 0 with noise
  // -0.6 becomes 359.4.
  const double yaw = std::fmod(plan.pose.heading_deg + 1.2 * CentredDraw(seed, 8, plan.number, 0) + 360, 360);
  const double pitch = 2 + 1.5 * CentredDraw(seed, 8, plan.number, 1);
  // A level sensor keeps the planned heading without noise, and its pitch and roll stay within 0.3
  // degrees. Reusing draws 1 and 2 is harmless to other captures, since a draw advances no shared
  // generator.
  if (plan.level_attitude) {
    return {Rounded(std::fmod(plan.pose.heading_deg + 360, 360), 4),
            Rounded(0.3 * CentredDraw(seed, 8, plan.number, 1), 4),
            Rounded(0.3 * CentredDraw(seed, 8, plan.number, 2), 4)};
  }
  // A negative line number marks a turn, which banks 18 degrees; elsewhere the roll is noise of at
  // most 1.5 degrees.
  const double roll = (plan.pose.line < 0 ? 18 : 0) + 1.5 * CentredDraw(seed, 8, plan.number, 2);
  return {Rounded(yaw, 4), Rounded(pitch, 4), Rounded(roll, 4)};
}

// The clock the irradiance stage uses: the EXIF time (UTC) split into fields with the hour raised by 8.
struct ClockFields {
  double year, month, day, hour, minute, second;
};
// gmtime_r counts years from 1900 and months from 0, hence the offsets. The raised hour is not
// carried into the day: 02:31 UTC gives hour 10, and 20:00 UTC gives hour 28 on the same date.
ClockFields ClockOf(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  return {parts.tm_year + 1900.0,
          parts.tm_mon + 1.0,
          static_cast<double>(parts.tm_mday),
          parts.tm_hour + 8.0,
          static_cast<double>(parts.tm_min),
          static_cast<double>(parts.tm_sec)};
}

}  // namespace

// cv::Size takes width first, so 600, 800 means 800 rows of 600 columns.
cv::Size FrameSize(int slot) { return slot == kReferenceSlot ? cv::Size(600, 800) : cv::Size(kBayerCols, kBayerRows); }

// The order of the list is the order of the radiance planes that WriteCameraImage expects, so a
// Bayer slot must list exactly three bands.
std::vector<int> RenderedBands(int slot) {
  switch (slot) {
    case 3:
      return {0, 3, 7};
    case 4:
      return {1, 2, 7};
    default:
      return ProductKind::EightBand().BandsOfSlot(slot);
  }
}

cv::Mat NuMatrix(std::uint64_t seed) {
  cv::Mat nu(kNuMatrixRows, kNuMatrixCols, CV_32F);
  for (int row = 0; row < nu.rows; ++row) {
    for (int col = 0; col < nu.cols; ++col) {
      // x and y run from -1 at the first column or row to just under 1 at the last. The response
      // is therefore about 1.0 at row 400, column 300 and 1 - 0.07 * 2 = 0.86 in the corners, give
      // or take 0.004.
      const double x = (col - 300) / 300.0, y = (row - 400) / 400.0;
      const double pattern = 0.004 * CentredDraw(seed, 6, row, col);
      nu.at<float>(row, col) = static_cast<float>(1.0 - 0.07 * (x * x + y * y) + pattern);
    }
  }
  return nu;
}

GroupConditions ConditionsOf(const GroupPlan& plan, const Spectrum& irradiance_over_pi, const FlightOptions& options) {
  GroupConditions c;
  // An offset of 111.32 m north adds 0.001 degrees. A degree of longitude shrinks with the cosine
  // of the latitude, taken at the flight's start point for all groups, so equal east offsets give
  // equal longitude steps.
  c.latitude_deg = options.latitude_deg + plan.pose.north_m / kMetresPerDegreeLatitude;
  c.longitude_deg =
      options.longitude_deg +
      plan.pose.east_m / (kMetresPerDegreeLatitude * std::cos(options.latitude_deg * std::numbers::pi / 180));
  c.attitude = DlsAttitude(options.seed, plan);
  const ClockFields clock = ClockOf(plan.time);
  // The lambda reads the position from c by reference, so latitude and longitude must be set
  // before its first call.
  const auto sun_angle = [&](const Attitude& a) {
    return Sensor_Sun_Angle_Cal(a.yaw_deg, a.pitch_deg, a.roll_deg, c.longitude_deg, c.latitude_deg, clock.year,
                                clock.month, clock.day, clock.hour, clock.minute, clock.second);
  };
  c.sensor_sun_angle_deg = sun_angle(c.attitude);
  // A sensor with no tilt points at the zenith, so its angle to the sun is the solar zenith angle.
  c.solar_zenith_deg = sun_angle({0, 0, 0});
  // Light drifts slowly over the flight; the overcast line gets much less of it, and diffusely.
  c.light = (1 + 0.02 * std::sin(plan.number / 5.0)) * (plan.overcast ? kOvercastLight : 1.0);
  // Direct light on a surface goes with the cosine of its angle to the sun, so the ratio turns a
  // level reading into the tilted sensor's. With the sun 30 degrees from the zenith and 25 from
  // the sensor axis it is 0.906 / 0.866 = 1.046. Diffuse overcast light has no such direction,
  // hence 1.
  const double tilt_factor = plan.overcast ? 1.0
                                           : std::cos(c.sensor_sun_angle_deg * std::numbers::pi / 180) /
                                                 std::cos(c.solar_zenith_deg * std::numbers::pi / 180);
  for (int band = 0; band < kSceneBands; ++band) {
    // Multiplying by pi undoes the division in the input. This value stays free of tilt; the DLS
    // reading on the next line is the one that carries it.
    c.level_irradiance[band] = irradiance_over_pi[band] * std::numbers::pi * c.light;
    c.dls_reading[band] = Rounded(c.level_irradiance[band] * kDlsCountsPerIrradiance * tilt_factor, 2);
  }
  return c;
}

// Starts from the slot's defaults and overwrites what the group or the options decide. The
// exposure factor lies between 0.85 and 1.15, and the dim slot gets a sixteenth of that.
// WriteCameraImage computes its ratio from the rounded exposure stored here, so the rounding
// causes no mismatch between tags and samples.
RawCaptureDescription DescribeCamera(int slot, const GroupPlan& plan, const GroupConditions& c,
                                     const FlightOptions& options) {
  RawCaptureDescription description = DefaultRawCaptureDescription(slot);
  RawCameraXmp& camera = description.camera;
  camera.std_name = options.camera_std;
  camera.yaw_deg = c.attitude.yaw_deg;
  camera.pitch_deg = c.attitude.pitch_deg;
  camera.roll_deg = c.attitude.roll_deg;
  camera.capture_number = plan.number;
  // 8 + 8 + 16 hex digits and the terminating zero fill the 33 bytes. The slot is left out, so all
  // cameras of a group share the id; seed 1 with capture 42 begins 000000010000002a. The last part
  // separates a uniform group from another with the same number.
  char capture_id[33];
  std::snprintf(capture_id, sizeof capture_id, "%08x%08x%016x", static_cast<unsigned>(options.seed),
                static_cast<unsigned>(plan.number), plan.uniform ? 1u : 0u);
  camera.capture_id = capture_id;
  // The exposure follows the light a little from capture to capture, in whole microseconds as the
  // cameras store it.
  camera.exposure_time_s =
      Rounded(camera.exposure_time_s * (0.85 + 0.3 * UniformDraw(options.seed, 7, slot, plan.number)) /
                  (slot == options.dim_slot ? 16 : 1),
              6);
  const bool bayer = kCameraSlots[slot].type == CameraType::kBayer;
  // The coefficients are in the order k1, k2, k3, p1, p2. With distortion off, zeros replace
  // whatever the defaults hold.
  camera.distortion = !options.distortion ? std::array<double, 5>{0, 0, 0, 0, 0}
                      : bayer             ? std::array<double, 5>{-0.035, 0.012, 0, 0.0003, -0.0002}
                                          : std::array<double, 5>{-0.045, 0.018, 0, -0.0002, 0.0003};

  RawDlsXmp& dls = description.dls;
  dls.gain = plan.dls_gain;
  dls.yaw_deg = c.attitude.yaw_deg;
  dls.pitch_deg = c.attitude.pitch_deg;
  dls.roll_deg = c.attitude.roll_deg;
  // The defaults already hold values, so both lists are emptied before the loop appends one entry
  // per band to each, in the same order.
  dls.raw_measurement.clear();
  dls.spectral_irradiance_w_m2_nm.clear();
  std::vector<int> bands = ProductKind::EightBand().BandsOfSlot(slot);
  if (slot == 3) bands.push_back(7);  // VNIR01 reports a third value that nothing uses
  for (const int band : bands) {
    dls.raw_measurement.push_back(c.dls_reading[band]);
    // This is the level irradiance, while the raw measurement beside it includes the sensor's
    // tilt.
    dls.spectral_irradiance_w_m2_nm.push_back(Rounded(c.level_irradiance[band], 4));
  }

  description.gps.latitude_dms = Dms(c.latitude_deg);
  description.gps.longitude_dms = Dms(c.longitude_deg);
  description.exif.date_time = description.exif.date_time_original = ExifTime(plan.time);
  return description;
}

std::string ExifTime(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  // Nineteen characters and the terminating zero, which fits years of four digits.
  char text[20];
  std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
  return text;
}

// The cache key is the slot and the record's values. Size and with_nu are not compared, so a
// caller must pass the same ones for a slot each time. The returned reference points into the
// cache, and a later call for that slot with a different record overwrites what it refers to.
const NarrowbandConversion& CameraConversions::Narrowband(int slot, const NarrowbandCalibration& record, cv::Size size,
                                                          bool with_nu) {
  std::optional<NarrowbandConversion>& cached = narrowband_[slot];
  if (!cached || RecordValues(cached->record, kNarrowbandCalibrationFields) !=
                     RecordValues(record, kNarrowbandCalibrationFields)) {
    cached = PrepareNarrowbandConversion(record, size, with_nu);
  }
  return *cached;
}

const BayerConversion& CameraConversions::Bayer(int slot, const BayerCalibration& record) {
  // Slots 3 and 4 use entries 0 and 1; no other slot may be passed.
  std::optional<BayerConversion>& cached = bayer_[slot - 3];
  if (!cached ||
      RecordValues(cached->record, kBayerCalibrationFields) != RecordValues(record, kBayerCalibrationFields)) {
    cached = PrepareBayerConversion(record, "simulated " + std::string(kCameraSlots[slot].band_suffix));
  }
  return *cached;
}

WrittenImage WriteCameraImage(const std::filesystem::path& folder, int slot, const GroupPlan& plan,
                              const RawCaptureDescription& description, const std::vector<cv::Mat>& radiance,
                              const cv::Mat& nu, CameraConversions& conversions, const FlightOptions& options) {
  const auto& camera = description.camera;
  // How much more signal this image collects than one at the standard settings: gain 2 at 0.0008 s
  // against gain 1 at 0.001 s gives 1.6.
  const double q = (camera.gain * camera.exposure_time_s) / (camera.std_gain * camera.std_exposure_time_s);
  cv::Mat samples;
  if (kCameraSlots[slot].type == CameraType::kNarrowband) {
    // The reference camera alone has its flat-field response put into the samples. Copying a
    // cv::Mat shares its pixels, so this is cheap.
    const std::optional<cv::Mat> m = slot == kReferenceSlot ? std::optional<cv::Mat>(nu) : std::nullopt;
    samples = NarrowbandSamplesFromRadiance(
        radiance[0], conversions.Narrowband(slot, NarrowbandRecordOf(description), radiance[0].size(), m.has_value()),
        q, m);
  } else {
    samples = BayerSamplesFromRadiance({radiance[0], radiance[1], radiance[2]},
                                       conversions.Bayer(slot, BayerRecordOf(description)), q);
  }
  // Slots stay below 7, so number * 7 + slot differs for every image of a flight and no two images
  // get the same noise seed.
  if (options.noise) {
    AddSensorNoise(samples, description.exif.black_level, options.seed * 131 + plan.number * 7 + slot);
  }
  // Comes after the noise, which would otherwise shift the stuck values. The sites are requested
  // without the capture number, as a defect stays with its camera.
  if (options.hot_pixels) StickHotPixels(samples, HotPixelSites(samples.size(), options.seed, slot));
  const std::string name =
      std::string(kModelPrefix) + "_" + plan.capture_field + "_" + std::string(kCameraSlots[slot].band_suffix) + ".tif";
  WriteRawCapture(folder / name, samples, description);
  // Counted on the final samples, so noise and hot pixels that reach 65535 are included.
  return {name, q, cv::countNonZero(samples == 65535) / static_cast<double>(samples.total())};
}

WrittenImage WriteMetadataOnly(const std::filesystem::path& folder, int slot, const GroupPlan& plan,
                               const RawCaptureDescription& description) {
  const auto& camera = description.camera;
  // The same ratio and file name as WriteCameraImage would give, so the result can stand in for a
  // full image where only metadata matters.
  const double q = (camera.gain * camera.exposure_time_s) / (camera.std_gain * camera.std_exposure_time_s);
  const std::string name =
      std::string(kModelPrefix) + "_" + plan.capture_field + "_" + std::string(kCameraSlots[slot].band_suffix) + ".tif";
  WriteRawCapture(folder / name, cv::Mat::zeros(8, 8, CV_16U), description);
  return {name, q, 0.0};
}

Json DlsJson(const GroupPlan& plan, const GroupConditions& c) {
  return {{"gain", plan.dls_gain},
          {"yaw_deg", c.attitude.yaw_deg},
          {"pitch_deg", c.attitude.pitch_deg},
          {"roll_deg", c.attitude.roll_deg},
          {"sensor_sun_angle_deg", c.sensor_sun_angle_deg},
          {"solar_zenith_deg", c.solar_zenith_deg},
          {"readings", c.dls_reading}};
}

// Row by row, so the x translation of a homography is element [0][2].
Json MatrixJson(const cv::Matx33d& m) {
  return Json::array({Json::array({m(0, 0), m(0, 1), m(0, 2)}), Json::array({m(1, 0), m(1, 1), m(1, 2)}),
                      Json::array({m(2, 0), m(2, 1), m(2, 2)})});
}

void WriteJson(const std::filesystem::path& path, const Json& json) {
  std::ofstream file(path);
  file << json.dump(2) << "\n";
  // A failed open or write leaves the stream in a failed state, and flushing first brings out
  // errors still hidden in the buffer.
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

void WriteFolderWhole(const std::filesystem::path& folder,
                      const std::function<void(const std::filesystem::path&)>& write) {
  if (std::filesystem::exists(folder) &&
      (!std::filesystem::is_directory(folder) || !std::filesystem::is_empty(folder))) {
    throw std::runtime_error(folder.string() + " exists and is not an empty folder");
  }
  // For "out/run" this is "out/.run.partial". Staying in the same parent folder keeps the final
  // rename within one directory.
  const std::filesystem::path partial = folder.parent_path() / ("." + folder.filename().string() + ".partial");
  // Clears what an interrupted earlier run left, so its files cannot mix with the new ones.
  std::filesystem::remove_all(partial);
  std::filesystem::create_directories(partial);
  try {
    write(partial);
  } catch (...) {
    // The overload with an error code does not throw, so a failed clean-up cannot replace the
    // exception being passed on.
    std::error_code ignored;
    std::filesystem::remove_all(partial, ignored);
    throw;
  }
  // remove deletes a directory only when it is empty, so files that appeared there during the run
  // make it throw rather than vanish.
  if (std::filesystem::exists(folder)) std::filesystem::remove(folder);  // the empty folder it replaces
  std::filesystem::rename(partial, folder);
}

}  // namespace rzcal
