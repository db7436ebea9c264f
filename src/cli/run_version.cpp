// rzcal --version: the program's version and those of the libraries and programs it runs with, for a bug
// report or a check after installing.

#include <gdal.h>

#include <opencv2/core/utility.hpp>

#include "cli/commands.hpp"
#include "gui/tcl_interp.hpp"
#include "products/exiftool.hpp"
#include "products/exiftool_deployment.hpp"

namespace rzcal::cli {
namespace {

std::string FirstLine(const std::string& text) {
  const std::size_t end = text.find_first_of("\r\n");
  return text.substr(0, end);
}

// The version ExifTool gives for "-ver", and where it is; or why there is none.
std::string ExifToolVersion() {
  const std::optional<std::filesystem::path> exiftool = FindExifToolProgram();
  if (!exiftool) {
    return "not found beside the executable, in " + InstalledDataFolder().string() +
           " or on PATH (Debian: libimage-exiftool-perl)";
  }
  try {
    const ExifToolResult result = RunExifToolOnce(*exiftool, {"-ver"});
    const std::string version = FirstLine(result.output);
    if (!result.success || version.empty()) {
      return exiftool->string() + " did not tell its version (exit status " + std::to_string(result.exit_status) + ")";
    }
    return version + " (" + exiftool->string() + ")";
  } catch (const std::exception& error) {
    return exiftool->string() + " did not start: " + error.what();
  }
}

}  // namespace

int RunVersion(const Arguments& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "rzcal --version takes no arguments\n";
    return kExitUsage;
  }
  const gui::ToolkitVersions toolkit = gui::TclTkVersions();
  out << "rzcal " << RZCAL_VERSION << "\n"
      << "OpenCV " << cv::getVersionString() << "\n"
      << "GDAL " << GDALVersionInfo("RELEASE_NAME") << "\n"
      << "Tcl " << toolkit.tcl << ", Tk " << toolkit.tk << "\n"
      << "ExifTool " << ExifToolVersion() << "\n";
  return kExitOk;
}

}  // namespace rzcal::cli
