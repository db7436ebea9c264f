/*
 * Turns the progress of a run into Tcl commands on the main window's widgets. Drawing methods
 * check that the window exists and do nothing once it is gone, while Repaint throws, which is how
 * a run learns of the closing.
 */
#include "gui/window_report.hpp"

#include <cmath>
#include <iostream>
#include <string>

namespace rzcal::gui {

void WindowReport::Line(std::string_view text, bool scroll) {
  if (!scroll) {
    if (window_.window_exists()) window_.tcl().Call({".result_text", "insert", "end", std::string(text) + "\n"});
    return;
  }
  window_.AddLine(text);
}

void WindowReport::ClearLines() {
  if (!window_.window_exists()) return;
  window_.tcl().Call({".result_text", "delete", "1.0", "end"});
  window_.tcl().Call({".progress_detail", "configure", "-text", ""});
  // A new run starts from nothing, not at the last run's 100 %.
  Progress(0);
}

void WindowReport::Progress(double percent) {
  if (!window_.window_exists()) return;
  // The object is built by hand because a plain double would convert to TclValue's int and lose
  // its fraction.
  window_.tcl().Call({".progressbarOne", "configure", "-value", TclValue(Tcl_NewDoubleObj(percent))});
  // Rounded down, so 99.7 reads 99% and the label shows 100% only when percent reaches 100.
  const int whole = static_cast<int>(std::floor(percent));
  window_.tcl().Call({".progressbar_label", "configure", "-text", std::to_string(whole) + "%"});
}

void WindowReport::Stage(std::string_view name, int items) {
  stage_.Begin(name, items);
  ShowStage();
}

void WindowReport::ItemsDone(int done) {
  stage_.ItemsDone(done);
  ShowStage();
}

void WindowReport::ShowStage() {
  if (!window_.window_exists()) return;
  window_.tcl().Call({".progress_detail", "configure", "-text", stage_.Text()});
}

void WindowReport::Repaint() {
  // Handles pending events too: the exit button works during a run.
  if (window_.window_exists()) window_.tcl().Call({"update"});
  // Checked again because the update above may have run the handler that closes the window.
  if (!window_.window_exists()) throw WindowClosedError();
}

void WindowReport::Warning(std::string_view message) {
  if (!window_.window_exists()) return;
  window_.tcl().Call({"rzcal_message_box", "ok", "warning", "Warning", std::string(message)});
}

void WindowReport::Console(std::string_view text) { std::cout << text << "\n" << std::flush; }

}  // namespace rzcal::gui
