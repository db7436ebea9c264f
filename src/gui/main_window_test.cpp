#include "gui/main_window.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rzcal::gui {
namespace {

// Drives the real window through Tcl, as the operator's clicks and keys would; needs an X display
// (scripts/test.sh starts Xvfb).
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      window_.emplace(DefaultReflectanceTable(), handlers_);
    } catch (const NoDisplayError& error) {
      GTEST_SKIP() << error.what();
    }
    Tcl("update");
  }

  std::string Tcl(const std::string& script) { return window_->tcl().Eval(script); }
  std::string State(const std::string& widget) { return Tcl(widget + " cget -state"); }
  std::string PanelStates() { return Tcl("lmap w $panel_buttons {$w cget -state}") + " / " + Tcl(".tree cget -style"); }
  void Invoke(const std::string& widget) { Tcl(widget + " invoke"); }
  void PressKey(const std::string& keysym) {
    Tcl("focus -force .; update; event generate . <KeyPress> -keysym " + keysym + "; update");
  }

  WindowHandlers handlers_;
  std::optional<MainWindow> window_;
};

// The reflectance table's cell editor, driven by presses and keys as an operator's; the table behind it
// is the one the window's commits go to.
class CellEditorTest : public MainWindowTest {
 protected:
  void SetUp() override {
    handlers_.commit_reflectance = [this](MainWindow&, int column, int band, const std::string& text) {
      CommitReflectanceEdit(f_all_, column, band, text);
    };
    MainWindowTest::SetUp();
    if (window_) Tcl("focus -force .; update");
  }

  // A left press and release at (x, y) of `widget`, spaced in time so two never make a double click.
  void Click(const std::string& widget, int x, int y) {
    time_ += 1000;
    const std::string at = " -x " + std::to_string(x) + " -y " + std::to_string(y) + " -rootx [expr {[winfo rootx " +
                           widget + "] + " + std::to_string(x) + "}] -rooty [expr {[winfo rooty " + widget + "] + " +
                           std::to_string(y) + "}] -time " + std::to_string(time_);
    Tcl("update; event generate " + widget + " <ButtonPress-1>" + at + "; event generate " + widget +
        " <ButtonRelease-1>" + at + "; update");
  }
  // The middle of the cell of band row `band` in `column` (band, gray1 or gray2).
  void ClickCell(int band, const std::string& column) {
    const std::string box = Tcl(".tree bbox [lindex [.tree children {}] " + std::to_string(band) + "] " + column);
    std::istringstream numbers(box);
    int x = 0, y = 0, width = 0, height = 0;
    numbers >> x >> y >> width >> height;
    ASSERT_GT(width, 0) << "cell not visible";
    Click(".tree", x + width / 2, y + height / 2);
  }
  std::string Editor() { return Tcl("set edit_entry"); }
  // Replaces the open editor's text, as typing over its selection does.
  void Type(const std::string& text) {
    window_->tcl().Call({Editor(), "delete", "0", "end"});
    window_->tcl().Call({Editor(), "insert", "0", text});
  }
  std::string Cell(int band, const std::string& column) {
    return Tcl(".tree set [lindex [.tree children {}] " + std::to_string(band) + "] " + column);
  }
  double Stored(int row, int band) { return f_all_.f_all[row][band].value; }

  ReflectanceTable f_all_ = DefaultReflectanceTable();
  long time_ = 0;
};

TEST_F(CellEditorTest, ReturnCommitsANumberAndShowsTheTextAsTyped) {
  ClickCell(2, "gray2");
  ASSERT_NE(Editor(), "");
  EXPECT_EQ(Tcl("focus"), Editor());
  Type(".5");
  Tcl("event generate " + Editor() + " <KeyPress-Return>; update");
  EXPECT_EQ(Editor(), "");
  EXPECT_EQ(Cell(2, "gray2"), ".5");
  EXPECT_EQ(Stored(1, 2), 0.5);
  EXPECT_FALSE(f_all_.f_all[1][2].never_set);

  ClickCell(0, "gray1");
  Type("abc");
  Tcl("event generate " + Editor() + " <KeyPress-Return>; update");
  EXPECT_EQ(Cell(0, "gray1"), "abc");
  EXPECT_TRUE(f_all_.f_all[0][0].never_set);
}

TEST_F(CellEditorTest, APressElsewhereCommitsTheOpenEditor) {
  // Another cell: the first edit is committed, the new editor shows the other cell's text.
  ClickCell(1, "gray1");
  Type("0.25");
  ClickCell(1, "gray2");
  EXPECT_EQ(Stored(0, 1), 0.25);
  EXPECT_EQ(Tcl("llength [lsearch -all [winfo children .] .edit_entry*]"), "1");
  Type("0.75");
  // The same cell again: committed, and a fresh editor on it.
  const std::string first = Editor();
  ClickCell(1, "gray2");
  EXPECT_EQ(Stored(1, 1), 0.75);
  EXPECT_NE(Editor(), first);
  EXPECT_EQ(Tcl(Editor() + " get"), "0.75");
  // A press on another widget takes the focus away, which commits.
  Type("0.125");
  Click(".result_text", 10, 10);
  EXPECT_EQ(Editor(), "");
  EXPECT_EQ(Stored(1, 1), 0.125);
}

TEST_F(CellEditorTest, BandColumnHeadingsAndALockedTableOpenNoEditor) {
  ClickCell(3, "band");
  EXPECT_EQ(Editor(), "");
  Click(".tree", 100, 5);  // the headings
  EXPECT_EQ(Editor(), "");
  // Locking discards what was typed.
  ClickCell(4, "gray1");
  Type("0.9");
  Invoke(".sif_number_button");  // neither reflectance nor SIF: the table locks
  EXPECT_EQ(Editor(), "");
  EXPECT_EQ(Tcl("llength [lsearch -all [winfo children .] .edit_entry*]"), "0");
  EXPECT_TRUE(f_all_.f_all[0][4].never_set);
  EXPECT_EQ(Cell(4, "gray1"), "");
  ClickCell(4, "gray1");
  EXPECT_EQ(Editor(), "");
  EXPECT_EQ(Tcl(".tree selection"), "");
}

TEST_F(CellEditorTest, HeadingsAndCellsFollowTheMarking) {
  f_all_.f_all[0][5] = {0.5, false};
  f_all_.f_all[0][0] = {0.4, false};
  const std::optional<ReflectanceHeadings> headings = HeadingsAfterMarking({1, 0}, f_all_);
  ASSERT_TRUE(headings && headings->cells);
  window_->ShowReflectanceTable(headings->gray1, headings->gray2, &*headings->cells);
  EXPECT_EQ(Tcl("list [.tree heading gray1 -text] [.tree heading gray2 -text]"), "单阶灰板反射率 ——");
  EXPECT_EQ(Cell(5, "gray1"), "0.5");
  EXPECT_EQ(Cell(5, "gray2"), "——");
}

TEST_F(MainWindowTest, OpensTitledFixedSizeAndCentred) {
  EXPECT_EQ(Tcl("wm title ."), "Rad_Calibration_RZ300");
  // The class the desktop entry names, and its icon.
  EXPECT_EQ(Tcl("winfo class ."), "Rzcal");
  EXPECT_EQ(Tcl("list [image width rzcal_icon] [image height rzcal_icon]"), "48 48");
  EXPECT_EQ(Tcl("list [winfo width .] [winfo height .]"), "704 504");
  EXPECT_EQ(Tcl("wm resizable ."), "0 0");
  EXPECT_EQ(Tcl("wm geometry ."), Tcl("format 704x504+%d+%d [expr {([winfo screenwidth .] - 704) / 2}] "
                                      "[expr {([winfo screenheight .] - 504) / 3}]"));
  EXPECT_EQ(Tcl("ttk::style theme use"), "clam");
  // Without the alias "宋体" would be a Latin face and the Chinese labels drawn from a fallback.
  EXPECT_EQ(Tcl("font actual {宋体 10} -family"), "WenQuanYi Zen Hei");
  // The result pane ends above the progress bar.
  EXPECT_LE(std::stoi(Tcl("expr {[winfo y .result_text] + [winfo height .result_text]}")),
            std::stoi(Tcl("winfo y .progressbarOne")));
  EXPECT_EQ(Tcl("list [.tree item [lindex [.tree children {}] 2] -values] [llength [.tree children {}]]"),
            "{660nm {} {}} 8");
}

TEST_F(MainWindowTest, ExactlyOneBandBoxIsTicked) {
  Invoke(".band_number_button");  // clear the 3-band box
  EXPECT_EQ(Tcl("list $channel_num $band_number $all_band_number"), "5 0 1");
  Invoke(".all_band_number_button");  // clear the 8-band box
  EXPECT_EQ(Tcl("list $channel_num $band_number $all_band_number"), "3 1 0");
  Invoke(".all_band_number_button");  // tick the 8-band box
  EXPECT_EQ(Tcl("list $channel_num $band_number $all_band_number"), "5 0 1");
}

TEST_F(MainWindowTest, PanelControlsFollowReflectanceAndSif) {
  const std::string enabled = "normal normal normal normal / Custom.Treeview";
  const std::string disabled = "disabled disabled disabled disabled / Custom.Disabled.Treeview";
  EXPECT_EQ(PanelStates(), enabled);
  Invoke(".sif_number_button");  // both off
  EXPECT_EQ(PanelStates(), disabled);
  EXPECT_EQ(Tcl(".tree cget -selectmode"), "none");
  Invoke(".radiation_number_button");
  EXPECT_EQ(PanelStates(), enabled);
  EXPECT_EQ(Tcl(".tree cget -selectmode"), "extended");
  Invoke(".radiation_number_button");
  EXPECT_EQ(PanelStates(), disabled);
  Invoke(".band_number_button");  // a band box applies the rule too, and keeps it
  EXPECT_EQ(PanelStates(), disabled);
  Invoke(".sif_number_button");
  EXPECT_EQ(PanelStates(), enabled);
}

TEST_F(MainWindowTest, ModeSwitchSetsReflectanceAndSif) {
  Invoke(".sif_number_button");  // both products off, panel controls disabled
  Invoke(".rb2");
  EXPECT_EQ(Tcl("list $image_type $radiation_f $radiation_number $SIF_out $SIF_number"), "2 1 1 0 0");
  EXPECT_EQ(State(".sif_number_button"), "disabled");
  EXPECT_EQ(PanelStates(), "normal normal normal normal / Custom.Treeview");

  Invoke(".radiation_number_button");  // reflectance off in mode 2: nothing left wanted
  Invoke(".rb1");
  EXPECT_EQ(Tcl("list $image_type $radiation_f $radiation_number $SIF_out $SIF_number"), "1 0 0 1 1");
  EXPECT_EQ(State(".sif_number_button"), "normal");
  EXPECT_EQ(PanelStates(), "normal normal normal normal / Custom.Treeview");
}

TEST_F(MainWindowTest, FivePressesOfTheTriggerToggleDiagnosticMode) {
  for (int press = 0; press < 4; ++press) PressKey("grave");
  PressKey("a");
  PressKey("Return");
  EXPECT_FALSE(window_->Options().secrect_flag);
  EXPECT_EQ(Tcl("set secrect_count"), "4");
  // The full-width form counts as the same character.
  window_->tcl().Call({"key_listener", "\xEF\xBD\x80"});
  EXPECT_TRUE(window_->Options().secrect_flag);
  EXPECT_EQ(Tcl(".tif_output_label cget -text"), "输出影像文件*");
  for (int press = 0; press < 5; ++press) PressKey("grave");
  EXPECT_FALSE(window_->Options().secrect_flag);
  EXPECT_EQ(Tcl(".tif_output_label cget -text"), "输出影像文件");
}

TEST_F(MainWindowTest, ARunDisablesTheControlsAndGivesTheirStatesBack) {
  Invoke(".rb2");  // SIF box disabled before the run
  std::vector<std::string> during;
  handlers_.run = [&](MainWindow& window) {
    window.DisableControls();
    window.DisableControls();  // a second call keeps the states of the first
    for (const char* widget : {".rb1", ".tif_input_entry", ".ground_gray_button", ".start_button", ".end_button"}) {
      during.push_back(window.tcl().Eval(std::string(widget) + " cget -state"));
    }
    during.push_back(window.tcl().Eval(".tree cget -style"));
  };
  window_.emplace(DefaultReflectanceTable(), handlers_);
  Invoke(".rb2");
  Invoke(".start_button");
  EXPECT_EQ(during, (std::vector<std::string>{"disabled", "disabled", "disabled", "disabled", "normal",
                                              "Custom.Disabled.Treeview"}));
  EXPECT_EQ(State(".sif_number_button"), "disabled");
  EXPECT_EQ(State(".rb1"), "normal");
  EXPECT_EQ(State(".start_button"), "normal");
  EXPECT_EQ(PanelStates(), "normal normal normal normal / Custom.Treeview");
}

TEST_F(MainWindowTest, AFailedRunStillGivesTheControlsBack) {
  handlers_.run = [](MainWindow& window) {
    window.DisableControls();
    throw std::runtime_error("stage failed");
  };
  window_.emplace(DefaultReflectanceTable(), handlers_);
  Invoke(".sif_number_button");  // panel controls disabled before the run
  EXPECT_THROW(Invoke(".start_button"), TclError);
  EXPECT_EQ(State(".start_button"), "normal");
  EXPECT_EQ(PanelStates(), "disabled disabled disabled disabled / Custom.Disabled.Treeview");
}

TEST_F(MainWindowTest, HelpMarkersShowTheirTooltipWhileThePointerIsOver) {
  for (const auto& [marker, text] :
       {std::pair{".radiation_warn", "配准影像为反射率影像"}, std::pair{".sif_warn", "3FLD方法计算"}}) {
    SCOPED_TRACE(marker);
    const std::string tip = std::string(marker) + ".tooltip";
    Tcl("event generate " + std::string(marker) + " <Enter>; update");
    EXPECT_EQ(Tcl(tip + ".text cget -text"), text);
    Tcl("event generate " + std::string(marker) + " <Leave>; update");
    EXPECT_EQ(Tcl("winfo exists " + tip), "0");
  }
}

TEST_F(MainWindowTest, ExitAndCloseEndTheLoop) {
  for (const char* exit : {".end_button invoke", "eval [wm protocol . WM_DELETE_WINDOW]"}) {
    SCOPED_TRACE(exit);
    window_.emplace(DefaultReflectanceTable(), handlers_);
    Tcl(exit);
    EXPECT_TRUE(window_->exit_requested());
    EXPECT_EQ(window_->Run(), 0);
  }
}

TEST_F(MainWindowTest, AnErrorOutsideTheRunBecomesAResultPaneLine) {
  handlers_.save_session = [](MainWindow&) { throw std::runtime_error("disk gone"); };
  window_.emplace(DefaultReflectanceTable(), handlers_);
  Tcl("focus -force .; update; event generate . <Control-KeyPress-s>; update");
  EXPECT_EQ(Tcl(".result_text get 1.0 end-1c"), "-> 操作出错: disk gone\n");
}

TEST_F(MainWindowTest, PathsPassThroughCommandsUntouched) {
  // Folder names reach Tcl as objects, so nothing in them is substituted.
  const std::string path = "/tmp/航拍 {1} [exit] $HOME\\x";
  window_->tcl().Call({".tif_input_entry", "insert", "0", path});
  EXPECT_EQ(window_->tcl().Call({".tif_input_entry", "get"}), path);
}

}  // namespace
}  // namespace rzcal::gui
