#pragma once

// The run's panel stage: its checks, the panel radiance of each marked panel set, the atmospheric line
// when both sets have two levels, and the choice of the one set whose brighter panel the image, irradiance
// and SIF stages use.

#include <filesystem>
#include <optional>
#include <vector>

#include "app/run.hpp"

namespace rzcal {

enum class PanelSetId { kGround, kAirborne };

// The first rule that holds: airborne with two levels, ground with two levels, airborne, ground.
PanelSetId ChoosePanelSet(bool ground_images, int ground_levels, bool airborne_images, int airborne_levels);

// Level 0 (the brighter panel when two are marked) of the chosen set, for the later stages.
struct ChosenPanels {
  PanelSetId set = PanelSetId::kGround;
  std::vector<std::filesystem::path> gray_path;
  std::vector<std::vector<double>> gray_L_all;  // [panel group][band], path radiance taken off
  std::vector<double> gray_L;                   // [band], mean over the panel groups
  std::vector<double> gray_f;                   // [band], the panel's reflectance
  std::vector<std::vector<double>> gray_L_all_nocorrect;
  std::vector<double> gray_L_nocorrect;  // what reflectance products divide by
  std::vector<double> path_radiance;     // [band], of the chosen set
  // The atmospheric line per band, slopes and intercepts: fitted when both sets have two levels, else
  // slope 1 and intercept 0.
  std::vector<double> atmospheric_slope;
  std::vector<double> atmospheric_intercept;
};

// Runs the panel stage for a run that wants reflectance or SIF: writes its lines, saves the reflectance
// table, and gives what the later stages need of the panels (their radiance, the path radiance, the
// atmospheric line). nullopt when a check or a marking that gives no usable panel value refused the run;
// a "Warning" box said why. Unreadable panel images throw as any stage does.
std::optional<ChosenPanels> RunPanelStage(const RunSettings& settings, RunReport& report);

}  // namespace rzcal
