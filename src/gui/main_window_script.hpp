#pragma once

namespace rzcal::gui {

// The Tcl script that builds the main window in "." and defines its handlers.
extern const char* const kMainWindowScript;

}  // namespace rzcal::gui
