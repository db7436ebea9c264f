// rzcal export RUN_OUTPUT DEST [--radiance] [--float]: a finished run's products as one single-band image
// per capture and band, tagged so that photogrammetry tools take them as one multispectral rig.

#include <chrono>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "core/messages.hpp"
#include "core/stage_progress.hpp"
#include "export/rig_export.hpp"
#include "products/exiftool.hpp"
#include "products/exiftool_deployment.hpp"

namespace rzcal::cli {

int RunExport(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Write a finished run's reflectance (or radiance) products as one single-band TIFF per capture and "
      "band, with the tags photogrammetry tools group a multispectral rig by. Gray-board products are left "
      "out. Refused, with nothing written, when DEST is inside RUN_OUTPUT or holds files that are not an "
      "earlier export of the same run.",
      "rzcal export");
  ExportOptions options;
  app.add_option("RUN_OUTPUT", options.run_output, "Output folder of a finished run")->required();
  app.add_option("DEST", options.destination, "Folder to write the images into (made when missing)")->required();
  app.add_flag("--radiance", options.radiance, "Export the radiance products instead of the reflectance ones");
  app.add_flag("--float", options.float_samples,
               "32-bit float samples as in the product instead of 16-bit samples with scale and offset");
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;
  try {
    const ExifToolDeployment exiftool_paths = DeployExifTool();
    ExifToolSession exiftool(exiftool_paths.paths.executable, exiftool_paths.paths.config);
    StageProgress stage;
    const StageProgress::Clock::time_point start = StageProgress::Clock::now();
    int shown = 0;
    const ExportResult result = ExportRig(options, exiftool, [&](int done, int total) {
      // About every tenth, as the run's lines when standard error is not a terminal.
      if (done * 10 / total == shown && done != total) return;
      shown = done * 10 / total;
      if (!stage.started()) stage.Begin(tr("export"), total, start);
      stage.ItemsDone(done);
      err << "-- " << stage.Text() << "\n";
    });
    out << Fill(tr("-> Exported {0} images of {1} captures from {2} into {3}"),
                {std::to_string(result.files), std::to_string(result.captures), result.products_folder.string(),
                 options.destination.string()})
        << "\n";
    if (result.left_out > 0) {
      out << Fill(tr("-> Left out {0} gray-board product(s): calibration images, not flight images"),
                  {std::to_string(result.left_out)})
          << "\n";
    }
    for (const std::string& skipped : result.unreadable) {
      err << "rzcal export: " << Fill(tr("skipped {0}"), {skipped}) << "\n";
    }
    return result.unreadable.empty() ? kExitOk : kExitFailed;
  } catch (const std::runtime_error& error) {
    // A refusal, a folder that cannot be written, or no ExifTool: each says what and where.
    err << "rzcal export: " << error.what() << "\n";
  }
  return kExitFailed;
}

}  // namespace rzcal::cli
