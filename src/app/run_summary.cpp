/*
 * Turns a finished run's figures into the closing lines of the result pane, and appends lines to
 * the run log. SummaryLines only reads its RunSummary and touches no file: a headline chosen by
 * how the run ended comes first, then a line for each fact that applies. AppendRunLog takes
 * whatever lines the caller gives it, so the caller decides what the log holds and when it is
 * written.
 */
#include "app/run_summary.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/stage_progress.hpp"
#include "products/side_files.hpp"

namespace rzcal {
namespace {

// Cuts long lists so that a pane line stays readable: 12 items give the first 10, then " and 2
// more". An empty list gives an empty text.
std::string Joined(const std::vector<std::string>& items, std::size_t at_most = 10) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < at_most; ++i) text += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > at_most) text += Fill(tr(" and {0} more"), {std::to_string(items.size() - at_most)});
  return text;
}

}  // namespace

std::vector<std::string> SummaryLines(const RunSummary& summary) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  const auto add = [&lines](const std::string& text) { lines.push_back("-> " + text); };
  const std::string taken = ClockText(summary.seconds);
  switch (summary.end) {
    case RunSummary::End::kCompleted:
      // Gray boards and over-exposed captures do not count as problems. That is why sif_failed is
      // tested and not sif_without, which also lists the over-exposed ones.
      if (summary.fallbacks.empty() && summary.skipped.empty() && summary.sif_failed == 0) {
        add(Fill(tr("Summary: finished in {0}"), {taken}));
      } else {
        add(Fill(tr("Summary: finished in {0}, with the problems listed below"), {taken}));
      }
      break;
    case RunSummary::End::kRefused:
      add(Fill(tr("Summary: refused after {0}; nothing was made"), {taken}));
      break;
    case RunSummary::End::kFailed:
      add(Fill(tr("Summary: stopped by a fault after {0}; what was written before it is whole"), {taken}));
      break;
    case RunSummary::End::kStopped:
      add(Fill(tr("Summary: stopped by the operator after {0}; what was written before it is whole"), {taken}));
      break;
  }
  // A run that ended before its first stage has no stage name, and the line is left out.
  if (summary.end != RunSummary::End::kCompleted && !summary.stage.empty()) {
    add(Fill(tr("Stopped in the {0} stage: {1} of {2} done"),
             {summary.stage, std::to_string(summary.stage_done), std::to_string(summary.stage_items)}));
  }
  // The folder names here and below repeat the constants in app/run.hpp; if one changes there,
  // these paths must change too.
  const fs::path radiance = summary.output / "辐亮度影像";
  if (summary.radiance_products > 0) {
    add(Fill(tr("Radiance products: {0} in {1}"), {std::to_string(summary.radiance_products), radiance.string()}));
  }
  if (summary.reflectance_products > 0) {
    add(Fill(tr("Reflectance products: {0} in {1}"),
             {std::to_string(summary.reflectance_products), (summary.output / "反射率影像").string()}));
  }
  // Unlike the two counts above, a zero is shown here: SIF images were asked for and none was
  // made. Only an unset value drops the line.
  if (summary.sif_images) {
    add(Fill(tr("SIF images: {0} in {1}"),
             {std::to_string(*summary.sif_images), (summary.output / "SIF影像").string()}));
  }
  // The number in brackets is the full count, even when Joined cuts the names after ten.
  if (!summary.sif_without.empty()) {
    add(Fill(tr("Without a SIF image ({0}): {1}"),
             {std::to_string(summary.sif_without.size()), Joined(summary.sif_without)}));
  }
  if (!summary.skipped.empty()) {
    add(Fill(tr("Capture groups skipped ({0}): {1}"),
             {std::to_string(summary.skipped.size()), Joined(summary.skipped)}));
  }
  if (!summary.fallbacks.empty()) {
    add(Fill(tr("Registration fell back to an earlier matrix for {0} camera(s): {1} (see {2})"),
             {std::to_string(summary.fallbacks.size()), Joined(summary.fallbacks), (radiance / "error.log").string()}));
  }
  if (!summary.gray_boards.empty()) {
    add(Fill(tr("Gray-board captures ({0}): {1}"),
             {std::to_string(summary.gray_boards.size()), Joined(summary.gray_boards)}));
  }
  if (!summary.over_exposed.empty()) {
    add(Fill(tr("DIS over-exposed, so no SIF image ({0}): {1}"),
             {std::to_string(summary.over_exposed.size()), Joined(summary.over_exposed)}));
  }
  if (!summary.panel_set.empty()) {
    add(Fill(tr("Panels used: the {0} set, {1} level(s)"), {summary.panel_set, std::to_string(summary.panel_levels)}));
  }
  if (summary.report_page) add(Fill(tr("Report: {0}"), {summary.report_page->string()}));
  return lines;
}

void AppendRunLog(const std::filesystem::path& output, const std::vector<std::string>& lines) {
  const std::filesystem::path file = output / kRunLogName;
  // The whole block is put together first and handed to the stream in one piece.
  std::string block = "==== " + LocalTimeStamp(std::time(nullptr)) + " ====\n";
  for (const std::string& line : lines) block += line + "\n";
  // A successful call does not reset errno, so an old value could otherwise be reported as the
  // cause.
  errno = 0;
  // Append mode creates a missing file but not a missing folder, so the output folder must exist
  // by now.
  std::ofstream log(file, std::ios::binary | std::ios::app);
  // Without the flush, a full disk might show only when the stream closes, after the check below,
  // and the error would be lost.
  if (log) log << block << std::flush;
  // Catches a failed open as well as a failed write; the fixed text serves when the system gave no
  // cause.
  if (!log) throw OutputError(file, errno != 0 ? std::strerror(errno) : "cannot be written");
}

}  // namespace rzcal
