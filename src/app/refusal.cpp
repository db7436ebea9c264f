#include "app/refusal.hpp"

#include "core/messages.hpp"

namespace rzcal {

void Refuse(RunReport& report, const Refusal& refusal) {
  report.Warning(WarningWithDetail(refusal.text, refusal.detail));
  std::string line = "-> " + refusal.text;
  if (!refusal.detail.empty()) line += " " + refusal.detail;
  if (!refusal.what_to_do.empty()) line += " " + Fill(tr("({0})"), {refusal.what_to_do});
  report.Line(line);
}

}  // namespace rzcal
