#pragma once

// The one channel through which a run and its stages talk to whoever watches: the main window (result pane,
// progress bar and label, message boxes) or the command line (printed lines and a progress bar). Stages
// never know which. It lives in the base library because every stage reports through it.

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
};

// A warning's text: the system's own sentence first, then on a line of its own the detail an operator
// acts on (which file or folder, and why).
inline std::string WarningWithDetail(std::string_view text, std::string_view detail) {
  std::string message(text);
  if (!detail.empty()) message.append("\n").append(detail);
  return message;
}

}  // namespace rzcal
