#pragma once

// The handlers behind the input and output folder buttons and "处理", and the application state they
// fill: what the operator chose and what runs leave for later runs. It lives as long as the window.

#include <filesystem>
#include <optional>

#include "app/input_selection.hpp"
#include "app/run.hpp"
#include "gui/main_window.hpp"
#include "panels/reflectance_table.hpp"

namespace rzcal::gui {

struct WindowSession {
  std::optional<InputSelection> input;  // none until a folder is taken, and after a refused one
  std::optional<std::filesystem::path> output;
  RunState run_state;
  ReflectanceTable f_all = DefaultReflectanceTable();
  std::optional<std::filesystem::path> reflectance_table_file;  // none: the run does not keep the table
  ExifToolDeployer deploy = [] { return DeployExifTool(); };
};

void SelectInputFolder(MainWindow& window, WindowSession& session);
void SelectOutputFolder(MainWindow& window, WindowSession& session);
// The settings of a run from the window's options and the session's selections; no panels yet.
RunSettings SettingsFromWindow(const WindowOptions& options, const WindowSession& session);
RunOutcome RunFromWindow(MainWindow& window, WindowSession& session);

// The folder buttons and "处理" connected to `session`; the panel handlers are left empty.
WindowHandlers ConnectedHandlers(WindowSession& session);

}  // namespace rzcal::gui
