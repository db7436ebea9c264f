#pragma once

// The run's report on the main window: the result pane, the progress bar and its label, "Warning" boxes
// and the controls. Lines written after the operator has closed the window are dropped.

#include <stdexcept>
#include <string_view>

#include "core/run_report.hpp"
#include "core/stage_progress.hpp"
#include "gui/main_window.hpp"

namespace rzcal::gui {

// Thrown by Repaint when the exit button closed the window during a run, so the run stops there.
class WindowClosedError : public std::runtime_error {
 public:
  WindowClosedError() : std::runtime_error("the window was closed") {}
};

class WindowReport : public RunReport {
 public:
  explicit WindowReport(MainWindow& window) : window_(window) {}

  void Line(std::string_view text, bool scroll = true) override;
  void ClearLines() override;
  void Progress(double percent) override;
  void Repaint() override;
  void Warning(std::string_view message) override;
  void Console(std::string_view text) override;
  void DisableControls() override { window_.DisableControls(); }
  void EnableControls() override { window_.EnableControls(); }
  void Stage(std::string_view name, int items) override;
  void ItemsDone(int done) override;
  // The exit button pressed during the run, and confirmed.
  bool StopRequested() override { return window_.exit_requested(); }

 private:
  void ShowStage();

  MainWindow& window_;
  StageProgress stage_;
};

}  // namespace rzcal::gui
