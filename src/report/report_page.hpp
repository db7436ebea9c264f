#pragma once

// The page an operator opens first after a run, OUT/report.html: did every capture register, were the
// panels right, was the sky steady, what do the products look like. It is made from the files of the
// output folder alone (run.log, gps.txt, registration.csv, the workbook, the products, and the run
// record below), so `rzcal report OUT` makes the same page again for a folder, a merged sharded run
// included. One self-contained file: pictures embedded as PNG or inline SVG, no script, nothing fetched.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "panels/panel_set.hpp"

namespace rzcal {

inline constexpr const char* kReportPageName = "report.html";
inline constexpr const char* kRunRecordName = ".rzcal-run.json";

// What only the run knows, kept beside its products for the page: its inputs, the panels it used and the
// irradiance stage's flight lines. Every shard of a divided run writes the same record.
struct RunRecord {
  std::filesystem::path input_folder;
  int bands = 8;  // 3 or 8
  int shards = 1;  // a run divided into N shards left N blocks in run.log
  struct MarkedPanels {
    std::vector<std::filesystem::path> images;
    PanelRectangleTable gray_area;
    int levels = 0;
  };
  MarkedPanels ground, airborne;
  std::string panel_set;  // "ground" or "airborne"; empty: no panels used
  // Level 0 of the chosen set, per product band: the uncorrected radiance the reflectance divides by.
  std::vector<double> panel_radiance, panel_reflectance, path_radiance;
  std::vector<double> atmospheric_slope, atmospheric_intercept;
  // The irradiance stage's capture groups by product name, its flight lines (indices of those groups) and
  // the sky verdict per line (empty: fewer than two lines, not judged).
  std::vector<std::string> irradiance_products;
  std::vector<std::vector<int>> flight_lines;
  std::vector<bool> clear_sky;
};

// Replaces OUT/.rzcal-run.json. Throws OutputError.
void WriteRunRecord(const std::filesystem::path& output, const RunRecord& record);
// None when the folder holds no record (a run before this program kept one) or one it cannot read.
std::optional<RunRecord> ReadRunRecord(const std::filesystem::path& output);

// The page for an output folder, in the operator's language. The same files give the same bytes.
std::string ReportPage(const std::filesystem::path& output);

// Writes ReportPage(output) to OUT/report.html, replacing it only when complete; returns its path. Throws
// OutputError when the folder cannot be written, std::runtime_error naming a file that cannot be read.
std::filesystem::path WriteReportPage(const std::filesystem::path& output);

}  // namespace rzcal
