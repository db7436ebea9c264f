#pragma once

// The downwelling irradiance of every capture group: the irradiance sensor's readings corrected for its
// tilt, smoothed along each flight line, taken without tilt correction on lines flown under a sky that
// was not clear, carried through the turns, and calibrated against the readings over the reference
// panels, whose irradiance follows from their radiance and reflectance. Writes the irradiance workbook.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/listing.hpp"
#include "capture/product_kind.hpp"
#include "core/run_report.hpp"
#include "irradiance/irradiance_diagnostics.hpp"

namespace rzcal {

inline constexpr const char* kIrradianceWorkbookName = "DIS太阳入射辐照度.xls";

// What the stage reads from a capture group's (or panel group's) images.
struct DisRecord {
  std::string name;         // the 750 nm image's base name less its last 10 characters
  std::string first_image;  // base name of the group's first image
  double gain = 0;
  double yaw = 0, pitch = 0, roll = 0;      // degrees
  double longitude = 0, latitude = 0;       // decimal degrees, no sign
  std::array<double, 6> time{};             // year, month, day, hour + 8, minute, second
  std::vector<double> readings;             // per product band
  std::vector<std::string> reading_images;  // per product band: base name of the image read; may be empty
};

// A sun-sensor reading no sensor gives: it counts light, so above 0, and far below this (simulated and
// real readings lie in the thousands).
inline constexpr double kMaxDlsReading = 1e6;
// A reading this many times above or below the median of its band on its flight line is no reading of
// the sky the others saw (a cloud's shadow takes a few times off).
inline constexpr double kDlsOutlierFactor = 10;

// The sensor's readings of every image of the group by product band, and the gain, attitude, position and
// time of its first image. Throws CaptureError naming the image and tag that cannot be read.
DisRecord ReadDisRecord(const CaptureGroup& group, ProductKind kind);

// The chosen panel set's brighter panel: per panel group and band its radiance with path radiance taken
// off (and mapped by the atmospheric line where one applies) and as measured, and its reflectance.
struct PanelIrradianceInput {
  std::vector<DisRecord> panels;
  std::vector<std::vector<double>> gray_L_all;            // [panel group][band]
  std::vector<std::vector<double>> gray_L_all_nocorrect;  // [panel group][band]
  std::vector<double> gray_f;                             // [band]
};

struct IrradianceResult {
  std::vector<std::vector<float>> E_all;               // [band][capture group]
  std::vector<std::vector<double>> E_all_nocorrect;    // [band][capture group]
  std::vector<double> Gain_dls_all;                    // [capture group]
  std::vector<std::string> first_images;               // [capture group]: base name of its first image
  std::vector<std::vector<double>> panel_E_nocorrect;  // [panel group][band]: pi * radiance / reflectance
  std::vector<std::vector<int>> flight_lines;          // capture groups of each flight line
  std::vector<bool> clear_sky;                         // [flight line]; empty: fewer than two lines, not judged
  // [capture group]: why it has no irradiance (its sun-sensor data cannot be true, so it was left out of
  // its line and has NaN in E_all and E_all_nocorrect); empty when it has.
  std::vector<std::string> missing;
};

// The series from the records on: a capture whose readings cannot be true (at most 0, above
// kMaxDlsReading, or kDlsOutlierFactor away from its line's median) left out with a line naming it, and
// a panel group's such reading a failure; then flight lines, attitude smoothing, headings from the track for "bas"
// sensors over more than 10 groups, tilt correction, line smoothing, the clear-sky decision per line, the
// turn fill and the calibration. nullopt when a check fails; its lines stand in the report.
// With `diagnostics`, each step also leaves its trail there.
std::optional<IrradianceResult> CalibrateIrradiance(std::vector<DisRecord> groups, const std::string& camera_std,
                                                    const PanelIrradianceInput& panels, ProductKind kind,
                                                    RunReport& report, IrradianceDiagnostics* diagnostics = nullptr);

// `cal_DIS`: reads every capture group of the input folder and every panel group, calibrates, and writes
// the workbook "DIS太阳入射辐照度.xls" into the output folder (only on success). nullopt on every failure,
// after the lines that say why. `diagnostic` adds the extra sheets, MAT-files and charts ("Figure").
// Without `write_files` (every shard of a divided run but the first) it writes nothing at all.
std::optional<IrradianceResult> cal_DIS(const std::filesystem::path& tif_input_path,
                                        const std::filesystem::path& tif_output_path, ProductKind kind,
                                        const std::vector<std::filesystem::path>& gray_path,
                                        const std::vector<std::vector<double>>& gray_L_all,
                                        const std::vector<std::vector<double>>& gray_L_all_nocorrect,
                                        const std::vector<double>& gray_f, RunReport& report, bool diagnostic = false,
                                        bool write_files = true);

}  // namespace rzcal
