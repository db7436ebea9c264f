/*
 * Turns refusals into one joined box text and separate pane lines; a single refusal goes through
 * the list form.
 */
#include "app/refusal.hpp"

#include "core/messages.hpp"

namespace rzcal {

namespace {

std::string PaneLine(const Refusal& refusal) {
  std::string line = "-> " + refusal.text;
  // Empty parts bring no stray space or brackets: text alone gives "-> text".
  if (!refusal.detail.empty()) line += " " + refusal.detail;
  if (!refusal.what_to_do.empty()) line += " " + Fill(tr("({0})"), {refusal.what_to_do});
  return line;
}

}  // namespace

void Refuse(RunReport& report, const Refusal& refusal) { Refuse(report, std::vector<Refusal>{refusal}); }

void Refuse(RunReport& report, const std::vector<Refusal>& refusals) {
  std::string box;
  for (const Refusal& refusal : refusals)
    box += (box.empty() ? "" : "\n\n") + WarningWithDetail(refusal.text, refusal.detail);
  // Reached for an empty list too, with empty text, so callers check first.
  report.Warning(box);
  for (const Refusal& refusal : refusals) report.Line(PaneLine(refusal));
}

}  // namespace rzcal
