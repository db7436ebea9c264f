// rzcal run [--session FILE] --input DIR --output OUT [--bands 3|8] [--[no-]reflectance] [--[no-]sif]
// [--diagnostic] [--keep-going] [--replace] [--registration exact|fast] [--threads N]
// [--exiftool-timeout SECONDS] [--verbose]: the processing run without the window.
// Result-pane lines go to standard output, the progress bar and warnings to standard error.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "app/run.hpp"
#include "app/run_settings.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "core/stage_progress.hpp"
#include "products/exiftool_deployment.hpp"
#include "session/session_file.hpp"

namespace rzcal::cli {
namespace {

// Ctrl+C, or SIGTERM (what `timeout` and a cluster scheduler at its time limit send), asks the run to stop
// after the product it is writing; a second one ends the process at once.
std::atomic<bool> stop_requested{false};

// exchange hands back the flag's earlier value, so the first signal just raises the flag and
// returns, leaving the run to find it through StopRequested. SIGINT and SIGTERM share the one
// flag: a Ctrl+C followed by a SIGTERM counts as first and second.
extern "C" void RequestStop(int signal_number) {
  if (stop_requested.exchange(true)) {
    // The default action must be back before the raise. Otherwise the raised signal would come
    // into this handler again instead of ending the process.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }
}

// Prints a run's reports on two streams, which it holds by reference and which must outlive it.
// The rule it keeps: bar_shown_ is true while the cursor stands on an unfinished bar line, and
// whatever prints text of its own on a terminal calls EndBar first, so that text does not run on
// behind the bar.
class ConsoleReport : public RunReport {
 public:
  ConsoleReport(std::ostream& out, std::ostream& err, bool terminal, bool verbose)
      : out_(out), err_(err), terminal_(terminal), verbose_(verbose) {}
  // Ends a bar still on the screen whichever way RunProcess returns, so the shell's prompt starts
  // on a line of its own.
  ~ConsoleReport() override { EndBar(); }

  // The unnamed flag is ignored here. EndBar comes first because both streams may show on the same
  // terminal.
  void Line(std::string_view text, bool) override {
    EndBar();
    out_ << text << "\n" << std::flush;
  }
  void Detail(std::string_view text) override {
    if (!verbose_) return;
    EndBar();
    err_ << text << "\n" << std::flush;
  }
  // Standard output carries the result pane's lines; console diagnostics go beside the warnings.
  void Console(std::string_view text) override {
    EndBar();
    err_ << text << "\n" << std::flush;
  }
  void Progress(double percent) override {
    // Rounded down, so 99.9 shows as 99% and 100% waits until the run reports it. Without a
    // terminal the value is just stored; the log lines are driven by ItemsDone.
    percent_ = static_cast<int>(std::floor(percent));
    if (terminal_) DrawBar();
  }
  void Stage(std::string_view name, int items) override {
    stage_.Begin(name, items);
    // -1 matches no tenth, so the ItemsDone(0) that follows prints a log line for the start of the
    // stage, even when the stage before also ended on the same tenth. Begin has to come first, as
    // ItemsDone reads the new stage's item count.
    tenth_shown_ = -1;
    ItemsDone(0);
  }
  // On a terminal the bar is drawn again in place; in a log, a line about every tenth of the stage.
  void ItemsDone(int done) override {
    stage_.ItemsDone(done);
    if (terminal_) {
      DrawBar();
      return;
    }
    // Integer division gives the tenth reached. With 25 items, 2 done give 20 / 25 = 0 and no new
    // line, 3 done give 30 / 25 = 1 and a line. With 4 items the tenths are 0, 2, 5, 7 and 10, so
    // each item gets its line. A stage without items counts as complete, which also avoids
    // dividing by zero.
    const int tenth = stage_.items() > 0 ? done * 10 / stage_.items() : 10;
    if (tenth == tenth_shown_) return;
    tenth_shown_ = tenth;
    err_ << "-- " << stage_.Text() << "\n" << std::flush;
  }
  bool StopRequested() override { return stop_requested; }
  void Warning(std::string_view message) override {
    EndBar();
    // The system's sentence first, each line of detail after it, indented.
    std::string text(message);
    // Each newline grows into three characters, and the step of 3 goes past them; without it the
    // search would find the same newline again and not end. "a\nb" has its newline at 1, becomes
    // "a\n  b", and the search resumes at 4, on the b.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) text.replace(at, 1, "\n  ");
    err_ << "Warning: " << text << "\n" << std::flush;
  }

 private:
  void DrawBar() {
    constexpr int kWidth = 30;
    // 50% gives 15 of the 30 cells, 99% gives 29. The clamp keeps both repeat counts below from
    // going negative, which as string lengths would turn into huge sizes. The number printed
    // beside the bar is not clamped.
    const int filled = std::clamp(percent_ * kWidth / 100, 0, kWidth);
    // The carriage return puts the cursor back at the start of the line, and no newline follows,
    // so the next bar overwrites this one.
    std::string line =
        "\r[" + std::string(filled, '#') + std::string(kWidth - filled, ' ') + "] " + std::to_string(percent_) + "%";
    if (stage_.started()) line += "  " + stage_.Text();
    // Clears what a longer line before it left on the terminal.
    err_ << line << "\x1b[K" << std::flush;
    bar_shown_ = true;
  }
  // Does nothing when no bar is open, so callers need not check. The newline leaves the bar's last
  // state standing above the text that follows.
  void EndBar() {
    if (!bar_shown_) return;
    err_ << "\n" << std::flush;
    bar_shown_ = false;
  }

  std::ostream& out_;
  std::ostream& err_;
  bool terminal_;
  bool verbose_;
  bool bar_shown_ = false;
  int percent_ = 0;
  StageProgress stage_;
  // Last tenth printed for the current stage when there is no terminal; -1 before the first.
  int tenth_shown_ = -1;
};

}  // namespace

// Settles the choices in order: command line, shard, session file, then the overrides from which
// SettingsForHeadlessRun makes the run's settings. A malformed shard or a missing folder returns
// kExitUsage; an unreadable session file, refused settings or a run that did not complete returns
// kExitFailed.
int RunProcess(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Process a folder of raw captures into registered radiance products (and reflectance products), the error "
      "log and the position list, as the window's processing button does. A folder of radiance products made "
      "earlier gives reflectance products.",
      "rzcal run");
  // Optional, so that an option not given can be told from one given and the session's value can
  // take its place.
  std::optional<std::filesystem::path> session_file, input_option, output_option;
  std::optional<int> bands_option;
  bool verbose = false, reflectance = false, keep_going = false;
  app.add_option("--session", session_file,
                 "Session file (JSON) with the input folder, bands, panel images, marked rectangles, homographies, "
                 "level counts and panel reflectances; options given here win over it")
      ->check(CLI::ExistingFile);
  app.add_option("--input", input_option,
                 "Folder of raw captures (with its NU matrix .bin file), or of radiance products (with the NU "
                 "matrix copy) for reflectance")
      ->check(CLI::ExistingDirectory);
  app.add_option("--output", output_option, "Output folder; made when missing");
  app.add_option("--bands", bands_option,
                 "Product bands: 8 (all five cameras, the default) or 3 (the narrowband cameras)")
      ->check(CLI::IsMember({3, 8}));
  CLI::Option* reflectance_flag =
      app.add_flag("--reflectance", reflectance,
                   "Also make reflectance products from the panels marked in the session file (folder 反射率影像)");
  bool no_reflectance = false;
  app.add_flag("--no-reflectance", no_reflectance, "No reflectance products, whatever the session file says")
      ->excludes(reflectance_flag);
  bool sif = false, no_sif = false, diagnostic = false;
  CLI::Option* sif_flag =
      app.add_flag("--sif", sif,
                   "Also make the irradiance workbook (DIS太阳入射辐照度.xls) and SIF images (folder SIF影像) from "
                   "the irradiance sensor's readings, calibrated over the panels marked in the session file");
  app.add_flag("--no-sif", no_sif, "No irradiance workbook and SIF images, whatever the session file says")
      ->excludes(sif_flag);
  app.add_flag("--diagnostic", diagnostic,
               "With --sif: also leave the irradiance stage's intermediate results (extra workbook sheets, MAT-files "
               "and charts in the folder Figure)");
  // 0 stands for "not given"; the check refuses a typed 0, so the two cannot be confused.
  // exiftool_timeout below works the same way.
  int threads = 0;
  app.add_option("--threads", threads,
                 "Capture groups processed side by side (default: one per core); the products are the same for any "
                 "number")
      ->check(CLI::PositiveNumber);
  app.add_flag("--verbose", verbose, "Also print each camera's registration summary");
  app.add_flag("--keep-going", keep_going,
               "Skip a capture group that cannot be read or converted (logged in error.log) and finish the others; "
               "exit status 1 when any was skipped");
  std::string registration = "exact";
  app.add_option("--registration", registration,
                 "exact (the default): feature registration of every camera in every capture group; fast: "
                 "after a camera's first registration, refine its previous matrix by area and match features "
                 "only when that is refused (several times faster; see README)")
      ->check(CLI::IsMember({"exact", "fast"}));
  double exiftool_timeout = 0;
  app.add_option("--exiftool-timeout", exiftool_timeout,
                 "Seconds ExifTool may take to answer (to start, or to tag one product) before the run stops "
                 "naming it (default 120)")
      ->check(CLI::PositiveNumber);
  std::string shard_option;
  app.add_option("--shard", shard_option,
                 "K/N: process only the K-th of N contiguous ranges of the capture groups (a task of a cluster "
                 "job); every shard writes into the same output folder, and rzcal merge OUT puts the side files "
                 "together once all have finished");
  bool replace = false;
  app.add_flag("--replace", replace,
               "Write over the products of another flight (another input folder) that the output folder holds; "
               "without it such a run is refused");
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;
  std::optional<ShardSpec> shard;
  // Checked by hand after parsing, since K and N depend on each other: 2/4 passes, 5/4 is a usage
  // error. This comes before the session file is loaded.
  if (!shard_option.empty()) {
    shard = ParseShard(shard_option);
    if (!shard) {
      err << "rzcal run: --shard " << shard_option << ": expected K/N with 1 <= K <= N\nRun with --help for more "
          << "information.\n";
      return kExitUsage;
    }
  }

  // isatty asks about the process's own standard error, which says something about err just when
  // err is that very stream. Any other stream, such as a string stream, gets log lines instead of
  // a bar.
  const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  ConsoleReport report(out, err, terminal, verbose);
  SessionFile session;
  if (session_file) {
    try {
      LoadedSessionFile loaded = LoadSessionFile(*session_file);
      for (const std::string& warning : loaded.warnings) report.Warning(warning);
      session = std::move(loaded.session);
    } catch (const SessionFileError& error) {
      // A session file that was named but cannot be read ends the command, even if the options
      // alone would be enough for a run.
      report.Warning(WarningWithDetail("会话文件无法读取！", error.what()));
      return kExitFailed;
    }
  }
  // Chosen folder by folder: with --output alone, the input still comes from the session.
  const std::optional<std::filesystem::path> input = input_option ? input_option : session.input_folder;
  const std::optional<std::filesystem::path> output = output_option ? output_option : session.output_folder;
  if (!input || !output) {
    err << "rzcal run: " << (!input ? "--input" : "--output")
        << " is required (or its key in the session file)\nRun with --help for more information.\n";
    return kExitUsage;
  }
  RunOverrides overrides;
  overrides.output = output;
  overrides.bands = bands_option;
  // A product asked for or refused here wins over the session's choice.
  if (reflectance || no_reflectance) overrides.reflectance = reflectance;
  if (sif || no_sif) overrides.sif = sif;
  overrides.diagnostic = diagnostic;
  overrides.keep_going = keep_going;
  overrides.threads = threads;
  if (exiftool_timeout > 0) overrides.exiftool_timeout_seconds = exiftool_timeout;
  // The option's check let through just "exact" and "fast", so whatever is not "fast" is exact.
  overrides.registration_mode = registration == "fast" ? RegistrationMode::kFast : RegistrationMode::kExact;
  overrides.shard = shard;
  overrides.replace = replace;

  const std::optional<RunSettings> settings = SettingsForHeadlessRun(session, session_file, *input, overrides, report);
  if (!settings) return kExitFailed;

  // The flag outlives a call, so a stop left from an earlier run in the same process would stop
  // this one too. It is cleared before the handlers go in; clearing it afterwards could wipe out a
  // signal that had just arrived.
  stop_requested = false;
  // The handlers are in place for the run alone. During the steps before it, where nothing polls
  // the flag, a signal keeps its earlier effect. The previous handlers are kept and put back after
  // the run.
  const auto previous_interrupt = std::signal(SIGINT, RequestStop);
  const auto previous_terminate = std::signal(SIGTERM, RequestStop);
  const RunOutcome outcome = start_cal(*settings, report);
  std::signal(SIGINT, previous_interrupt);
  std::signal(SIGTERM, previous_terminate);
  return outcome == RunOutcome::kCompleted ? kExitOk : kExitFailed;
}

}  // namespace rzcal::cli
