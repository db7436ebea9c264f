#pragma once

// A run refused before it made anything: the "Warning" box the system shows, and a line in the result
// pane that keeps the reason and says what to do, so the operator still knows once the box is gone.

#include <string>
#include <vector>

#include "core/run_report.hpp"

namespace rzcal {

struct Refusal {
  std::string text;        // the system's sentence, as the box shows it ("请框选灰板范围！")
  std::string detail;      // which file, panel or folder, and why; may be empty
  std::string what_to_do;  // in the operator's words ("mark the panels first: ...")
};

// The box, then "-> text detail (what to do)" in the pane.
void Refuse(RunReport& report, const Refusal& refusal);
// Several at once: one box that holds them all, then a pane line for each.
void Refuse(RunReport& report, const std::vector<Refusal>& refusals);

}  // namespace rzcal
