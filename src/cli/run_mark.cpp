// rzcal mark --session FILE --set ground|airborne: the panel-marking windows for the panel images a session
// file lists, the result written back into the file.


#include "app/session_file.hpp"
#include "capture/product_kind.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "marking/marking_windows.hpp"

namespace rzcal::cli {
namespace {

// Warnings as the command line prints them: the sentence, then each line of detail indented.
class MarkingConsoleReport : public RunReport {
 public:
  explicit MarkingConsoleReport(std::ostream& err) : err_(err) {}
  void Warning(std::string_view message) override {
    std::string text(message);
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) text.replace(at, 1, "\n  ");
    err_ << "Warning: " << text << "\n" << std::flush;
  }

 private:
  std::ostream& err_;
};

}  // namespace

int RunMark(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Mark the reference panels of one panel set of a session file in the marking windows (one per panel "
      "group). Drag over a panel in the first image to mark a level in every image, drag in another image to "
      "correct its rectangle, turn the wheel to zoom, press a key or close the window to end the group. When "
      "the marking completes, its rectangles, level count and homographies are written into the session "
      "file; otherwise the file is left as it was.",
      "rzcal mark");
  std::filesystem::path session_path;
  std::string set_name;
  app.add_option("--session", session_path, "Session file listing the panel images")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--set", set_name, "Panel set to mark")->required()->check(CLI::IsMember({"ground", "airborne"}));
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;

  MarkingConsoleReport report(err);
  SessionFile session;
  try {
    LoadedSessionFile loaded = LoadSessionFile(session_path);
    for (const std::string& warning : loaded.warnings) report.Warning(warning);
    session = std::move(loaded.session);
  } catch (const SessionFileError& error) {
    report.Warning(WarningWithDetail("会话文件无法读取！", error.what()));
    return kExitFailed;
  }
  const int gray_type = set_name == "ground" ? 0 : 1;
  PanelSet& set = gray_type == 0 ? session.ground : session.airborne;
  const int channel_num = ProductKind::OfBandCount(session.bands.value_or(8))->channel_num();
  MarkingHooks hooks;
  hooks.waiting = [&out](const std::string& window) {
    out << window << ": drag over the panels; a key press or closing the window ends this group\n" << std::flush;
  };
  if (!get_gray_area(gray_type, channel_num, set, session.gray_number, report, hooks)) {
    err << "rzcal mark: the " << set_name << " panel marking did not complete; " << session_path.string()
        << " is unchanged.\n";
    return kExitFailed;
  }
  try {
    SaveSessionFile(session, session_path);
  } catch (const std::exception& error) {
    report.Warning(WarningWithDetail("会话文件无法写入！", error.what()));
    return kExitFailed;
  }
  out << "The " << set_name << " panel set: " << set.gray_area.size() << " panel group(s) marked with "
      << session.gray_number[gray_type] << " level(s); written to " << session_path.string() << "\n";
  return kExitOk;
}

}  // namespace rzcal::cli
