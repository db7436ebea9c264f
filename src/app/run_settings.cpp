/*
 * Builds the settings of one run from a session, the front end's overrides, a reflectance table
 * and a checked input folder. For a run without a window, SettingsForHeadlessRun first picks the
 * table, checks the input, compares the bands and makes the output folder, then hands the results
 * to MakeRunSettings. MakeRunSettings settles which source wins for each field and calls
 * ApplyPanelMarking for the panels. UnreadCellRefusal works on settings already made, since it
 * needs to know which products are wanted.
 */
#include "app/run_settings.hpp"

#include "capture/listing.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/program_folders.hpp"
#include "core/run_report.hpp"

namespace rzcal {

// Panel sets and level counts are replaced even when the session's are empty. The table is
// replaced only when the session has one, so otherwise the one already in `settings` stays.
void ApplyPanelMarking(const SessionFile& session, RunSettings& settings) {
  settings.ground = session.ground;
  settings.airborne = session.airborne;
  settings.gray_number = session.gray_number;
  if (session.f_all) settings.f_all = *session.f_all;
}

RunSettings MakeRunSettings(const SessionFile& session, const RunOverrides& overrides, const RunReflectanceTable& table,
                            const std::optional<InputSelection>& input, InputType type) {
  RunSettings settings;
  // The override wins over the session, and the session over the default. Band count and
  // channel_num are different scales: 8 bands become channel_num 5. A count that fits no product
  // kind falls back to the default kind here, without a message.
  const int bands = overrides.bands.value_or(session.bands.value_or(ProductKind::Default().band_count()));
  settings.channel_num = ProductKind::OfBandCount(bands).value_or(ProductKind::Default()).channel_num();
  settings.image_type = type;
  if (input) {
    ApplyInputSelection(*input, settings);
    // Radiance products have the band count they were made with.
    if (input->channel_num) settings.channel_num = *input->channel_num;
  }
  // When neither side names a folder this stays empty; nothing is made up here.
  settings.tif_output_path = overrides.output ? overrides.output : session.output_folder;
  settings.radiation_f = overrides.reflectance.value_or(session.reflectance.value_or(false));
  settings.SIF_out = overrides.sif.value_or(session.sif.value_or(false));
  settings.secrect_flag = overrides.diagnostic;
  settings.keep_going = overrides.keep_going;
  settings.threads = overrides.threads;
  // Assigned only when given, so that the default wait in RunSettings survives.
  if (overrides.exiftool_timeout_seconds) settings.exiftool_timeout_seconds = *overrides.exiftool_timeout_seconds;
  settings.registration_mode = overrides.registration_mode;
  settings.shard = overrides.shard;
  settings.replace = overrides.replace;
  ApplyPanelMarking(session, settings);
  // Must follow ApplyPanelMarking, which may have just written the session's own table into f_all.
  // The table passed in has the last word, so that values, source and file to keep them in belong
  // together.
  settings.f_all = table.table;
  settings.f_all_source = table.source;
  settings.reflectance_table_file = table.keep_in;
  return settings;
}

// Names one cell only, the first in map order: column before band. With bad cells at (2, 1) and
// (1, 5), the message is about (1, 5). A run that wants radiance products alone is let through,
// whatever the cells show.
std::optional<Refusal> UnreadCellRefusal(const RunSettings& settings, const UnreadReflectanceCells& unread) {
  if (!(settings.radiation_f || settings.SIF_out) || unread.empty()) return std::nullopt;
  const auto& [cell, text] = *unread.begin();
  return Refusal{tr("A panel reflectance cell holds no number"),
                 Fill(tr("{0}, {1}: {2} is not a number"), {cell.first == 1 ? "灰板1反射率" : "灰板2反射率",
                                                            ReflectanceBandLabel(cell.second), QuotedText(text)}),
                 tr("type the panel's reflectance there as a number, such as 0.5")};
}

std::optional<RunSettings> SettingsForHeadlessRun(const SessionFile& session,
                                                  const std::optional<std::filesystem::path>& session_file,
                                                  const std::filesystem::path& input, const RunOverrides& overrides,
                                                  RunReport& report) {
  // Dereferenced before any check, so the caller must have set the output folder. In the same way,
  // `session_file` must be set whenever the session holds a table.
  const std::filesystem::path& output = *overrides.output;
  RunReflectanceTable table;
  table.keep_in = ReflectanceFilePath(ExecutableFolder());
  if (session.f_all) {
    table.table = *session.f_all;
    table.source = session_file->string() + " (f_all)";
  } else {
    // As the window starts: the table kept by the last run.
    const std::filesystem::path load_from = ReflectanceFileToLoad(*table.keep_in, ExecutableFolder());
    // A load warning does not stop the run, which goes on with the table that was returned.
    LoadedReflectanceTable loaded = LoadReflectanceTable(load_from);
    if (!loaded.warning.empty()) report.Warning(loaded.warning);
    table.table = std::move(loaded.table);
    table.source = load_from.string();
    // Zeros that stand in for a missing or malformed file are nothing to keep.
    if (!loaded.read) table.keep_in.reset();
  }

  // An exception from here on becomes a warning and an empty result, so the caller needs no
  // handler for an unreadable input folder.
  try {
    const InputType type = DetectInputType(input);
    const InputFolderCheck check = CheckInputFolder(input, type);
    if (!check.selection) {
      report.Warning(WarningWithDetail(check.warning, check.detail));
      return std::nullopt;
    }
    // Compared as product kinds because one side is a channel_num and the other a band count:
    // products with 5 match a request for 8. Only an explicit override can clash; a differing
    // count in the session gives way to the products' own in MakeRunSettings.
    if (check.selection->channel_num && overrides.bands &&
        ProductKind::TryOfChannelNum(*check.selection->channel_num) != ProductKind::OfBandCount(*overrides.bands)) {
      const int product_bands = ProductKind::OfChannelNum(*check.selection->channel_num).band_count();
      report.Warning(WarningWithDetail("辐亮度影像波段数量不匹配RZ300！",
                                       input.string() + ": the radiance products hold " +
                                           std::to_string(product_bands) + " bands, --bands asks for " +
                                           std::to_string(*overrides.bands)));
      return std::nullopt;
    }
    if (check.needs_gray_board_consent) {
      // The window asks; on the command line, going on is the operator's evident intent, so say it and go on.
      report.Warning(
          WarningWithDetail("未找到均匀灰板影像，无法进行均匀性校正！继续处理，不做均匀性校正。", check.detail));
    }
    // Made only after the input has passed, so a refused input leaves no new folder behind. The
    // inner handler is needed because filesystem_error is also a std::exception: the outer one
    // would blame the input folder.
    try {
      rzcal::create_directory(output);
    } catch (const std::filesystem::filesystem_error& error) {
      report.Warning(WarningWithDetail("输出文件夹无法创建！", output.string() + ": " + error.code().message()));
      return std::nullopt;
    }
    return MakeRunSettings(session, overrides, table, check.selection, type);
  } catch (const std::exception& error) {
    report.Warning(WarningWithDetail("输入文件夹无法读取！", error.what()));
    return std::nullopt;
  }
}

}  // namespace rzcal
