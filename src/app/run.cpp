#include "app/run.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "app/group_pipeline.hpp"
#include "app/output_folder.hpp"
#include "app/panel_stage.hpp"
#include "app/refusal.hpp"
#include "app/run_summary.hpp"
#include "capture/listing.hpp"
#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "core/messages.hpp"
#include "irradiance/irradiance_stage.hpp"
#include "products/exiftool.hpp"
#include "products/side_files.hpp"
#include "report/report_page.hpp"
#include "sif/sif.hpp"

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

// Products an earlier run left in the output folders for captures this input does not hold: the run
// leaves them alone and says so, so that nobody takes them for this flight's.
void ReportProductsOfOtherCaptures(const RunSettings& settings, ProductKind kind, RunReport& report) {
  std::set<std::string> products, sif_images;
  for (const CaptureGroup& group : GroupCaptures(kind.ListRawImages(*settings.tif_input_path), kind.channel_num())) {
    if (group.images.empty()) continue;
    const std::string product = ProductName(group.images.front().filename().string());
    products.insert(product);
    sif_images.insert(SifName(product));
  }
  const auto report_folder = [&](const char* name, const std::set<std::string>& own,
                                 PathList (*list)(const fs::path&)) {
    const fs::path folder = *settings.tif_output_path / name;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return;
    const PathList listed = list(folder);
    const auto others = std::count_if(listed.begin(), listed.end(),
                                      [&](const fs::path& file) { return !own.contains(file.filename().string()); });
    if (others == 0) return;
    report.Line("-> " + Fill(others == 1 ? tr("{0}: 1 file of another capture is already here; this run leaves it "
                                              "as it is")
                                         : tr("{0}: {1} files of other captures are already here; this run leaves "
                                              "them as they are"),
                             {folder.string(), std::to_string(others)}));
  };
  const auto products_in = [](const fs::path& folder) { return getFileName_RZ300_Multi(folder, ".tif"); };
  report_folder(kRadianceFolderName, products, products_in);
  report_folder(kReflectanceFolderName, products, products_in);
  report_folder(kSifFolderName, sif_images, [](const fs::path& folder) { return getFileName(folder, "_SIF.tif"); });
}

}  // namespace

void ApplyInputSelection(const InputSelection& selection, RunSettings& settings) {
  settings.tif_input_path = selection.tif_input_path;
  settings.NU_input_path = selection.NU_input_path;
  settings.NU_gray_path = selection.NU_gray_path;
  settings.uniform_gray_path = selection.uniform_gray_path;
}

namespace {

// The settings that decide a run's results, as text: shards of one run must agree on every one of them
// (the thread count changes nothing, and each shard's range is its own).
std::string ShardSettingsText(const RunSettings& settings) {
  using Json = nlohmann::ordered_json;
  const auto panel_set = [](const PanelSet& set) {
    Json images = Json::array();
    for (const fs::path& image : set.images) images.push_back(image.string());
    Json homographies = nullptr;
    if (set.homographies) {
      homographies = Json::array();
      for (const auto& group : *set.homographies) {
        Json slots = Json::array();
        for (const auto& matrix : group) {
          slots.push_back(matrix ? Json(std::vector<double>(matrix->val, matrix->val + 9)) : Json(nullptr));
        }
        homographies.push_back(std::move(slots));
      }
    }
    return Json{{"images", images}, {"gray_area", set.gray_area}, {"homographies", homographies}};
  };
  Json f_all = Json::array();
  for (const ReflectanceRow& row : settings.f_all.f_all) {
    Json entries = Json::array();
    for (const ReflectanceEntry& entry : row) entries.push_back(entry.value);
    f_all.push_back(std::move(entries));
  }
  const Json json = {
      {"input", settings.tif_input_path ? settings.tif_input_path->string() : ""},
      {"nu_matrix", settings.NU_input_path ? settings.NU_input_path->string() : ""},
      {"gray_board", settings.NU_gray_path ? settings.NU_gray_path->string() : ""},
      {"channel_num", settings.channel_num},
      {"image_type", static_cast<int>(settings.image_type)},
      {"reflectance", settings.radiation_f},
      {"sif", settings.SIF_out},
      {"diagnostic", settings.secrect_flag},
      {"keep_going", settings.keep_going},
      {"registration", settings.registration_mode == RegistrationMode::kFast ? "fast" : "exact"},
      {"ground", panel_set(settings.ground)},
      {"airborne", panel_set(settings.airborne)},
      {"gray_number", settings.gray_number},
      {"f_all", f_all},
      {"shards", settings.shard ? settings.shard->count : 1},
  };
  return json.dump();
}

// Every wait on ExifTool has an end, and a stop asked for ends it too.
ExifToolWaits ExifToolWaitsOf(const RunSettings& settings, RunReport& report) {
  ExifToolWaits waits;
  waits.answer_timeout = std::chrono::milliseconds(static_cast<long long>(settings.exiftool_timeout_seconds * 1000));
  waits.stop_requested = [&report] { return report.StopRequested(); };
  return waits;
}

// Whether the output folder holds what a page can show: a product or the workbook.
bool HoldsResults(const fs::path& output) {
  std::error_code error;
  for (const char* folder : {kRadianceFolderName, kReflectanceFolderName}) {
    if (fs::is_directory(output / folder, error) && !getFileName_RZ300_Multi(output / folder, ".tif").empty())
      return true;
  }
  return fs::exists(output / kIrradianceWorkbookName, error);
}

// What the page of the run needs beyond the output folder's other files.
// Paths absolute, so that `rzcal report` finds the panel images from any folder.
RunRecord RecordOf(const RunSettings& settings) {
  const auto absolute = [](std::vector<fs::path> paths) {
    for (fs::path& path : paths) path = fs::absolute(path);
    return paths;
  };
  RunRecord record;
  record.input_folder = fs::absolute(*settings.tif_input_path);
  record.bands = ProductKind::OfChannelNum(settings.channel_num).band_count();
  record.shards = settings.shard ? settings.shard->count : 1;
  record.ground = {absolute(settings.ground.images), settings.ground.gray_area, settings.gray_number[0]};
  record.airborne = {absolute(settings.airborne.images), settings.airborne.gray_area, settings.gray_number[1]};
  return record;
}

// Before the first file of the run: whose products these are, and no parts of earlier shards that a
// merge would put over this run's side files.
void PrepareOutputFolder(const RunSettings& settings) {
  if (settings.image_type == InputType::kRawCaptures || settings.radiation_f || settings.SIF_out) {
    fs::create_directories(*settings.tif_output_path);
    WriteOutputManifest(*settings.tif_output_path, {*settings.tif_input_path, ShardSettingsText(settings)});
    if (!settings.shard) fs::remove_all(*settings.tif_output_path / kShardsFolderName);
  }
}

void SummarisePanels(const RunSettings& settings, const ChosenPanels& panels, RunSummary& summary) {
  const bool ground = panels.set == PanelSetId::kGround;
  summary.panel_set = ground ? tr("ground") : tr("airborne");
  summary.panel_levels = settings.gray_number[ground ? 0 : 1];
}

// What the page shows of the panels: the set, their radiance and reflectance, the path radiance and the
// atmospheric line.
void RecordPanels(const ChosenPanels& panels, RunRecord& record) {
  record.panel_set = panels.set == PanelSetId::kGround ? "ground" : "airborne";
  record.panel_radiance = panels.gray_L_nocorrect;
  record.panel_reflectance = panels.gray_f;
  record.path_radiance = panels.path_radiance;
  record.atmospheric_slope = panels.atmospheric_slope;
  record.atmospheric_intercept = panels.atmospheric_intercept;
}

// What the page shows of the irradiance stage: the captures it read, their flight lines and sky verdicts.
void RecordIrradiance(const IrradianceResult& irradiance, RunRecord& record) {
  for (const std::string& first_image : irradiance.first_images) {
    record.irradiance_products.push_back(ProductName(first_image));
  }
  record.flight_lines = irradiance.flight_lines;
  record.clear_sky = irradiance.clear_sky;
}

// `cal_DIS`: the irradiance of every capture, calibrated over the chosen panels. Nullopt when it stopped.
std::optional<IrradianceResult> RunIrradianceStage(const RunSettings& settings, ProductKind kind,
                                                   const ChosenPanels& panels, RunReport& report, RunSummary& summary) {
  report.Line("-> DIS太阳入射辐照度提取中...");
  report.Progress(0);
  report.Repaint();
  // Every shard needs the irradiance of its captures; the workbook of the flight is the first one's.
  const bool whole_flight_files = !settings.shard || settings.shard->index == 1;
  std::optional<IrradianceResult> irradiance =
      cal_DIS(*settings.tif_input_path, *settings.tif_output_path, kind, panels.gray_path, panels.gray_L_all,
              panels.gray_L_all_nocorrect, panels.gray_f, report, settings.secrect_flag, whole_flight_files);
  if (!irradiance) {
    report.Line("-> DIS辐照度数据异常停止处理！");
    return std::nullopt;
  }
  ReportOverExposedCaptures(*settings.tif_input_path, irradiance->Gain_dls_all, report);
  for (std::size_t i = 0; i < irradiance->Gain_dls_all.size(); ++i) {
    if (irradiance->Gain_dls_all[i] != 1) summary.over_exposed.push_back(CaptureRowName(irradiance->first_images[i]));
  }
  return irradiance;
}

// `cal_Image_F`: reflectance products from the radiance products of the input folder, when asked for.
// Returns the products SIF is computed from: the input folder's.
std::vector<fs::path> RunReflectanceFromProducts(const RunSettings& settings, const std::optional<ChosenPanels>& panels,
                                                 const ExifToolPaths& exiftool, RunReport& report,
                                                 RunSummary& summary) {
  std::vector<fs::path> sif_products = getFileName_RZ300_Multi(*settings.tif_input_path, ".tif");
  if (settings.radiation_f) {
    report.Line("-> 反射率影像处理中...");
    ExifToolSession session(exiftool.executable, exiftool.config, ExifToolWaitsOf(settings, report));
    summary.reflectance_products =
        cal_Image_F(*settings.tif_input_path, *settings.tif_output_path / kReflectanceFolderName, settings.channel_num,
                    panels->gray_L_nocorrect, panels->gray_f, session, report);
  }
  return sif_products;
}

// What `cal_Image` is asked for: radiance products, reflectance ones divided by the chosen panels' radiance
// when asked for (else by 1), the side files in the output folder or the shard's part of it.
RadianceProductsRequest RadianceRequest(const RunSettings& settings, ProductKind kind,
                                        const std::optional<ChosenPanels>& panels) {
  RadianceProductsRequest request;
  request.tif_input_path = *settings.tif_input_path;
  request.tif_output_path_L = *settings.tif_output_path / kRadianceFolderName;
  request.NU_input_path = *settings.NU_input_path;
  request.NU_gray_path = settings.NU_gray_path;
  request.channel_num = settings.channel_num;
  if (settings.radiation_f) {
    request.tif_output_path_f = *settings.tif_output_path / kReflectanceFolderName;
    request.gray_L = panels->gray_L_nocorrect;
    request.gray_f = panels->gray_f;
  } else {
    request.gray_L.assign(kind.band_count(), 1.0);
    request.gray_f.assign(kind.band_count(), 1.0);
  }
  request.position_list_folder = *settings.tif_output_path;
  request.keep_going = settings.keep_going;
  request.threads =
      settings.threads > 0 ? settings.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  request.registration_mode = settings.registration_mode;
  if (settings.shard) {
    request.shard = settings.shard;
    request.side_files_folder = ShardFolder(*settings.tif_output_path, *settings.shard);
    request.position_list_folder = *request.side_files_folder;
  }
  return request;
}

// With --keep-going, what was written and what was skipped.
void ReportKeptGoing(const ProductsSummary& products, RunReport& report) {
  const std::string written = std::to_string(products.products_written);
  const std::string skipped = std::to_string(products.skipped.size());
  report.Line("-> 处理结束: 写入产品 " + written + " 个, 跳过捕获组 " + skipped + " 个 (" + written +
              (products.products_written == 1 ? " product" : " products") + " written, " + skipped + " of " +
              std::to_string(products.groups) + " capture groups skipped)");
}

// `cal_Image`: the radiance (and reflectance) products of the raw captures. Returns the products SIF is
// computed from: those this run wrote.
std::vector<fs::path> RunProductStage(const RunSettings& settings, ProductKind kind,
                                      const std::optional<ChosenPanels>& panels, const ExifToolPaths& exiftool,
                                      RunReport& report, RunSummary& summary) {
  report.Line(settings.radiation_f ? "-> 辐亮度与反射率影像配准中..." : "-> 辐亮度影像配准中...");
  ExifToolSession session(exiftool.executable, exiftool.config, ExifToolWaitsOf(settings, report));
  const RadianceProductsRequest request = RadianceRequest(settings, kind, panels);
  const ProductsSummary products = cal_Image(request, session, report);
  summary.groups = static_cast<std::size_t>(products.groups);
  summary.shard_range = products.range;
  summary.radiance_products = products.products_written;
  if (settings.radiation_f) summary.reflectance_products = products.products_written;
  summary.skipped = products.skipped;
  summary.fallbacks = products.fallbacks;
  summary.gray_boards = products.gray_boards;
  std::vector<fs::path> sif_products;
  for (const std::string& product : products.products) sif_products.push_back(request.tif_output_path_L / product);
  if (settings.keep_going) ReportKeptGoing(products, report);
  return sif_products;
}

// `cal_SIF`: SIF images of `products`, each with its own capture's irradiance and the panel stage's path
// radiance and atmospheric line.
void RunSifStage(const RunSettings& settings, const ChosenPanels& panels, const IrradianceResult& irradiance,
                 const std::vector<fs::path>& products, RunReport& report, RunSummary& summary) {
  report.Line("-> SIF日光诱导叶绿素荧光计算中...");
  report.Progress(0);
  report.Repaint();
  SifRequest request{*settings.tif_input_path,
                     products,
                     *settings.tif_output_path / kSifFolderName,
                     settings.channel_num,
                     {{}, irradiance.E_all, irradiance.Gain_dls_all},
                     {panels.path_radiance, panels.atmospheric_slope, panels.atmospheric_intercept}};
  // This run's products only, each with its own capture's irradiance.
  for (const std::string& first_image : irradiance.first_images) {
    request.irradiance.product_of_group.push_back(ProductName(first_image));
  }
  summary.sif_images = 0;
  const SifSummary sif = cal_SIF(request, report);
  summary.sif_images = sif.written;
  summary.sif_without = sif.skipped;
  summary.sif_failed = sif.failed;
  if (sif.failed > 0) {
    report.Line("-> " + Fill(tr("Finished, but {0} SIF image(s) asked for could not be made (listed below)"),
                             {std::to_string(sif.failed)}));
  }
}

// The run's stages in their order, from the panel stage to SIF; what a stage finds is passed to the stages
// that use it. What they made goes into `summary`, what the run's page needs into `record`.
RunSummary::End RunStages(const RunSettings& settings, RunReport& report, const ExifToolPaths& exiftool,
                          RunSummary& summary, RunRecord& record) {
  const ProductKind kind = ProductKind::OfChannelNum(settings.channel_num);
  if (settings.image_type == InputType::kRawCaptures) ReportProductsOfOtherCaptures(settings, kind, report);

  std::optional<ChosenPanels> panels;
  if (settings.radiation_f || settings.SIF_out) {
    panels = RunPanelStage(settings, report);
    if (!panels) return RunSummary::End::kRefused;
  }
  PrepareOutputFolder(settings);
  if (panels) {
    SummarisePanels(settings, *panels, summary);
    RecordPanels(*panels, record);
  }

  std::optional<IrradianceResult> irradiance;
  if (settings.SIF_out) {
    irradiance = RunIrradianceStage(settings, kind, *panels, report, summary);
    if (!irradiance) return RunSummary::End::kFailed;
    RecordIrradiance(*irradiance, record);
  }

  const std::vector<fs::path> sif_products =
      settings.image_type == InputType::kRadianceProducts
          ? RunReflectanceFromProducts(settings, panels, exiftool, report, summary)
          : RunProductStage(settings, kind, panels, exiftool, report, summary);

  if (settings.SIF_out) RunSifStage(settings, *panels, *irradiance, sif_products, report, summary);
  return RunSummary::End::kCompleted;
}

}  // namespace

std::vector<Refusal> RunSettings::Check(const std::optional<Refusal>& exiftool_missing) const {
  std::vector<Refusal> problems;
  if (!tif_input_path || !tif_output_path || !NU_input_path) {
    std::vector<std::string> missing;
    if (!tif_input_path) missing.push_back(tr("input folder"));
    if (!tif_output_path) missing.push_back(tr("output folder"));
    if (!NU_input_path) missing.push_back(tr("NU matrix file"));
    std::string list;
    for (const std::string& item : missing) list += (list.empty() ? "" : ", ") + item;
    problems.push_back({"影像文件路径未输入！", Fill(tr("not chosen: {0}"), {list}),
                        tr("choose the input folder (原始影像文件) and the output folder (输出影像文件)")});
  }
  if (!ProductKind::TryOfChannelNum(channel_num)) problems.push_back({"channel_num must be 3 or 5", "", ""});
  // Reflectance from radiance products has no order of groups to divide.
  if (shard && image_type != InputType::kRawCaptures) {
    problems.push_back(
        {tr("A run of radiance products cannot be divided into shards"), "", tr("run it whole, without --shard")});
  }
  // Raw input tags its products; reflectance from radiance products copies their tags.
  if (exiftool_missing && (image_type == InputType::kRawCaptures || radiation_f)) {
    problems.push_back(*exiftool_missing);
  }
  // ExifTool is handed the products' paths one per line: a folder it cannot be given would stop the run
  // at its first product, after the workbook was written.
  for (const std::optional<fs::path>& folder : {tif_output_path, tif_input_path}) {
    if (!folder || ExifToolCanTake(folder->string())) continue;
    problems.push_back({tr("Folder path not usable"),
                        QuotedText(folder->string(), 4096) + tr(": holds a line break, which ExifTool cannot be given"),
                        tr("rename the folder")});
  }
  return problems;
}

Refusal OtherFlightRefusal(const RunSettings& settings, const std::string& other_input) {
  return {tr("The output folder holds the products of another flight"),
          Fill(tr("{0} holds the products of {1}; this run's input is {2}"),
               {settings.tif_output_path->string(), other_input, settings.tif_input_path->string()}),
          tr("choose another output folder, or give --replace to write this flight's products over them")};
}

namespace {

RunOutcome OutcomeOf(RunSummary::End end, bool skipped) {
  switch (end) {
    case RunSummary::End::kCompleted:
      return skipped ? RunOutcome::kSkipped : RunOutcome::kCompleted;
    case RunSummary::End::kRefused:
      return RunOutcome::kRefused;
    case RunSummary::End::kStopped:
      return RunOutcome::kStopped;
    case RunSummary::End::kFailed:
      return RunOutcome::kFailed;
  }
  return RunOutcome::kFailed;
}

}  // namespace

RunOutcome start_cal(const RunSettings& settings, RunReport& front_end, const ExifToolDeployer& deploy) {
  const auto began = std::chrono::steady_clock::now();
  // ExifTool is made ready on every press, also when the checks below refuse the run.
  std::optional<ExifToolPaths> exiftool;
  std::string deployment_error;
  std::string deployment_advice = tr("install ExifTool (Debian package libimage-exiftool-perl)");
  try {
    exiftool = deploy().paths;
  } catch (const ExifToolConfigMissing& error) {
    deployment_error = error.what();
    deployment_advice = tr("install rzcal again: its data folder, which holds exiftool_config, is missing");
  } catch (const std::exception& error) {
    deployment_error = error.what();
  }
  std::optional<Refusal> exiftool_missing;
  if (!exiftool) exiftool_missing = Refusal{"ExifTool: " + deployment_error, "", deployment_advice};
  if (const std::vector<Refusal> problems = settings.Check(exiftool_missing); !problems.empty()) {
    Refuse(front_end, problems);
    return RunOutcome::kRefused;
  }
  // Shards of one run write into one folder side by side; anything else has the folder to itself.
  const std::optional<FileLock> output_lock = TryLockFolder(*settings.tif_output_path, !settings.shard);
  if (!output_lock) {
    Refuse(front_end, {tr("Another run is writing into the output folder"), settings.tif_output_path->string(),
                       tr("wait until it has finished, or choose another output folder")});
    return RunOutcome::kRefused;
  }
  if (!settings.replace) {
    if (const std::optional<std::string> other = OtherFlightIn(*settings.tif_output_path, *settings.tif_input_path)) {
      Refuse(front_end, OtherFlightRefusal(settings, *other));
      return RunOutcome::kRefused;
    }
  }

  RecordingRunReport report(front_end);
  report.DisableControls();
  report.ClearLines();
  report.Line("-> " + LocalTimeStamp(std::time(nullptr)), false);

  RunSummary summary;
  summary.output = *settings.tif_output_path;
  RunRecord record = RecordOf(settings);
  try {
    // A shard run again starts its parts afresh: nothing of an earlier attempt may reach the merge.
    if (settings.shard) {
      const fs::path parts = ShardFolder(*settings.tif_output_path, *settings.shard);
      fs::remove_all(parts);
      fs::create_directories(parts);
    }
    summary.end = RunStages(settings, report, *exiftool, summary, record);
  } catch (const RunStopped&) {
    report.Line("-> " + tr("Stopped by the operator after the last whole product"));
    summary.end = RunSummary::End::kStopped;
  } catch (const std::exception& error) {
    // Products finished before the failure stay; the one being written never appears.
    report.Line(std::string("-> 处理中止: ") + error.what());
    summary.end = RunSummary::End::kFailed;
  }
  // A run that skipped capture groups said so in its own line instead.
  if (summary.end == RunSummary::End::kCompleted && summary.skipped.empty() && summary.sif_failed == 0) {
    report.Line("-> 数据处理已完成...");
  }
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  summary.stage = report.stage();
  summary.stage_done = report.stage_done();
  summary.stage_items = report.stage_items();
  // A page of what the folder holds after the run; a shard's comes with the merge, from the side files of
  // the whole flight.
  const bool page = summary.end != RunSummary::End::kRefused && HoldsResults(*settings.tif_output_path);
  if (page && !settings.shard) summary.report_page = *settings.tif_output_path / kReportPageName;
  for (const std::string& line : SummaryLines(summary)) report.Summary(line);
  // A shard keeps its part of the run log, as of the other side files, for the merge.
  const fs::path log_folder =
      settings.shard ? ShardFolder(*settings.tif_output_path, *settings.shard) : *settings.tif_output_path;
  try {
    std::error_code error;
    if (fs::is_directory(log_folder, error)) AppendRunLog(log_folder, report.lines());
    if (settings.shard && summary.end == RunSummary::End::kCompleted) {
      WriteShardRecord(*settings.tif_output_path,
                       {*settings.shard, summary.shard_range, summary.groups, ShardSettingsText(settings)});
    }
  } catch (const std::exception& error) {
    front_end.Line("-> " + Fill(tr("The run log was not written: {0}"), {error.what()}));
  }
  if (page) {
    record.end = summary.end == RunSummary::End::kStopped  ? "stopped"
                 : summary.end == RunSummary::End::kFailed ? "failed"
                 : !summary.skipped.empty()                ? "skipped"
                 : summary.sif_failed > 0                  ? "incomplete"
                                                           : "completed";
    try {
      WriteRunRecord(*settings.tif_output_path, record);
      if (summary.report_page) WriteReportPage(*settings.tif_output_path);
    } catch (const std::exception& error) {
      front_end.Line("-> " + Fill(tr("The report was not written: {0}"), {error.what()}));
    }
  }
  report.EnableControls();
  return OutcomeOf(summary.end, !summary.skipped.empty() || summary.sif_failed > 0);
}

}  // namespace rzcal
