#pragma once

// The handlers behind the window's buttons and keys, and the application state they fill: what the
// operator chose and marked, and what runs leave for later runs. It lives as long as the window.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/input_selection.hpp"
#include "app/run.hpp"
#include "app/run_settings.hpp"
#include "gui/main_window.hpp"
#include "panels/panel_set.hpp"
#include "panels/reflectance_table.hpp"
#include "session/session_file.hpp"

namespace rzcal::gui {

struct WindowSession {
  std::optional<InputSelection> input;  // none until a folder is taken, and after a refused one
  std::optional<std::filesystem::path> output;
  PanelSet ground;                       // the ground panel images and their marking
  PanelSet airborne;                     // the airborne ones
  std::array<int, 2> gray_number{0, 0};  // levels marked: ground, airborne
  ReflectanceTable f_all = DefaultReflectanceTable();
  std::string f_all_source = "the reflectance table";           // where its values came from, for messages
  std::optional<std::filesystem::path> reflectance_table_file;  // none: the run does not keep the table
  // Cells of the table that show text typed there that is not a number, by (column 1 or 2, band): the
  // run refuses while one does, as the value it would use is not the one shown.
  UnreadReflectanceCells unread_cells;
  ExifToolDeployer deploy = [] { return DeployExifTool(); };
};

inline constexpr int kGroundPanels = 0;
inline constexpr int kAirbornePanels = 1;

void SelectInputFolder(MainWindow& window, WindowSession& session);
void SelectOutputFolder(MainWindow& window, WindowSession& session);
// `gray_type` kGroundPanels or kAirbornePanels.
void SelectPanelImages(MainWindow& window, WindowSession& session, int gray_type);

// Opens the marking windows of a panel set; a completed marking updates the reflectance table's headings.
void MarkPanels(MainWindow& window, WindowSession& session, int gray_type);

// The settings of a run from the window's options and the session's selections.
RunSettings SettingsFromWindow(const WindowOptions& options, const WindowSession& session);
RunOutcome RunFromWindow(MainWindow& window, WindowSession& session);

// What a session file keeps of the window: folders, bands, products wanted, panels and their marking,
// and the reflectance table.
SessionFile SessionFromWindow(const WindowOptions& options, const WindowSession& session);
// Ctrl+S: asks where and writes the file; Ctrl+O: asks which and loads it.
void SaveSessionFromWindow(MainWindow& window, WindowSession& session);
void OpenSessionInWindow(MainWindow& window, WindowSession& session);
// Takes a session file's choices into the window as if the operator had made them: the input folder
// passes the same checks (and question) as when chosen. Returns false when the file cannot be read,
// after a "Warning" box says why; nothing is changed then.
bool LoadSessionIntoWindow(MainWindow& window, WindowSession& session, const std::filesystem::path& file);

// Every button, key and table edit connected to `session`.
WindowHandlers ConnectedHandlers(WindowSession& session);

}  // namespace rzcal::gui
