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
  void ClearLines() override { ++clears; }
  void Progress(double percent) override { progress.push_back(percent); }
  void Repaint() override { ++repaints; }
  void Warning(std::string_view message) override { warnings.emplace_back(message); }
  void DisableControls() override { controls.push_back("disable"); }
  void EnableControls() override { controls.push_back("enable"); }

  std::vector<std::string> lines;
  std::vector<bool> scrolled;
  std::vector<double> progress;
  std::vector<std::string> warnings;
  std::vector<std::string> controls;
  int clears = 0;
  int repaints = 0;
};

}  // namespace rzcal::testing
