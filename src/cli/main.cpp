// rzcal: one executable, subcommands dispatched to RunXxx functions.

#include <array>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <string_view>
#include <vector>

#include "capture/metadata.hpp"
#include "cli/commands.hpp"
#include "core/heap_settings.hpp"
#include "core/messages.hpp"
#include "core/program_folders.hpp"

namespace {

using rzcal::cli::Arguments;

// One row of the command table. The name is compared whole and case-sensitively with the first
// argument, and what run returns becomes the exit status of the process.
struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(const Arguments&, std::ostream&, std::ostream&);
};

// Both the dispatch in main and the usage text read this table, so a new row is reachable and
// listed at once, in the order given here. Keep the array size equal to the number of rows: a
// larger size still compiles and leaves a row with an empty name and a null run.
constexpr std::array<Command, 8> kCommands = {{
    {"list", "list the capture groups, NU matrix file and gray-board images of a raw folder", rzcal::cli::RunList},
    {"inspect", "show the metadata, calibration record and DLS readings of one raw image", rzcal::cli::RunInspect},
    {"run", "process raw captures into registered radiance products", rzcal::cli::RunProcess},
    {"simulate", "write a synthetic raw capture folder", rzcal::cli::RunSimulate},
    {"mark", "mark the reference panels of a session file's panel set in windows", rzcal::cli::RunMark},
    {"merge", "put together the side files of a run divided into shards (--shard K/N)", rzcal::cli::RunMerge},
    {"export", "write a run's products as single-band images for photogrammetry tools", rzcal::cli::RunExport},
    {"report", "write a run's page, OUT/report.html, again from its output folder", rzcal::cli::RunReportPage},
}};

void PrintUsage(std::ostream& out) {
  out << "rzcal: radiance, reflectance, irradiance and SIF from the raw captures of the five-camera rig.\n\n"
         "Usage: rzcal                      (opens the window)\n"
         "       rzcal --session FILE       (opens the window with a session file loaded)\n"
         "       rzcal COMMAND [OPTIONS]\n"
         "       rzcal COMMAND --help\n"
         "       rzcal --version            (versions of rzcal and the libraries it runs with)\n\n"
         "The manual page rzcal(1) describes every command, option and file.\n\n"
         "Commands:\n";
  for (const Command& command : kCommands) {
    // The width holds for the next output only, so it pads the name and not the summary: "list" is
    // followed by six spaces. A name of ten or more characters would run straight into its
    // summary.
    out << "  " << std::left << std::setw(10) << command.name << command.summary << "\n";
  }
}

// The message catalog: beside the executable in the build tree, in share/locale once installed.
std::vector<std::filesystem::path> CatalogFolders() {
  return {rzcal::ExecutableFolder() / "locale", rzcal::InstalledDataFolder().parent_path() / "locale"};
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args(argv + 1, argv + argc);
  // The empty check must come first, because args[0] does not exist when rzcal is started without
  // arguments. The window branch returns, so the code after it can read args[0] freely.
  const bool window = args.empty() || args[0] == "--session";
  rzcal::InitialiseMessages(window ? rzcal::MessageLanguage::kChinese : rzcal::MessageLanguage::kFromLocale,
                            CatalogFolders());
  if (window) {
    rzcal::InitialiseMetadataReading();
    rzcal::KeepLargePlanesInHeap();
    // The window gets the whole list, with --session still in front, whereas a command gets its
    // arguments without its own name.
    return rzcal::cli::RunWindow(args, std::cout, std::cerr);
  }
  if (args[0] == "--help" || args[0] == "-h") {
    PrintUsage(std::cout);
    return rzcal::cli::kExitOk;
  }
  if (args[0] == "--version")
    return rzcal::cli::RunVersion(Arguments(args.begin() + 1, args.end()), std::cout, std::cerr);
  for (const Command& command : kCommands) {
    if (args[0] == command.name) {
      rzcal::InitialiseMetadataReading();
      // OpenCV's failures reach us as exceptions and are reported in the run's words; its own log lines
      // would only repeat them. OPENCV_LOG_LEVEL still lets a developer see them.
      if (std::getenv("OPENCV_LOG_LEVEL") == nullptr) {
        // Only an unset variable leads here; one set to an empty string counts as present and
        // leaves the level alone.
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
      }
      rzcal::KeepLargePlanesInHeap();
      // For "rzcal run --help", RunProcess receives just "--help", so each command answers for its
      // own options.
      return command.run(Arguments(args.begin() + 1, args.end()), std::cout, std::cerr);
    }
  }
  std::cerr << "rzcal: unknown command \"" << args[0] << "\"\n\n";
  PrintUsage(std::cerr);
  return rzcal::cli::kExitUsage;
}
