// rzcal with no arguments: the main window; rzcal --session FILE: the window with a session loaded.

#include <iostream>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "gui/main_window.hpp"
#include "gui/window_session.hpp"
#include "panels/reflectance_table.hpp"
#include "products/exiftool_deployment.hpp"

namespace rzcal::cli {

// Loads the panel reflectance table, builds the window around it, optionally fills it from a
// session file and hands control to the window's event loop, whose result is the exit code. The
// session object is declared before the window, so it is destroyed after it. Display and Tcl
// errors from building, filling or running the window are reported on err.
int RunWindow(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app("Open the main window, with the choices of a session file when one is given.", "rzcal");
  std::optional<std::filesystem::path> session_file;
  app.add_option("--session", session_file,
                 "Session file (JSON) to load: folders, bands, products, panel images, marking and panel "
                 "reflectances, as Ctrl+O in the window loads one")
      ->check(CLI::ExistingFile);
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;

  // Two paths are kept apart: table_file is the one the session remembers, load_from the one read
  // now, and they may differ.
  const std::filesystem::path table_file = ReflectanceFilePath(ExecutableFolder());
  const std::filesystem::path load_from = ReflectanceFileToLoad(table_file, ExecutableFolder());
  const LoadedReflectanceTable loaded = LoadReflectanceTable(load_from);
  try {
    gui::WindowSession session;
    session.f_all = loaded.table;
    session.f_all_source = load_from.string();
    session.reflectance_table_file = table_file;
    gui::MainWindow window(loaded.table, gui::ConnectedHandlers(session));
    // A problem with the table is shown in the window instead of stopping the start.
    if (!loaded.warning.empty()) window.AddLine(loaded.warning);
    window.AddLine("-> Ctrl+S 保存会话文件, Ctrl+O 打开会话文件");
    // When the session cannot be loaded the command ends here, before the event loop is entered.
    if (session_file && !gui::LoadSessionIntoWindow(window, session, *session_file)) return kExitFailed;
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
