#pragma once

// The irradiance stage's trail in diagnostic mode: three extra worksheets, numeric dumps as MAT-files and
// charts in the "Figure" folder, each written at its step, so that a stage that stops leaves what came
// before the stop. Nothing of it changes the stage's results.

#include <filesystem>
#include <string>
#include <vector>

#include "capture/product_kind.hpp"
#include "products/xls_workbook.hpp"

namespace rzcal {

struct DisRecord;

inline constexpr const char* kFigureFolderName = "Figure";

// A flight line's track as the heading re-estimation fitted it.
struct TrackFit {
  std::vector<int> line;
  double bearing = 0;  // degrees
  double slope = 0, intercept = 0;  // latitude = slope * longitude + intercept
  bool east_west = true;            // end points taken from the longitudes
};

class IrradianceDiagnostics {
 public:
  // Makes the folder "Figure" in the output folder.
  IrradianceDiagnostics(const std::filesystem::path& output_folder, ProductKind kind);

  // The groups as read: sheet "xmp信息".
  void Read(const std::vector<DisRecord>& groups);
  // Past the zero check: the readings and the capture-group table as read.
  void ReadingsChecked(const std::vector<DisRecord>& groups);
  // The flight lines (sheet "航线信息") and the attitude before and after smoothing (the attitude chart).
  void AttitudeSmoothed(const std::vector<std::vector<int>>& lines, const std::vector<DisRecord>& measured,
                        const std::vector<double>& pitch, const std::vector<double>& roll);
  // After the heading re-estimation, whether or not it ran; `fits` holds the lines it fitted.
  void HeadingsDone(const std::vector<DisRecord>& groups, const std::vector<DisRecord>& measured,
                    const std::vector<TrackFit>& fits, bool ran);
  // The readings before tilt correction, [band][group].
  void BeforeTiltCorrection(const std::vector<std::vector<double>>& readings);
  // The tilt-corrected and the uncorrected series after line smoothing.
  void LinesSmoothed(const std::vector<std::vector<double>>& corrected, const std::vector<std::vector<double>>& uncorrected);
  // The series after the sky verdicts and the turn fill, and the sensor-sun angles.
  void WeatherDecided(const std::vector<std::vector<double>>& series, const std::vector<double>& angle,
                      const std::vector<double>& angle0);
  // One panel group as read (sheet "灰板信息").
  void PanelRead(int p, const DisRecord& panel);
  // The tilt-corrected panel readings, [panel group][band].
  void PanelReadings(const std::vector<std::vector<double>>& panel_dis);
  // The panels' corrected radiance, [panel group][band] (sheet "灰板信息").
  void PanelRadiance(const std::vector<std::vector<double>>& gray_L_all);
  // Panel irradiance and factors, [panel group][band].
  void Factors(const std::vector<std::vector<double>>& gray_E_all,
               const std::vector<std::vector<double>>& correct_para_all);
  // After the workbook is saved: the calibrated irradiance, [band][group].
  void Calibrated(const std::vector<std::vector<float>>& E_all);

  // "xmp信息", "航线信息", "灰板信息", to follow the two main sheets.
  std::vector<XlsSheet> Sheets() const { return {xmp_, lines_, panels_}; }

 private:
  std::filesystem::path figures_;
  ProductKind kind_;
  XlsSheet xmp_{"xmp信息", {}};
  XlsSheet lines_{"航线信息", {}};
  XlsSheet panels_{"灰板信息", {}};
};

}  // namespace rzcal
