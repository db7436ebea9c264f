// `rzcal mark` as an operator meets it: the real executable on a simulated panel group, its window
// driven through the X server with xdotool (two drags over the panels in the first image, a key press),
// judged by what it writes into the session file (needs an X display and xdotool; skipped without them),
// and its refusal without a display.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "marking/marking_layout.hpp"
#include "marking/marking_windows.hpp"
#include "panels/panel_marking.hpp"
#include "session/session_file.hpp"
#include "sim/flight.hpp"
#include "testing/child_process.hpp"
#include "testing/files.hpp"
#include "testing/recording_report.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {

// What a window manager sends when the operator clicks a window's close box (wm_close_request.cpp: Xlib's
// macros stay out of this file). False when the display cannot be opened.
bool RequestClose(unsigned long window);
// Whether the window shows a single colour (nothing drawn); none when it is not viewable or cannot be read.
std::optional<bool> ShowsOneColour(unsigned long window);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::istringstream folders(path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The exit status, or -1 when the process had to be killed after `limit`.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Without a display the marking is refused before any window library call (which would abort the
// process), and the session file stays as it was.
TEST(MarkWithoutDisplay, RefusesWithAWarningAndLeavesTheSessionFile) {
  testing::TempFolder folder;
  const fs::path session = folder / "session.json";
  const std::string content =
      R"({"bands": 3, "ground_panel_images": ["RZ300_0001_750nm.tif", "RZ300_0001_761nm.tif", "RZ300_0001_778nm.tif"]})";
  std::ofstream(session) << content;
  const struct {
    const char* display;
    const char* detail;
  } cases[] = {{"", "no X display: DISPLAY is not set"}, {":97", "the X display \":97\" cannot be opened"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("DISPLAY=") + c.display);
    const pid_t pid =
        testing::StartProcess({RZCAL_EXECUTABLE, "mark", "--session", session.string(), "--set", "ground"},
                              folder / "out", folder / "err", std::string(c.display));
    EXPECT_EQ(WaitFor(pid, 30s), 1);
    const std::string err = testing::FileText(folder / "err");
    EXPECT_NE(err.find(std::string("Warning: 无法打开灰板框选窗口！\n  ") + c.detail), std::string::npos) << err;
    EXPECT_NE(err.find("session.json is unchanged"), std::string::npos) << err;
    EXPECT_EQ(testing::FileText(session), content);
  }
}

class MarkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    xdotool_ = FindOnPath("xdotool");
    if (!xdotool_) GTEST_SKIP() << "xdotool is not installed";
  }

  // Runs xdotool with `args` and returns its standard output.
  std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {xdotool_->string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = testing::StartProcess(argv, folder_ / "xdotool.out", folder_ / "xdotool.err", display_);
    EXPECT_EQ(WaitFor(pid, 20s), 0) << "xdotool " << args.front() << ": " << testing::FileText(folder_ / "xdotool.err");
    return testing::FileText(folder_ / "xdotool.out");
  }

  pid_t StartMarking(const fs::path& session_path) {
    return testing::StartProcess({RZCAL_EXECUTABLE, "mark", "--session", session_path.string(), "--set", "ground"},
                                 folder_ / "mark.out", folder_ / "mark.err", display_);
  }

  // The window's place and size on the screen, and the screen's size.
  struct Geometry {
    int x, y, width, height;
  };
  Geometry WindowGeometry(const std::string& window) {
    const std::string shell = Xdotool({"getwindowgeometry", "--shell", window});
    const auto value = [&](const std::string& key) {
      const std::size_t at = shell.find("\n" + key + "=");
      return at == std::string::npos ? -1 : std::stoi(shell.substr(at + key.size() + 2));
    };
    return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  }
  std::array<int, 2> ScreenSize() {
    std::istringstream size(Xdotool({"getdisplaygeometry"}));
    std::array<int, 2> screen{-1, -1};
    size >> screen[0] >> screen[1];
    return screen;
  }

  // The id of the marking window once it takes events (its line is printed then); empty after a failure.
  std::string WaitForWindow(pid_t rzcal) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (testing::FileText(folder_ / "mark.out").find("drag over the panels") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(rzcal, nullptr, WNOHANG) != 0) {
        ADD_FAILURE() << "no marking window: " << testing::FileText(folder_ / "mark.err");
        return {};
      }
      std::this_thread::sleep_for(100ms);
    }
    const std::string window_name = testing::FileText(folder_ / "mark.out").substr(0, 10);
    std::istringstream ids(Xdotool({"search", "--onlyvisible", "--name", window_name}));
    std::string window;
    if (!(ids >> window)) ADD_FAILURE() << "no visible window named " << window_name;
    return window;
  }

  std::optional<fs::path> xdotool_;
  std::optional<std::string> display_;  // the X display of the windows; none: the test's own
  testing::TempFolder folder_;
};

// The image a five-camera marking window shows: the composite and the instructions below it.
cv::Size ShownImage() { return WithInstructions(cv::Mat(800, 3000, CV_8UC3), {}).size(); }

// A pointer position in the window, in screen pixels.
struct DisplayPoint {
  int x, y;
};

TEST_F(MarkWindowTest, TwoDragsInTheFirstImageAndAKeyMarkBothLevelsOfEveryCamera) {
  const fs::path flight = folder_ / "flight";
  FlightOptions options;
  options.groups = 0;  // the panel groups alone
  options.seed = 3;
  options.ground_panels = true;
  WriteSyntheticFlight(flight, options);
  const fs::path session_path = flight / "session.json";
  SessionFile session = LoadSessionFile(session_path).session;
  // The simulator's own rectangles show where the panels are; the marking must find its own.
  const PanelRectangleTable truth = session.ground.gray_area;
  ASSERT_EQ(truth.size(), 1u);
  session.ground.gray_area.clear();
  session.ground.homographies.reset();
  session.gray_number = {0, 0};
  SaveSessionFile(session, session_path);

  const pid_t rzcal = StartMarking(session_path);
  ASSERT_GT(rzcal, 0);
  const std::string window = WaitForWindow(rzcal);
  ASSERT_FALSE(window.empty());
  const Geometry geometry = WindowGeometry(window);
  const std::array<int, 2> screen = ScreenSize();
  const MarkingWindowPlace place = PlaceMarkingWindow(ShownImage(), {screen[0], screen[1]});
  ASSERT_EQ(geometry.width, place.size.width);
  ASSERT_EQ(geometry.height, place.size.height);
  const double scale_x = static_cast<double>(ShownImage().width) / geometry.width;
  const double scale_y = static_cast<double>(ShownImage().height) / geometry.height;

  // Per level: press a little inside the panel's upper-left corner, release a little inside its
  // lower-right one, in display pixels of the first image.
  std::array<std::array<DisplayPoint, 2>, 2> drags{};
  for (int level = 0; level < 2; ++level) {
    const PanelRectangle& panel = truth[0][level][0];  // release column, release row, press column, press row
    drags[level][0] = {static_cast<int>(std::ceil(panel[2] / scale_x)) + 1,
                       static_cast<int>(std::ceil(panel[3] / scale_y)) + 1};
    drags[level][1] = {static_cast<int>(std::floor(panel[0] / scale_x)) - 1,
                       static_cast<int>(std::floor(panel[1] / scale_y)) - 1};
    const DisplayPoint press = drags[level][0];
    const DisplayPoint release = drags[level][1];
    ASSERT_LT(press.x, release.x);
    ASSERT_LT(press.y, release.y);
    Xdotool({"mousemove", "--window", window, std::to_string(press.x), std::to_string(press.y)});
    Xdotool({"mousedown", "1"});
    Xdotool({"mousemove", "--window", window, std::to_string((press.x + release.x) / 2),
             std::to_string((press.y + release.y) / 2)});
    Xdotool({"mousemove", "--window", window, std::to_string(release.x), std::to_string(release.y)});
    Xdotool({"mouseup", "1"});
    std::this_thread::sleep_for(300ms);
  }
  Xdotool({"windowfocus", "--sync", window});
  Xdotool({"key", "Return"});
  ASSERT_EQ(WaitFor(rzcal, 60s), 0) << testing::FileText(folder_ / "mark.out")
                                    << testing::FileText(folder_ / "mark.err");

  const SessionFile marked = LoadSessionFile(session_path).session;
  EXPECT_EQ(marked.gray_number[0], 2);
  ASSERT_EQ(marked.ground.gray_area.size(), 1u);
  ASSERT_EQ(marked.ground.gray_area[0].size(), 2u);
  for (int level = 0; level < 2; ++level) {
    const auto composite = [&](DisplayPoint point) {
      return std::array<int, 2>{static_cast<int>(std::floor(point.x * scale_x)),
                                static_cast<int>(std::floor(point.y * scale_y))};
    };
    const std::array<int, 2> press = composite(drags[level][0]);
    const std::array<int, 2> release = composite(drags[level][1]);
    ASSERT_EQ(marked.ground.gray_area[0][level].size(), 5u);
    for (int slot = 0; slot < 5; ++slot) {
      SCOPED_TRACE("level " + std::to_string(level) + " slot " + std::to_string(slot));
      const PanelRectangle& stored = marked.ground.gray_area[0][level][slot];
      const PanelRectangle expected = {release[0] + 600 * slot, release[1], press[0] + 600 * slot, press[1]};
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(stored[i], expected[i], 1) << "entry " << i;
    }
  }
  ASSERT_TRUE(marked.ground.homographies);
  for (int slot = 0; slot < 5; ++slot) {
    EXPECT_EQ((*marked.ground.homographies)[0][slot].has_value(), slot != 1) << "slot " << slot;
  }
}

// A marked set marked again: once with a stray press after two levels in the first of two groups (the
// marking stops and the file keeps its earlier marking), once with one level (it replaces the two). The
// file loads after each.
TEST_F(MarkWindowTest, AStrayPressKeepsTheEarlierMarkingAndAReMarkingReplacesIt) {
  const fs::path flight = folder_ / "flight";
  FlightOptions options;
  options.groups = 1;
  options.seed = 4;
  options.bands = 3;
  options.ground_panels = true;
  WriteSyntheticFlight(flight, options);
  const fs::path session_path = flight / "session.json";
  SessionFile two_groups = LoadSessionFile(session_path).session;
  const std::vector<fs::path> images = two_groups.ground.images;
  two_groups.ground.images.insert(two_groups.ground.images.end(), images.begin(), images.end());
  two_groups.ground.gray_area.push_back(two_groups.ground.gray_area[0]);
  two_groups.ground.homographies->push_back((*two_groups.ground.homographies)[0]);
  SaveSessionFile(two_groups, session_path);
  const std::string marked = testing::FileText(session_path);

  const cv::Size shown = WithInstructions(cv::Mat(800, 1800, CV_8UC3), {}).size();
  const auto run_marking = [&](const std::function<void(const std::string&, double, double)>& operate) {
    const pid_t rzcal = StartMarking(session_path);
    EXPECT_GT(rzcal, 0);
    const std::string window = WaitForWindow(rzcal);
    if (window.empty()) return -1;
    const Geometry geometry = WindowGeometry(window);
    operate(window, static_cast<double>(shown.width) / geometry.width,
            static_cast<double>(shown.height) / geometry.height);
    return WaitFor(rzcal, 60s);
  };
  // A drag in display pixels between two composite points of the first image.
  const auto drag = [&](const std::string& window, double sx, double sy, cv::Point from, cv::Point to) {
    Xdotool({"mousemove", "--window", window, std::to_string(static_cast<int>(from.x / sx)),
             std::to_string(static_cast<int>(from.y / sy))});
    Xdotool({"mousedown", "1"});
    Xdotool({"mousemove", "--window", window, std::to_string(static_cast<int>(to.x / sx)),
             std::to_string(static_cast<int>(to.y / sy))});
    Xdotool({"mouseup", "1"});
    std::this_thread::sleep_for(300ms);
  };

  const int stray = run_marking([&](const std::string& window, double sx, double sy) {
    drag(window, sx, sy, {100, 100}, {200, 150});
    drag(window, sx, sy, {300, 500}, {400, 600});
    drag(window, sx, sy, {50, 50}, {60, 60});  // a third level asked for: the window closes
  });
  EXPECT_EQ(stray, 1) << testing::FileText(folder_ / "mark.err");
  EXPECT_NE(testing::FileText(folder_ / "mark.err").find("请框选2阶灰板！"), std::string::npos);
  EXPECT_EQ(testing::FileText(session_path), marked);
  EXPECT_NO_THROW(LoadSessionFile(session_path));

  // One group now, marked again with one level.
  SessionFile one_group = LoadSessionFile(session_path).session;
  one_group.ground.images.resize(3);
  one_group.ground.gray_area.resize(1);
  one_group.ground.homographies->resize(1);
  SaveSessionFile(one_group, session_path);
  const int again = run_marking([&](const std::string& window, double sx, double sy) {
    drag(window, sx, sy, {100, 100}, {200, 150});
    Xdotool({"windowfocus", "--sync", window});
    Xdotool({"key", "Return"});
  });
  EXPECT_EQ(again, 0) << testing::FileText(folder_ / "mark.err");
  const SessionFile remarked = LoadSessionFile(session_path).session;
  EXPECT_EQ(remarked.gray_number[0], 1);
  ASSERT_EQ(remarked.ground.gray_area.size(), 1u);
  EXPECT_TRUE(IsEmptyRectangle(remarked.ground.gray_area[0][1][0])) << "the earlier second level is gone";
  EXPECT_NEAR(remarked.ground.gray_area[0][0][0][2], 100, 2) << "the press column of the new drag";
}

// A screen of 1280 x 1024 on a private X server: the whole window lies on it, and the key "a" takes the
// panels the window proposes.
class SmallScreenMarkWindowTest : public MarkWindowTest {
 protected:
  void SetUp() override {
    xdotool_ = FindOnPath("xdotool");
    if (!xdotool_) GTEST_SKIP() << "xdotool is not installed";
    const std::optional<fs::path> xvfb = FindOnPath("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    for (int number = 300 + ::getpid() % 300; number < 900 && !display_; number += 7) {
      const std::string name = std::to_string(number);
      if (fs::exists("/tmp/.X11-unix/X" + name) || fs::exists("/tmp/.X" + name + "-lock")) continue;
      xvfb_ = testing::StartProcess({xvfb->string(), ":" + name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                    folder_ / "xvfb.out", folder_ / "xvfb.err");
      for (int wait = 0; wait < 100 && !fs::exists("/tmp/.X11-unix/X" + name); ++wait) {
        std::this_thread::sleep_for(100ms);
      }
      if (fs::exists("/tmp/.X11-unix/X" + name)) display_ = ":" + name;
    }
    if (!display_) GTEST_SKIP() << "no private X server: " << testing::FileText(folder_ / "xvfb.err");
  }
  void TearDown() override {
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      WaitFor(xvfb_, 10s);
    }
  }

  pid_t xvfb_ = -1;
};

TEST_F(SmallScreenMarkWindowTest, TheWindowFitsTheScreenAndTheKeyATakesTheProposal) {
  const fs::path flight = folder_ / "flight";
  FlightOptions options;
  options.groups = 0;  // the panel groups alone
  options.seed = 3;
  options.ground_panels = true;
  WriteSyntheticFlight(flight, options);
  const fs::path session_path = flight / "session.json";
  SessionFile session = LoadSessionFile(session_path).session;
  const PanelRectangleTable truth = session.ground.gray_area;
  session.ground.gray_area.clear();
  session.ground.homographies.reset();
  session.gray_number = {0, 0};
  SaveSessionFile(session, session_path);

  const pid_t rzcal = StartMarking(session_path);
  ASSERT_GT(rzcal, 0);
  const std::string window = WaitForWindow(rzcal);
  ASSERT_FALSE(window.empty());
  ASSERT_EQ(ScreenSize(), (std::array<int, 2>{1280, 1024}));
  const Geometry geometry = WindowGeometry(window);
  EXPECT_GE(geometry.x, 0);
  EXPECT_GE(geometry.y, 0);
  EXPECT_LE(geometry.x + geometry.width, 1280) << "the fifth camera's image is on the screen";
  EXPECT_LE(geometry.y + geometry.height, 1024);
  EXPECT_NEAR(geometry.width * ShownImage().height / ShownImage().width, geometry.height, 1) << "the image's shape";

  Xdotool({"windowfocus", "--sync", window});
  Xdotool({"key", "a"});
  ASSERT_EQ(WaitFor(rzcal, 60s), 0) << testing::FileText(folder_ / "mark.out")
                                    << testing::FileText(folder_ / "mark.err");
  const SessionFile marked = LoadSessionFile(session_path).session;
  EXPECT_EQ(marked.gray_number[0], 2);
  ASSERT_EQ(marked.ground.gray_area.size(), 1u);
  for (int level = 0; level < 2; ++level) {
    for (int slot = 0; slot < 5; ++slot) {
      SCOPED_TRACE("level " + std::to_string(level) + " slot " + std::to_string(slot));
      // Inside the rectangle the simulator marks 4 px inside the panel.
      const PanelRectangle& proposed = marked.ground.gray_area[0][level][slot];
      const PanelRectangle& inside = truth[0][level][slot];
      EXPECT_LE(proposed[0], inside[0] + 4);
      EXPECT_LE(proposed[1], inside[1] + 4);
      EXPECT_GE(proposed[2], inside[2] - 4);
      EXPECT_GE(proposed[3], inside[3] - 4);
    }
  }
  ASSERT_TRUE(marked.ground.homographies);
}

// Closing the only group's window without a rectangle: the marking ends with the group's warning and the
// session file stays as it was.
TEST_F(MarkWindowTest, ACloseRequestWithoutARectangleLeavesTheSessionFile) {
  const fs::path flight = folder_ / "flight";
  FlightOptions options;
  options.groups = 0;  // the panel groups alone
  options.seed = 4;
  options.bands = 3;
  options.ground_panels = true;
  WriteSyntheticFlight(flight, options);
  const fs::path session_path = flight / "session.json";
  const std::string content = testing::FileText(session_path);

  const pid_t rzcal = StartMarking(session_path);
  ASSERT_GT(rzcal, 0);
  const std::string window = WaitForWindow(rzcal);
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(RequestClose(std::stoul(window)));
  EXPECT_EQ(WaitFor(rzcal, 60s), 1);
  EXPECT_NE(testing::FileText(folder_ / "mark.err").find("Warning: 第1组地面灰板影像未正确框选！"), std::string::npos)
      << testing::FileText(folder_ / "mark.err");
  EXPECT_EQ(testing::FileText(session_path), content);
}

}  // namespace
}  // namespace rzcal

namespace rzcal {
namespace {

// The window's marking buttons mark in one process, one window after another under the same name: every
// one shows its images without waiting for the pointer.
TEST_F(MarkWindowTest, EveryMarkingInOneProcessShowsItsImagesBeforeThePointerMoves) {
  const fs::path flight = folder_ / "flight";
  FlightOptions options;
  options.groups = 0;
  options.seed = 5;
  options.bands = 3;
  options.ground_panels = true;
  WriteSyntheticFlight(flight, options);
  const SessionFile session = LoadSessionFile(flight / "session.json").session;
  for (int marking = 0; marking < 3; ++marking) {
    SCOPED_TRACE("marking " + std::to_string(marking + 1));
    PanelSet set = session.ground;
    std::array<int, 2> gray_number = session.gray_number;
    testing::RecordingReport report;
    std::string name;
    std::optional<bool> blank;
    int waits = 0;
    MarkingHooks hooks;
    hooks.propose = false;
    hooks.waiting = [&](const std::string& window) { name = window; };
    // Some events handled (none of the pointer), then the window read and closed.
    hooks.pump = [&] {
      if (name.empty() || ++waits != 15) return;
      std::istringstream ids(Xdotool({"search", "--onlyvisible", "--name", name}));
      std::string window;
      ASSERT_TRUE(ids >> window) << "no visible window named " << name;
      blank = ShowsOneColour(std::stoul(window));
      RequestClose(std::stoul(window));
    };
    EXPECT_FALSE(get_gray_area(0, 3, set, gray_number, report, hooks));
    ASSERT_TRUE(blank.has_value()) << "the window was not read";
    EXPECT_FALSE(*blank) << "the window shows one colour";
  }
}

}  // namespace
}  // namespace rzcal
