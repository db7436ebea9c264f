#pragma once

// The one channel through which a run and its stages talk to whoever watches: the main window (result pane,
// progress bar and label, message boxes) or the command line (printed lines and a progress bar). Stages
// never know which. It lives in the base library because every stage reports through it.

#include <stdexcept>
#include <string>
#include <string_view>

namespace rzcal {

class RunReport {
 public:
  virtual ~RunReport() = default;

  // One result-pane line, as written ("-> ..."). `scroll` false leaves the pane where it is.
  virtual void Line(std::string_view text, bool scroll = true) {
    (void)text;
    (void)scroll;
  }
  // A line of the summary a run ends with, after its own lines; shown as a result-pane line.
  virtual void Summary(std::string_view text) { Line(text); }
  // A diagnostic line that the result pane does not show (registration summaries and the like).
  virtual void Detail(std::string_view text) { (void)text; }
  // Empties the result pane before a run's first line.
  virtual void ClearLines() {}
  // Progress bar value, 0 to 100; the label shows its integer part followed by "%".
  virtual void Progress(double percent) { (void)percent; }
  // Lets the window draw itself and handle pending events, once per image or capture group.
  virtual void Repaint() {}
  // A message box titled "Warning".
  virtual void Warning(std::string_view message) { (void)message; }
  // A diagnostic for whoever watches the process's console, never in the result pane (the irradiance
  // stage's verdict on each flight line's sky).
  virtual void Console(std::string_view text) { (void)text; }
  // The run takes the controls away while it works and gives them back at its end.
  virtual void DisableControls() {}
  virtual void EnableControls() {}
  // Progress as counts beside the bar: a stage names itself and the items it works through when it
  // begins, then says after each item how many are done; the front end adds the time taken and left.
  virtual void Stage(std::string_view name, int items) {
    (void)name;
    (void)items;
  }
  virtual void ItemsDone(int done) { (void)done; }
  // Whether the operator asked the run to stop (the window's exit button during a run, Ctrl+C on the
  // command line). Stages ask between items, so a stop never leaves an item half-written.
  virtual bool StopRequested() { return false; }
};

// Thrown by a stage between two items when the operator asked the run to stop.
class RunStopped : public std::runtime_error {
 public:
  RunStopped() : std::runtime_error("stopped by the operator") {}
};

inline void StopIfRequested(RunReport& report) {
  if (report.StopRequested()) throw RunStopped();
}

// A warning's text: the system's own sentence first, then on a line of its own the detail an operator
// acts on (which file or folder, and why).
inline std::string WarningWithDetail(std::string_view text, std::string_view detail) {
  std::string message(text);
  if (!detail.empty()) message.append("\n").append(detail);
  return message;
}

}  // namespace rzcal
