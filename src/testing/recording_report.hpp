#pragma once

// A run's watcher for tests: records what a run tells it, as the window would show it.

#include <string>
#include <string_view>
#include <vector>

#include "core/run_report.hpp"

namespace rzcal::testing {

class RecordingReport : public RunReport {
 public:
  void Line(std::string_view text, bool scroll) override {
    lines.emplace_back(text);
    scrolled.push_back(scroll);
  }
  // The run's closing summary, kept apart from its own lines.
  void Summary(std::string_view text) override { summary.emplace_back(text); }
  void ClearLines() override { ++clears; }
  void Progress(double percent) override {
    if (progress_waiting_for_repaint) ++progress_never_repainted;
    progress.push_back(percent);
    progress_waiting_for_repaint = true;
  }
  void Repaint() override {
    ++repaints;
    progress_waiting_for_repaint = false;
  }
  // Progress values that no repaint showed before the next one came, or before the end.
  int UnshownProgress() const { return progress_never_repainted + (progress_waiting_for_repaint ? 1 : 0); }
  void Warning(std::string_view message) override { warnings.emplace_back(message); }
  void DisableControls() override { controls.push_back("disable"); }
  void EnableControls() override { controls.push_back("enable"); }
  void Stage(std::string_view name, int items) override {
    stages.push_back(std::string(name) + " " + std::to_string(items));
  }
  void ItemsDone(int done) override { items_done.push_back(done); }
  bool StopRequested() override {
    return stop_after_items >= 0 && static_cast<int>(items_done.size()) > stop_after_items;
  }

  std::vector<std::string> lines;
  std::vector<std::string> summary;
  std::vector<bool> scrolled;
  std::vector<double> progress;
  std::vector<std::string> warnings;
  std::vector<std::string> controls;
  std::vector<std::string> stages;  // "name items" of each stage begun
  std::vector<int> items_done;
  int stop_after_items = -1;  // asks the run to stop once this many ItemsDone calls came; -1 never
  int clears = 0;
  int repaints = 0;
  int progress_never_repainted = 0;
  bool progress_waiting_for_repaint = false;
};

}  // namespace rzcal::testing
