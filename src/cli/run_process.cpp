// rzcal run --input RAW --output OUT [--bands 3|8] [--keep-going]: the processing run without the window.
// Result-pane lines go to standard output, the progress bar and warnings to standard error.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>

#include "app/input_selection.hpp"
#include "app/run.hpp"
#include "capture/listing.hpp"
#include "capture/product_kind.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"

namespace rzcal::cli {
namespace {

class ConsoleReport : public RunReport {
 public:
  ConsoleReport(std::ostream& out, std::ostream& err, bool terminal, bool verbose)
      : out_(out), err_(err), terminal_(terminal), verbose_(verbose) {}
  ~ConsoleReport() override { EndBar(); }

  void Line(std::string_view text, bool) override {
    EndBar();
    out_ << text << "\n" << std::flush;
  }
  void Detail(std::string_view text) override {
    if (!verbose_) return;
    EndBar();
    err_ << text << "\n" << std::flush;
  }
  void Progress(double percent) override {
    const int whole = static_cast<int>(std::floor(percent));
    if (!terminal_) {
      err_ << whole << "%\n" << std::flush;
      return;
    }
    constexpr int kWidth = 40;
    const int filled = std::clamp(whole * kWidth / 100, 0, kWidth);
    err_ << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] " << whole << "%"
         << std::flush;
    bar_shown_ = true;
  }
  void Warning(std::string_view message) override {
    EndBar();
    // The system's sentence first, each line of detail after it, indented.
    std::string text(message);
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) text.replace(at, 1, "\n  ");
    err_ << "Warning: " << text << "\n" << std::flush;
  }

 private:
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
};

}  // namespace

int RunProcess(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Process a folder of raw captures into registered radiance products, the error log and the position list, "
      "as the window's processing button does.",
      "rzcal run");
  std::filesystem::path input, output;
  int bands = 8;
  bool verbose = false;
  app.add_option("--input", input, "Folder of raw captures (with its NU matrix .bin file)")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--output", output, "Output folder; made when missing")->required();
  app.add_option("--bands", bands, "Product bands: 8 (all five cameras) or 3 (the narrowband cameras)")
      ->check(CLI::IsMember({3, 8}))
      ->default_val(8);
  app.add_flag("--verbose", verbose, "Also print each camera's registration summary");
  bool keep_going = false;
  app.add_flag("--keep-going", keep_going,
               "Skip a capture group that cannot be read or converted (logged in error.log) and finish the others; "
               "exit status 1 when any was skipped");
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;

  const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
  ConsoleReport report(out, err, terminal, verbose);
  RunSettings settings;
  settings.channel_num = ProductKind::OfBandCount(bands)->channel_num();
  settings.image_type = InputType::kRawCaptures;
  try {
    const InputFolderCheck check = CheckInputFolder(input, InputType::kRawCaptures);
    if (!check.selection) {
      report.Warning(WarningWithDetail(check.warning, check.detail));
      return kExitFailed;
    }
    if (check.needs_gray_board_consent) {
      // The window asks; on the command line, going on is the operator's evident intent, so say it and go on.
      report.Warning(
          WarningWithDetail("未找到均匀灰板影像，无法进行均匀性校正！继续处理，不做均匀性校正。", check.detail));
    }
    settings.tif_input_path = check.selection->tif_input_path;
    settings.NU_input_path = check.selection->NU_input_path;
    settings.NU_gray_path = check.selection->NU_gray_path;
    settings.uniform_gray_path = check.selection->uniform_gray_path;
    settings.keep_going = keep_going;
    try {
      rzcal::create_directory(output);
    } catch (const std::filesystem::filesystem_error& error) {
      report.Warning(WarningWithDetail("输出文件夹无法创建！", output.string() + ": " + error.code().message()));
      return kExitFailed;
    }
    settings.tif_output_path = output;
  } catch (const std::exception& error) {
    report.Warning(WarningWithDetail("输入文件夹无法读取！", error.what()));
    return kExitFailed;
  }

  RunState state;
  return start_cal(settings, state, report) == RunOutcome::kCompleted ? kExitOk : kExitFailed;
}

}  // namespace rzcal::cli
