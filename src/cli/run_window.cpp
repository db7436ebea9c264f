// rzcal with no arguments: the main window.

#include <iostream>

#include "cli/commands.hpp"
#include "gui/main_window.hpp"
#include "gui/window_session.hpp"
#include "panels/reflectance_table.hpp"
#include "products/exiftool_deployment.hpp"

namespace rzcal::cli {

int RunWindow(const Arguments& /*args*/, std::ostream& /*out*/, std::ostream& err) {
  const std::filesystem::path table_file = ReflectanceFilePath(ExecutableFolder());
  const LoadedReflectanceTable loaded = LoadReflectanceTable(ReflectanceFileToLoad(table_file, ExecutableFolder()));
  try {
    gui::WindowSession session;
    session.f_all = loaded.table;
    session.reflectance_table_file = table_file;
    gui::WindowHandlers handlers = gui::ConnectedHandlers(session);
    // Until panel selection and marking are connected, their buttons say where that work is done today.
    const auto not_yet = [](gui::MainWindow& window) {
      window.tcl().Call({".result_text", "insert", "end",
                         "-> 灰板功能尚未接入，请使用 rzcal run --session (panels are not connected yet; see \"rzcal "
                         "run --help\")\n"});
      window.tcl().Call({".result_text", "see", "end"});
    };
    handlers.add_ground_panel_images = not_yet;
    handlers.mark_ground_panels = not_yet;
    handlers.add_airborne_panel_images = not_yet;
    handlers.mark_airborne_panels = not_yet;
    gui::MainWindow window(loaded.table, handlers);
    if (!loaded.warning.empty()) {
      window.tcl().Call({".result_text", "insert", "end", loaded.warning + "\n"});
    }
    return window.Run();
  } catch (const gui::NoDisplayError& error) {
    err << "rzcal: cannot open the window (" << error.what()
        << ").\nWithout a display, process a folder with \"rzcal run\" (see \"rzcal run --help\").\n";
    return kExitFailed;
  } catch (const gui::TclError& error) {
    err << "rzcal: the window failed to start:\n" << error.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace rzcal::cli
