#include "gui/window_session.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "core/run_report.hpp"
#include "gui/window_report.hpp"

namespace rzcal::gui {
namespace {

// The folder chosen, or none when the dialog was cancelled.
std::optional<std::filesystem::path> ChooseDirectory(MainWindow& window, const char* title) {
  const std::string folder = window.tcl().Call({"rzcal_choose_directory", title});
  if (folder.empty()) return std::nullopt;
  return std::filesystem::path(folder);
}

void ShowWarning(MainWindow& window, const std::string& message) {
  window.tcl().Call({"rzcal_message_box", "ok", "warning", "Warning", message});
}

void SetEntry(MainWindow& window, const char* entry, const std::string& text) {
  window.tcl().Call({entry, "delete", "0", "end"});
  window.tcl().Call({entry, "insert", "0", text});
}

}  // namespace

void SelectInputFolder(MainWindow& window, WindowSession& session) {
  const std::optional<std::filesystem::path> folder = ChooseDirectory(window, "请选择一个文件夹");
  if (!folder) return;
  const auto type = static_cast<InputType>(window.Options().image_type);
  InputFolderCheck check;
  try {
    check = CheckInputFolder(*folder, type);
  } catch (const std::exception& error) {
    ShowWarning(window, WarningWithDetail("输入文件夹无法读取！", error.what()));
    return;
  }
  const auto drop_input = [&] {
    SetEntry(window, ".tif_input_entry", "");
    session.input.reset();
  };
  if (!check.selection) {
    ShowWarning(window, WarningWithDetail(check.warning, check.detail));
    if (!check.keeps_earlier_selection) drop_input();
    return;
  }
  if (const std::optional<int> channel_num = check.selection->channel_num) {
    // The products' band count rules; only the boxes' values change, their handlers do not run.
    TclInterp& tcl = window.tcl();
    tcl.SetVar("channel_num", *channel_num);
    tcl.SetVar("band_number", *channel_num == 3 ? 1 : 0);
    tcl.SetVar("all_band_number", *channel_num == 3 ? 0 : 1);
  }
  // The folder shows in the entry while the operator is asked about the gray board.
  SetEntry(window, ".tif_input_entry", folder->string());
  if (check.needs_gray_board_consent) {
    const std::string answer =
        window.tcl().Call({"rzcal_message_box", "yesno", "question", kGrayBoardQuestionTitle, kGrayBoardQuestion});
    if (answer != "yes") {
      drop_input();
      return;
    }
  }
  session.input = std::move(*check.selection);
}

void SelectOutputFolder(MainWindow& window, WindowSession& session) {
  const std::optional<std::filesystem::path> folder = ChooseDirectory(window, "请选择一个目录");
  if (!folder) return;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) {
    ShowWarning(window, WarningWithDetail("输出文件夹无法创建！", folder->string() + ": " + error.message()));
    return;
  }
  SetEntry(window, ".tif_output_entry", folder->string());
  session.output = *folder;
}

RunSettings SettingsFromWindow(const WindowOptions& options, const WindowSession& session) {
  RunSettings settings;
  if (session.input) ApplyInputSelection(*session.input, settings);
  settings.tif_output_path = session.output;
  settings.channel_num = options.channel_num;
  settings.image_type = static_cast<InputType>(options.image_type);
  settings.radiation_f = options.radiation_f;
  settings.SIF_out = options.sif_out;
  settings.secrect_flag = options.secrect_flag;
  settings.f_all = session.f_all;
  settings.reflectance_table_file = session.reflectance_table_file;
  return settings;
}

RunOutcome RunFromWindow(MainWindow& window, WindowSession& session) {
  WindowReport report(window);
  return start_cal(SettingsFromWindow(window.Options(), session), session.run_state, report, session.deploy);
}

WindowHandlers ConnectedHandlers(WindowSession& session) {
  WindowHandlers handlers;
  handlers.select_input_folder = [&session](MainWindow& window) { SelectInputFolder(window, session); };
  handlers.select_output_folder = [&session](MainWindow& window) { SelectOutputFolder(window, session); };
  handlers.run = [&session](MainWindow& window) { RunFromWindow(window, session); };
  return handlers;
}

}  // namespace rzcal::gui
