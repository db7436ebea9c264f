// rzcal with no arguments: the main window.

#include <iostream>

#include "cli/commands.hpp"
#include "gui/main_window.hpp"
#include "panels/reflectance_table.hpp"
#include "products/exiftool_deployment.hpp"

namespace rzcal::cli {

int RunWindow(const Arguments& /*args*/, std::ostream& /*out*/, std::ostream& err) {
  const std::filesystem::path table_file = ReflectanceFilePath(ExecutableFolder());
  const LoadedReflectanceTable loaded = LoadReflectanceTable(ReflectanceFileToLoad(table_file, ExecutableFolder()));
  try {
    // Until the window's selections and run are connected, each button says where the work is done today.
    const auto not_yet = [](gui::MainWindow& window) {
      window.tcl().Call({".result_text", "insert", "end",
                         "-> 窗口处理功能尚未接入，请使用 rzcal run (the window cannot process yet; use \"rzcal run "
                         "--help\")\n"});
    };
    const gui::WindowHandlers handlers{not_yet, not_yet, not_yet, not_yet, not_yet, not_yet, not_yet};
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
