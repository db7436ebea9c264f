// The window and `rzcal run` are two front ends over one run: the same choices made through the
// window's buttons and given on the command line give the same result-pane lines and the same files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui/main_window.hpp"
#include "gui/scripted_dialogs.hpp"
#include "gui/window_session.hpp"
#include "sim/flight.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/files.hpp"
#include "testing/fixture_flight.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// The lines after the first, which is the run's time stamp.
// The run's own lines after its time line, up to the summary, which names each run's own folders and times.
std::vector<std::string> LinesAfterTheTime(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line) && !line.starts_with("-> Summary:");) lines.push_back(line);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// Runs the rzcal executable; returns its standard output, or nullopt when it did not exit with 0.
std::optional<std::string> RunRzcal(std::vector<std::string> args, const fs::path& scratch) {
  args.insert(args.begin(), RZCAL_EXECUTABLE);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const fs::path out = scratch / "stdout";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return testing::FileText(out);
}

TEST(WindowRunTest, TheWindowsRunEqualsRzcalRunWithTheSameChoices) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder folder;
  const fs::path flight = folder / "flight";
  FlightOptions options;
  options.groups = 1;
  options.seed = 7;
  options.ground_panels = true;
  testing::CopyFixtureFlight(RZCAL_ONE_GROUP_FLIGHT, options, flight);
  const fs::path session_file = flight / "session.json";

  gui::WindowSession session;
  session.deploy = testing::TestDeployment;
  session.reflectance_table_file = folder / "gray_reflectance.log";
  std::optional<gui::MainWindow> window;
  try {
    window.emplace(session.f_all, gui::ConnectedHandlers(session));
  } catch (const gui::NoDisplayError& error) {
    GTEST_SKIP() << error.what();
  }
  testing::ScriptedDialogs dialogs;
  dialogs.Install(*window);
  gui::TclInterp& tcl = window->tcl();

  // The panels and their marking from the session file, the rest through the buttons.
  dialogs.session_files = {session_file.string()};
  tcl.Eval("focus -force .; update; event generate . <Control-KeyPress-o>; update");
  dialogs.directories = {(flight / "raw").string(), (folder / "window").string()};
  tcl.Eval(".rb1 invoke; .tif_input_button invoke; .tif_output_button invoke");
  if (tcl.GetIntVar("all_band_number") == 0) tcl.Eval(".all_band_number_button invoke");
  if (tcl.GetIntVar("radiation_number") == 0) tcl.Eval(".radiation_number_button invoke");
  if (tcl.GetIntVar("SIF_number") == 1) tcl.Eval(".sif_number_button invoke");
  ASSERT_EQ(tcl.Eval("list $channel_num $radiation_f $SIF_out"), "5 1 0");
  tcl.Eval(".result_text delete 1.0 end; .start_button invoke");
  for (const testing::Box& box : dialogs.boxes) EXPECT_EQ(box.type, "yesno") << box.message;
  const std::string pane = tcl.Eval(".result_text get 1.0 end-1c");

  const std::optional<std::string> out =
      RunRzcal({"run", "--session", session_file.string(), "--input", (flight / "raw").string(), "--output",
                (folder / "headless").string(), "--bands", "8", "--reflectance", "--no-sif"},
               folder.path());
  ASSERT_TRUE(out);

  EXPECT_EQ(LinesAfterTheTime(pane), LinesAfterTheTime(*out)) << pane << "\n---\n" << *out;
  EXPECT_NE(pane.find("-> 辐亮度与反射率影像配准中..."), std::string::npos) << pane;
  const std::vector<fs::path> files = testing::FilesUnder(folder / "window");
  EXPECT_EQ(files, testing::FilesUnder(folder / "headless"));
  EXPECT_TRUE(fs::exists(folder / "window" / "反射率影像" / "RZ300_0001_Multi.tif"));
  for (const fs::path& file : files) {
    // The error log and the run log stamp their lines with the time of the run; the page shows them, in
    // the window's language.
    if (fs::is_directory(folder / "window" / file) || file.filename() == "error.log" || file.filename() == "run.log" ||
        file.filename() == "report.html") {
      continue;
    }
    EXPECT_TRUE(testing::FileText(folder / "window" / file) == testing::FileText(folder / "headless" / file)) << file;
  }
}

}  // namespace
}  // namespace rzcal
