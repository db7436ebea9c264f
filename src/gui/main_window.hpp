#pragma once

// The main window: layout, option interlocks, the controls' saving and restoring around a run, the
// tooltips and the hidden diagnostic toggle. The layout and its handlers are one Tcl script
// (main_window_script.cpp); this class opens it, connects the buttons to C++ and runs the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/tcl_interp.hpp"
#include "panels/reflectance_table.hpp"

namespace rzcal::gui {

class MainWindow;

// What the buttons do beyond the window's own interlocks. Each does nothing until it is given.
struct WindowHandlers {
  using Handler = std::function<void(MainWindow&)>;
  Handler select_input_folder;
  Handler select_output_folder;
  Handler add_ground_panel_images;
  Handler mark_ground_panels;
  Handler add_airborne_panel_images;
  Handler mark_airborne_panels;
  // The run; it takes the controls away itself (DisableControls) once its checks pass. Controls it leaves
  // disabled are given back when it returns, also when it throws.
  Handler run;
  // Ctrl+S and Ctrl+O: the operator's choices to and from a session file.
  Handler save_session;
  Handler load_session;
  // A committed cell of the reflectance table: `column` 1 (gray1) or 2 (gray2), `band` 0 to 7, the text
  // as typed (the cell shows it whether or not it is a number).
  std::function<void(MainWindow&, int column, int band, const std::string& text)> commit_reflectance;
};

// The option values as the handlers of the window have set them.
struct WindowOptions {
  int image_type = 1;   // 1 raw captures, 2 radiance products
  int channel_num = 3;  // 3 for the 3-band product, 5 for the 8-band product; the window opens on 3
  bool radiation_f = false;
  bool sif_out = true;
  bool secrect_flag = false;  // diagnostic mode
};

class MainWindow {
 public:
  // Opens the window on the display; throws NoDisplayError when there is none.
  MainWindow(const ReflectanceTable& f_all, WindowHandlers handlers);
  // The Tcl commands hold this window's address.
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Runs the event loop until the window is closed or "退出" is pressed; returns the exit status, 0.
  int Run();

  WindowOptions Options();

  // Disables the operator's controls, keeping their states; EnableControls gives those states back. The
  // exit button stays usable. Both do nothing when there is nothing to do or the window is gone.
  void DisableControls();
  void EnableControls();
  // Appends one line to the result pane and scrolls to it.
  void AddLine(std::string_view text);
  // The reflectance table's headings and, when given, the texts of its eight rows.
  void ShowReflectanceTable(const std::string& gray1_heading, const std::string& gray2_heading,
                            const std::vector<ReflectanceCells>* cells);
  void ShowReflectanceCells(const std::vector<ReflectanceCells>& cells);

  // False once the exit button (or the close box) has destroyed the window.
  bool window_exists() const;
  // Set by exit_program: the loop ends and the window is gone.
  bool exit_requested() const { return exit_requested_; }

  TclInterp& tcl() { return *tcl_; }

 private:
  void DefineCommands(const ReflectanceTable& f_all);
  void StartRun();

  std::unique_ptr<TclInterp> tcl_;
  WindowHandlers handlers_;
  bool exit_requested_ = false;
  std::optional<TclValue> widget_states_;  // set while the controls are disabled
};

}  // namespace rzcal::gui
