#pragma once

// What a run tells the operator at its end, after the system's own lines: the products written per
// folder, the groups skipped, the cameras whose registration fell back, the over-exposed captures, the
// panel set used and the time taken; and the run log, OUT/run.log, that keeps every pane line of each run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shards.hpp"
#include "core/run_report.hpp"

namespace rzcal {

struct RunSummary {
  enum class End { kCompleted, kRefused, kFailed, kStopped };
  End end = End::kCompleted;
  std::filesystem::path output;  // the output folder
  int radiance_products = 0;
  int reflectance_products = 0;
  std::optional<int> sif_images;          // none: SIF not wanted, or the run ended before it
  std::vector<std::string> sif_without;   // per product without a SIF image: its name and why
  int sif_failed = 0;                     // of those, the ones not over-exposed: not all asked for was made
  std::vector<std::string> skipped;       // per capture group skipped: its capture and the cause
  std::vector<std::string> fallbacks;     // "RZ300_0003 VNIR01"
  std::vector<std::string> gray_boards;   // uniform gray-board captures: a normal part of a flight
  std::vector<std::string> over_exposed;  // captures whose DIS gain is not 1
  std::string panel_set;                  // "ground" or "airborne", translated; empty: no panels used
  int panel_levels = 0;
  double seconds = 0;
  std::size_t groups = 0;  // capture groups of the input
  GroupRange shard_range;  // the groups a shard made products of
  // Where a run that did not finish was: its last stage and the stage's items done, of how many.
  std::string stage;
  int stage_done = 0;
  int stage_items = 0;
  std::optional<std::filesystem::path> report_page;  // OUT/report.html; none: a shard's run, or refused
};

// The summary's pane lines, each beginning "-> ".
std::vector<std::string> SummaryLines(const RunSummary& summary);

// A report that passes everything on and keeps the run's pane lines for the run log.
class RecordingRunReport : public RunReport {
 public:
  explicit RecordingRunReport(RunReport& report) : report_(report) {}

  const std::vector<std::string>& lines() const { return lines_; }

  void Line(std::string_view text, bool scroll = true) override {
    lines_.emplace_back(text);
    report_.Line(text, scroll);
  }
  void Summary(std::string_view text) override {
    lines_.emplace_back(text);
    report_.Summary(text);
  }
  void Detail(std::string_view text) override { report_.Detail(text); }
  void ClearLines() override {
    lines_.clear();
    report_.ClearLines();
  }
  void Progress(double percent) override { report_.Progress(percent); }
  void Repaint() override { report_.Repaint(); }
  void Warning(std::string_view message) override { report_.Warning(message); }
  void Console(std::string_view text) override { report_.Console(text); }
  void DisableControls() override { report_.DisableControls(); }
  void EnableControls() override { report_.EnableControls(); }
  void Stage(std::string_view name, int items) override {
    stage_ = name;
    stage_items_ = items;
    stage_done_ = 0;
    report_.Stage(name, items);
  }
  void ItemsDone(int done) override {
    stage_done_ = done;
    report_.ItemsDone(done);
  }
  // The stage last begun, and its items done and in all.
  const std::string& stage() const { return stage_; }
  int stage_done() const { return stage_done_; }
  int stage_items() const { return stage_items_; }
  bool StopRequested() override { return report_.StopRequested(); }

 private:
  RunReport& report_;
  std::vector<std::string> lines_;
  std::string stage_;
  int stage_items_ = 0;
  int stage_done_ = 0;
};

inline constexpr const char* kRunLogName = "run.log";

// Appends one block to OUT/run.log: a heading with the local time, then the lines. The log is only ever
// appended to, so a full disk can cost at most the block being written. Throws OutputError.
void AppendRunLog(const std::filesystem::path& output, const std::vector<std::string>& lines);

}  // namespace rzcal
