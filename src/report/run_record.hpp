#pragma once

// What only a run knows of what its page shows, kept beside its products: OUT/.rzcal-run.json.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "panels/panel_set.hpp"

namespace rzcal {

inline constexpr const char* kRunRecordName = ".rzcal-run.json";

// Its inputs, the panels it used and the irradiance stage's flight lines. Every shard of a divided run
// writes the same record.
struct RunRecord {
  std::filesystem::path input_folder;
  int bands = 8;   // 3 or 8
  int shards = 1;  // a run divided into N shards left N blocks in run.log
  // How it ended: "completed", "skipped" (capture groups skipped), "incomplete" (SIF images not made that
  // were asked for), "stopped" (by the operator) or "failed"; empty: not known.
  std::string end;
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

}  // namespace rzcal
