#include "app/run.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "app/group_pipeline.hpp"
#include "app/panel_stage.hpp"
#include "capture/listing.hpp"
#include "capture/product_kind.hpp"
#include "irradiance/irradiance_stage.hpp"
#include "products/exiftool.hpp"
#include "products/side_files.hpp"
#include "products/sif.hpp"

namespace rzcal {

namespace fs = std::filesystem;

namespace {

// One line per capture whose irradiance sensor did not read at its normal gain, in capture order.
void ReportOverExposedCaptures(const fs::path& input, const std::vector<double>& gains, RunReport& report) {
  if (std::all_of(gains.begin(), gains.end(), [](double gain) { return gain == 1; })) return;
  const PathList images = getFileName_RZ300(input, "761nm.tif");
  for (std::size_t i = 0; i < images.size() && i < gains.size(); ++i) {
    if (gains[i] == 1) continue;
    const std::string base = images[i].filename().string();
    report.Line("-> " + base.substr(0, base.size() > 10 ? base.size() - 10 : 0) + "DIS辐照度过曝！");
  }
}

}  // namespace

void ApplyInputSelection(const InputSelection& selection, RunSettings& settings) {
  settings.tif_input_path = selection.tif_input_path;
  settings.NU_input_path = selection.NU_input_path;
  settings.NU_gray_path = selection.NU_gray_path;
  settings.uniform_gray_path = selection.uniform_gray_path;
}

RunOutcome start_cal(const RunSettings& settings, RunState& state, RunReport& report, const ExifToolDeployer& deploy) {
  // ExifTool is made ready on every press, also when the checks below refuse the run.
  std::optional<ExifToolPaths> exiftool;
  std::string deployment_error;
  try {
    exiftool = deploy().paths;
  } catch (const std::exception& error) {
    deployment_error = error.what();
  }

  if (!settings.tif_input_path || !settings.tif_output_path || !settings.NU_input_path) {
    std::string missing;
    if (!settings.tif_input_path) missing += ", input folder";
    if (!settings.tif_output_path) missing += ", output folder";
    if (!settings.NU_input_path) missing += ", NU matrix file";
    report.Warning(WarningWithDetail("影像文件路径未输入！", "not chosen: " + missing.substr(2)));
    return RunOutcome::kRefused;
  }
  if (settings.channel_num != 3 && settings.channel_num != 5) {
    report.Warning("channel_num must be 3 or 5");
    return RunOutcome::kRefused;
  }
  // Raw input tags its products; reflectance from radiance products copies their tags.
  if (!exiftool && (settings.image_type == InputType::kRawCaptures || settings.radiation_f)) {
    report.Warning("ExifTool: " + deployment_error);
    return RunOutcome::kRefused;
  }

  report.DisableControls();
  report.ClearLines();
  report.Line("-> " + LocalTimeStamp(std::time(nullptr)), false);

  const ProductKind kind = ProductKind::OfChannelNum(settings.channel_num);
  const int bands = kind.band_count();
  state.path_radiance.assign(bands, 0.0);
  state.atmospheric_slope.assign(bands, 1.0);
  state.atmospheric_intercept.assign(bands, 0.0);

  RunOutcome outcome = RunOutcome::kCompleted;
  try {
    std::optional<ChosenPanels> panels;
    if (settings.radiation_f || settings.SIF_out) {
      panels = RunPanelStage(settings, state, report);
      if (!panels) {
        report.EnableControls();
        return RunOutcome::kRefused;
      }
    }
    std::optional<IrradianceResult> irradiance;
    if (settings.SIF_out) {
      report.Line("-> DIS太阳入射辐照度提取中...");
      report.Progress(0);
      report.Repaint();
      irradiance =
          cal_DIS(*settings.tif_input_path, *settings.tif_output_path, kind, panels->gray_path, panels->gray_L_all,
                  panels->gray_L_all_nocorrect, panels->gray_f, report, settings.secrect_flag);
      if (!irradiance) {
        report.Line("-> DIS辐照度数据异常停止处理！");
        report.EnableControls();
        return RunOutcome::kFailed;
      }
      ReportOverExposedCaptures(*settings.tif_input_path, irradiance->Gain_dls_all, report);
    }
    const fs::path reflectance_folder = *settings.tif_output_path / kReflectanceFolderName;
    if (settings.image_type == InputType::kRadianceProducts && settings.radiation_f) {
      report.Line("-> 反射率影像处理中...");
      ExifToolSession session(exiftool->executable, exiftool->config);
      cal_Image_F(*settings.tif_input_path, reflectance_folder, settings.channel_num, panels->gray_L_nocorrect,
                  panels->gray_f, session, report);
    }
    if (settings.image_type == InputType::kRawCaptures) {
      report.Line(settings.radiation_f ? "-> 辐亮度与反射率影像配准中..." : "-> 辐亮度影像配准中...");
      ExifToolSession session(exiftool->executable, exiftool->config);
      RadianceProductsRequest request;
      request.tif_input_path = *settings.tif_input_path;
      request.tif_output_path_L = *settings.tif_output_path / kRadianceFolderName;
      request.NU_input_path = *settings.NU_input_path;
      request.NU_gray_path = settings.NU_gray_path;
      request.channel_num = settings.channel_num;
      if (settings.radiation_f) {
        request.tif_output_path_f = reflectance_folder;
        request.gray_L = panels->gray_L_nocorrect;
        request.gray_f = panels->gray_f;
      } else {
        request.gray_L.assign(bands, 1.0);
        request.gray_f.assign(bands, 1.0);
      }
      request.position_list_folder = *settings.tif_output_path;
      request.keep_going = settings.keep_going;
      request.threads =
          settings.threads > 0 ? settings.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
      request.registration_mode = settings.registration_mode;
      const ProductsSummary summary = cal_Image(request, session, report);
      if (settings.keep_going) {
        const std::string written = std::to_string(summary.products_written);
        const std::string skipped = std::to_string(summary.skipped.size());
        report.Line("-> 处理结束: 写入产品 " + written + " 个, 跳过捕获组 " + skipped + " 个 (" + written +
                    (summary.products_written == 1 ? " product" : " products") + " written, " + skipped + " of " +
                    std::to_string(summary.groups) + " capture groups skipped)");
        if (!summary.skipped.empty()) outcome = RunOutcome::kSkipped;
      }
    }
    if (settings.SIF_out) {
      report.Line("-> SIF日光诱导叶绿素荧光计算中...");
      report.Progress(0);
      report.Repaint();
      // The radiance products just written, or those of the input folder.
      const fs::path radiance_products = settings.image_type == InputType::kRawCaptures
                                             ? *settings.tif_output_path / kRadianceFolderName
                                             : *settings.tif_input_path;
      cal_SIF(*settings.tif_input_path, radiance_products, *settings.tif_output_path / kSifFolderName,
              settings.channel_num, irradiance->E_all, irradiance->Gain_dls_all, state.path_radiance,
              state.atmospheric_slope, state.atmospheric_intercept, report);
    }
  } catch (const std::exception& error) {
    // Products finished before the failure stay; the one being written never appears.
    report.Line(std::string("-> 处理中止: ") + error.what());
    outcome = RunOutcome::kFailed;
  }
  if (outcome == RunOutcome::kCompleted) report.Line("-> 数据处理已完成...");
  report.EnableControls();
  return outcome;
}

}  // namespace rzcal
