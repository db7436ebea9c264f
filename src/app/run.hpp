#pragma once

// The processing run behind the window's "处理" button and `rzcal run`: its checks, its order of stages
// and its result-pane lines live here, apart from any widget, so both front ends behave the same.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/group_stages.hpp"
#include "app/input_selection.hpp"
#include "app/refusal.hpp"
#include "app/shards.hpp"
#include "capture/product_kind.hpp"
#include "core/run_report.hpp"
#include "panels/panel_set.hpp"
#include "panels/reflectance_table.hpp"
#include "products/exiftool_deployment.hpp"

namespace rzcal {

// What the operator has chosen: the application state the run reads.
struct RunSettings {
  std::optional<std::filesystem::path> tif_input_path;
  std::optional<std::filesystem::path> tif_output_path;
  std::optional<std::filesystem::path> NU_input_path;
  std::optional<std::filesystem::path> NU_gray_path;
  std::vector<std::filesystem::path> uniform_gray_path;
  int channel_num = ProductKind::Default().channel_num();  // 3: 3-band products, 5: 8-band products
  InputType image_type = InputType::kRawCaptures;
  bool radiation_f = false;   // reflectance products wanted
  bool SIF_out = false;       // SIF products (and the irradiance workbook) wanted
  bool secrect_flag = false;  // diagnostic mode: the irradiance stage leaves extra sheets, MAT-files and charts
  // The reference panels as marked: images, rectangles and homographies per set, the level count of each
  // set (ground, airborne; 0 until marked) and the panels' reflectance table.
  PanelSet ground;
  PanelSet airborne;
  std::array<int, 2> gray_number = {0, 0};
  ReflectanceTable f_all = DefaultReflectanceTable();
  // Where `f_all` came from, for the messages about its values: a file, or the window's table.
  std::string f_all_source = "the reflectance table";
  // Where the run keeps the reflectance table for the next start; none: not saved. Only a table that holds
  // values the operator set is kept: a table that fell back to zeros is never written over the file.
  std::optional<std::filesystem::path> reflectance_table_file;
  // Skip a capture group that cannot be read or converted (with a line and an error-log entry) and
  // finish the others, instead of stopping at it. The window keeps the stop.
  bool keep_going = false;
  // Capture groups computed side by side; 0: one per core. The products are the same for any number.
  int threads = 0;
  RegistrationMode registration_mode = RegistrationMode::kExact;
  // Longest wait for one answer of ExifTool (or its start) before the run stops naming it, seconds.
  double exiftool_timeout_seconds = 120;
  // One shard of a run divided for a cluster: the products of its range of capture groups only, the side
  // files as parts that `rzcal merge` puts together. None: the whole run.
  std::optional<ShardSpec> shard;
  // Write over the products of another input folder's flight that the output folder holds, instead of
  // refusing the run.
  bool replace = false;

  // Every problem of these settings that keeps a run from starting, in the operator's words; none: it may
  // start. `exiftool_missing`: why ExifTool cannot be used, when it cannot (a problem for runs that tag).
  std::vector<Refusal> Check(const std::optional<Refusal>& exiftool_missing) const;
};

enum class RunOutcome {
  kRefused,    // a check failed before any product was written; a "Warning" box and a pane line said why
  kFailed,     // a stage stopped; its "-> " line names the file and cause
  kCompleted,  // every stage finished
  kSkipped,    // every stage finished, but capture groups were skipped (keep_going) or SIF images asked for
               // could not be made; a line says which
  kStopped,    // the operator asked the run to stop; it stopped between two products
};

// Finds ExifTool and its configuration for the run; DeployExifTool() outside tests.
using ExifToolDeployer = std::function<ExifToolDeployment()>;

inline constexpr const char* kRadianceFolderName = "辐亮度影像";
inline constexpr const char* kReflectanceFolderName = "反射率影像";
inline constexpr const char* kSifFolderName = "SIF影像";

// Takes a checked input folder (raw captures or radiance products) into the settings; the product's
// band count stays the caller's choice.
void ApplyInputSelection(const InputSelection& selection, RunSettings& settings);

// The refusal of a run into an output folder that holds the products of `other_input`'s flight.
Refusal OtherFlightRefusal(const RunSettings& settings, const std::string& other_input);

RunOutcome start_cal(
    const RunSettings& settings, RunReport& report, const ExifToolDeployer& deploy = [] { return DeployExifTool(); });

}  // namespace rzcal
