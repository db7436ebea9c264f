// rzcal mark --session FILE --set ground|airborne [--auto]: the panel-marking windows for the panel images a
// session file lists, or the panel finder alone, the result written back into the file.

#include <optional>

#include "app/input_selection.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "marking/marking_windows.hpp"
#include "panels/panel_marking.hpp"
#include "panels/panel_measurement.hpp"
#include "products/exiftool_deployment.hpp"
#include "session/session_file.hpp"

namespace rzcal::cli {
namespace {

// Warnings as the command line prints them: the sentence, then each line of detail indented.
class MarkingConsoleReport : public RunReport {
 public:
  // The report keeps a reference, so the stream has to outlive it.
  explicit MarkingConsoleReport(std::ostream& err) : err_(err) {}
  void Warning(std::string_view message) override {
    std::string text(message);
    // Each newline is replaced by three characters, itself and two spaces, and the step of 3 moves
    // past them. Without the step the search would find the same newline again and the loop would
    // not end. For a newline at index 1, the search resumes at index 4.
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3) text.replace(at, 1, "\n  ");
    err_ << "Warning: " << text << "\n" << std::flush;
  }

 private:
  std::ostream& err_;
};

// The NU matrix file of the session's input folder, when it names one that holds raw captures.
std::optional<std::filesystem::path> NuMatrixFile(const SessionFile& session) {
  if (!session.input_folder) return std::nullopt;
  const InputFolderCheck check = CheckInputFolder(*session.input_folder, InputType::kRawCaptures);
  // A refused folder counts the same as no folder: the result is empty and marking goes on without
  // a matrix. An exception from the check is left to RunMark, which stops.
  if (!check.selection) return std::nullopt;
  return check.selection->NU_input_path;
}

// The panels' reflectances a run would use: the session's table, else the one kept beside the program.
ReflectanceTable Reflectances(const SessionFile& session) {
  // A table in the session wins, and then no reflectance file is loaded.
  if (session.f_all) return *session.f_all;
  return LoadReflectanceTable(ReflectanceFileToLoad(ReflectanceFilePath(ExecutableFolder()), ExecutableFolder())).table;
}

// The finder alone, group after group; what it found is told on `out`.
bool MarkAutomatically(int gray_type, int channel_num, SessionFile& session,
                       const std::optional<std::filesystem::path>& nu, RunReport& report, std::ostream& out) {
  cv::Mat nu_matrix;
  // Without a file, or when read_bin gives no value, the matrix stays empty and the finder is
  // still built with it.
  if (nu) nu_matrix = read_bin(*nu).value_or(cv::Mat());
  PanelFinderOptions options;
  options.airborne = gray_type == 1;
  const PanelProposer propose = FindingProposer(nu_matrix, ReflectanceRows(Reflectances(session)), options);
  // This refers into the caller's session, so the chosen set and the level counts are filled in
  // place, and RunMark takes them from there when it writes the file.
  PanelSet& set = gray_type == 0 ? session.ground : session.airborne;
  const auto told = [&out](const std::string& capture, const PanelProposal& proposal) {
    out << capture << ": "
        << (proposal.found() ? std::to_string(proposal.levels.size()) + " panel level(s) found" : "not sure") << "\n";
    for (const std::string& line : DescribeProposal(proposal)) out << "  " << line << "\n";
    // Flushed per capture, so that progress is visible while the command is still running.
    out << std::flush;
  };
  return AutoMarkPanelSet(gray_type, channel_num, set, session.gray_number, report, propose, told);
}

}  // namespace

// Loads the session, marks one set in memory through the finder or the windows, and merges that
// set into the file when the marking completed. The failures handled here are told on the error
// stream and return kExitFailed.
int RunMark(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Mark the reference panels of one panel set of a session file in the marking windows (one per panel "
      "group). Each window opens with the panels the finder proposes drawn in magenta: press \"a\" to accept "
      "them. Or drag over a panel in the first image to mark a level in every image, drag in another image to "
      "correct its rectangle, turn the wheel to zoom, press a key or close the window to end the group. With "
      "--auto no window opens: the finder marks every group, and says per group what it found and how sure it "
      "is. When the marking completes, its rectangles, level count and homographies are written into the "
      "session file; otherwise the file is left as it was.",
      "rzcal mark");
  std::filesystem::path session_path;
  std::string set_name;
  bool automatic = false;
  app.add_option("--session", session_path, "Session file listing the panel images")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--set", set_name, "Panel set to mark")->required()->check(CLI::IsMember({"ground", "airborne"}));
  app.add_flag("--auto", automatic,
               "Take the finder's panels without a window (no display needed); fails when it is not sure of "
               "every group");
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
  // The number is also the index into gray_number, so ground has to stay 0 and airborne 1.
  const int gray_type = set_name == "ground" ? 0 : 1;
  // A reference into the session in memory. Marking changes this copy, and the update near the end
  // carries it to the file.
  PanelSet& set = gray_type == 0 ? session.ground : session.airborne;
  // A session without a band count is treated as an eight-band one.
  const int channel_num = ProductKind::OfBandCount(session.bands.value_or(8))->channel_num();
  std::optional<std::filesystem::path> nu;
  try {
    nu = NuMatrixFile(session);
  } catch (const std::exception& error) {
    report.Warning(WarningWithDetail("输入文件夹无法读取！", error.what()));
    err << "rzcal mark: " << session_path.string() << " is unchanged.\n";
    return kExitFailed;
  }
  // Stays false when either way of marking throws, so an exception and an unfinished marking both
  // end at the same "unchanged" message.
  bool marked = false;
  if (automatic) {
    try {
      marked = MarkAutomatically(gray_type, channel_num, session, nu, report, out);
    } catch (const std::exception& error) {
      report.Warning(WarningWithDetail("灰板框选未完成！", error.what()));
    }
  } else {
    MarkingHooks hooks;
    hooks.waiting = [&out](const std::string& window) {
      out << window << ": drag over the panels, or press \"a\" to accept the proposal; a key press or closing the "
          << "window ends this group\n"
          << std::flush;
    };
    hooks.nu_matrix_file = nu;
    hooks.reflectances = Reflectances(session);
    try {
      marked = get_gray_area(gray_type, channel_num, set, session.gray_number, report, hooks);
    } catch (const std::exception& error) {
      report.Warning(WarningWithDetail("灰板框选未完成！", error.what()));
    }
  }
  // Returning before the update drops whatever a partial marking left in the session in memory.
  if (!marked) {
    err << "rzcal mark: the " << set_name << " panel marking did not complete; " << session_path.string()
        << " is unchanged.\n";
    return kExitFailed;
  }
  try {
    // The file as it is now, with this set's marking: another marking of the other set since this one
    // began is kept.
    UpdateSessionFile(session_path, [&](SessionFile& current) {
      (gray_type == 0 ? current.ground : current.airborne) = set;
      // Only this set's entry is copied. With "--set ground", entry 0 is replaced and entry 1
      // keeps the value that current holds, not the one loaded when the command began.
      current.gray_number[gray_type] = session.gray_number[gray_type];
    });
  } catch (const std::exception& error) {
    report.Warning(WarningWithDetail("会话文件无法写入！", error.what()));
    return kExitFailed;
  }
  out << "The " << set_name << " panel set: " << set.gray_area.size() << " panel group(s) marked with "
      << session.gray_number[gray_type] << " level(s); written to " << session_path.string() << "\n";
  return kExitOk;
}

}  // namespace rzcal::cli
