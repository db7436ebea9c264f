// rzcal report OUT: the page of a run, OUT/report.html, made again from the output folder's files.

#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "report/report_page.hpp"

namespace rzcal::cli {

// Hands the folder to WriteReportPage and prints the path it returns. Success returns from inside
// the try block; a failure falls through to the last line.
int RunReportPage(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Write OUT/report.html again from the files of an output folder (run.log, gps.txt, registration.csv, "
      "the irradiance workbook, the products): a run's summary, flight track, irradiance, panels, "
      "registration, quicklooks and SIF on one page that needs nothing else to open.",
      "rzcal report");
  std::filesystem::path output;
  app.add_option("OUT", output, "Output folder of a run (a merged sharded run too)")
      ->required()
      ->check(CLI::ExistingDirectory);
  // A value here means the command is already over, with help shown or the arguments refused. Past
  // this line, output names a folder that existed when it was checked.
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;
  try {
    const std::filesystem::path page = WriteReportPage(output);
    out << "-> " << Fill(tr("Report: {0}"), {page.string()}) << "\n";
    return kExitOk;
  } catch (const std::exception& error) {
    // Errors go to err, so standard output carries a path just when a page was written.
    err << "rzcal report: " << error.what() << "\n";
  }
  return kExitFailed;
}

}  // namespace rzcal::cli
