#include "gui/window_session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/output_folder.hpp"
#include "gui/scripted_dialogs.hpp"
#include "gui/window_report.hpp"
#include "products/geotiff.hpp"
#include "sim/flight.hpp"
#include "testing/exiftool_for_tests.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_deployment.hpp"

namespace rzcal::gui {
namespace {

namespace fs = std::filesystem;

using testing::ScriptedDialogs;

// The window with its dialogs answered from scripts instead of an operator; needs an X display
// (scripts/test.sh starts Xvfb). The simulated flight (one group, no gray board) is made once.
class WindowSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder;
    FlightOptions options;
    options.groups = 1;
    options.bands = 3;
    WriteSyntheticFlight(Flight(), options);
  }
  static void TearDownTestSuite() { delete folder_; }

  void SetUp() override {
    try {
      window_.emplace(DefaultReflectanceTable(), ConnectedHandlers(session_));
    } catch (const NoDisplayError& error) {
      GTEST_SKIP() << error.what();
    }
    dialogs_.Install(*window_);
  }

  static fs::path Flight() { return folder_->path() / "flight"; }
  static fs::path Raw() { return Flight() / "raw"; }

  std::string Tcl(const std::string& script) { return window_->tcl().Eval(script); }
  std::string InputEntry() { return Tcl(".tif_input_entry get"); }
  // Presses a folder button with `folder` as the dialog's answer ("" cancels it).
  void Choose(const char* button, const std::string& folder) {
    dialogs_.directories.push_back(folder);
    Tcl(std::string(button) + " invoke");
  }
  // The raw folder taken, agreeing to go on without its gray board.
  void ChooseFlight() {
    dialogs_.answer = "yes";
    Choose(".tif_input_button", Raw().string());
    dialogs_.boxes.clear();
  }

  WindowSession session_;
  std::optional<MainWindow> window_;
  ScriptedDialogs dialogs_;
  std::vector<testing::Box>& boxes_ = dialogs_.boxes;
  std::string& answer_ = dialogs_.answer;
  static testing::TempFolder* folder_;
};

testing::TempFolder* WindowSessionTest::folder_ = nullptr;

void Touch(const fs::path& file) { std::ofstream(file) << ""; }

// Names are all the first test of a raw folder reads; the .bin count comes before its content.
void WriteRawNames(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* camera : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
    Touch(folder / ("RZ300_0001_" + std::string(camera) + ".tif"));
  }
}

TEST_F(WindowSessionTest, RefusedFoldersLeaveTheSelectionAsTheirWarningSays) {
  struct Case {
    const char* name;
    int bins;  // -1: no raw images either
    const char* warning;
    bool keeps_earlier;
  };
  const Case cases[] = {
      {"empty", -1, "No raw images found in ", true},
      {"no_bin", 0, "未找到校正矩阵bin文件！", false},
      {"two_bins", 2, "存在多个校正矩阵bin文件！", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const fs::path folder = folder_->path() / test.name;
    fs::create_directories(folder);
    if (test.bins >= 0) WriteRawNames(folder);
    for (int bin = 0; bin < test.bins; ++bin) Touch(folder / ("NU" + std::to_string(bin) + ".bin"));

    ChooseFlight();
    Choose(".tif_input_button", folder.string());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].type, "ok");
    EXPECT_EQ(boxes_[0].title, "Warning");
    // The sentence, then the detail naming the folder on its own line.
    const std::string sentence = boxes_[0].message.substr(0, boxes_[0].message.find('\n'));
    if (test.bins < 0) {
      EXPECT_EQ(sentence, test.warning + folder.string()) << "no word of a multiple of five without any image";
    } else {
      EXPECT_EQ(sentence, test.warning);
      EXPECT_NE(boxes_[0].message.find("\n" + folder.string()), std::string::npos);
    }
    EXPECT_EQ(InputEntry(), test.keeps_earlier ? Raw().string() : "");
    EXPECT_EQ(session_.input.has_value(), test.keeps_earlier);
  }
}

TEST_F(WindowSessionTest, FolderWithoutGrayBoardIsTakenOnlyWhenTheOperatorAgrees) {
  for (const std::string answer : {"yes", "no"}) {
    SCOPED_TRACE(answer);
    session_.input.reset();
    answer_ = answer;
    Choose(".tif_input_button", Raw().string());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].type, "yesno");
    EXPECT_EQ(boxes_[0].title, kGrayBoardQuestionTitle);
    EXPECT_EQ(boxes_[0].message, kGrayBoardQuestion);
    boxes_.clear();
    if (answer == "yes") {
      EXPECT_EQ(InputEntry(), Raw().string());
      ASSERT_TRUE(session_.input);
      EXPECT_EQ(session_.input->NU_input_path, Raw() / "RZ300_NU.bin");
      EXPECT_FALSE(session_.input->NU_gray_path);
    } else {
      EXPECT_EQ(InputEntry(), "");
      EXPECT_FALSE(session_.input);
    }
  }
}

TEST_F(WindowSessionTest, CancelledDialogsChangeNothing) {
  ChooseFlight();
  const fs::path output = folder_->path() / "cancel" / "out";
  Choose(".tif_output_button", output.string());
  Choose(".tif_input_button", "");
  Choose(".tif_output_button", "");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(InputEntry(), Raw().string());
  EXPECT_EQ(session_.input->tif_input_path, Raw());
  EXPECT_EQ(Tcl(".tif_output_entry get"), output.string());
  EXPECT_EQ(session_.output, output);
}

TEST_F(WindowSessionTest, OutputFolderIsMadeWhenMissing) {
  const fs::path output = folder_->path() / "made" / "航拍 {1} [x] $y";
  Choose(".tif_output_button", output.string());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_EQ(Tcl(".tif_output_entry get"), output.string());
  EXPECT_EQ(session_.output, output);
}

TEST_F(WindowSessionTest, SessionKeysWaitWhileARunHasTheControls) {
  const TclValue states(window_->tcl().Call({"disable_widgets"}));
  Tcl("focus -force .; update; event generate . <Control-KeyPress-o>; update");
  EXPECT_EQ(Tcl(".result_text get 1.0 end-1c"), "");  // no dialog was asked for, so no error line
  window_->tcl().Call({"enable_widgets", states});
  dialogs_.session_files = {""};  // cancelled
  Tcl("event generate . <Control-KeyPress-o>; update");
  EXPECT_TRUE(dialogs_.session_files.empty());
}

TEST_F(WindowSessionTest, RunWithoutFoldersIsRefusedWithTheControlsUntouched) {
  session_.deploy = [] { return ExifToolDeployment{{"exiftool", testing::ExifToolConfig()}, {}}; };
  Tcl(".result_text insert end \"kept\n\"");
  Tcl(".start_button invoke");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].message.substr(0, boxes_[0].message.find('\n')), "影像文件路径未输入！");
  // The pane keeps what it held and adds the reason, with what to do.
  const std::string pane = Tcl(".result_text get 1.0 end-1c");
  EXPECT_EQ(
      pane.rfind("kept\n-> 影像文件路径未输入！ not chosen: input folder, output folder, NU matrix file (choose ", 0),
      0u)
      << pane;
  EXPECT_EQ(Tcl(".start_button cget -state"), "normal");
}

// Raw captures in, 3-band radiance products out, through the buttons; the products then serve as a
// radiance-product input, whose band count sets the band boxes.
TEST_F(WindowSessionTest, ProcessButtonMakesRadianceProductsFromTheChosenFolders) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  session_.deploy = testing::TestDeployment;
  const fs::path output = folder_->path() / "run";
  Tcl(".sif_number_button invoke");  // radiance products only: no panels needed
  ChooseFlight();
  Choose(".tif_output_button", output.string());
  Tcl(".start_button invoke");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front().message;

  const std::string lines = Tcl(".result_text get 1.0 end-1c");
  EXPECT_EQ(lines.rfind("-> 20", 0), 0u) << lines;  // the time line first
  EXPECT_NE(lines.find("\n-> 辐亮度影像配准中...\n"), std::string::npos) << lines;
  // The system's last line, then the summary.
  EXPECT_NE(lines.find("-> 数据处理已完成...\n-> Summary: finished in "), std::string::npos) << lines;
  EXPECT_NE(lines.find("-> Radiance products: 1 in "), std::string::npos) << lines;
  const fs::path radiance = output / kRadianceFolderName;
  EXPECT_TRUE(fs::exists(radiance / "RZ300_0001_Multi.tif"));
  EXPECT_TRUE(fs::exists(radiance / "RZ300_NU.bin"));
  EXPECT_EQ(Tcl("list [.progressbarOne cget -value] [.progressbar_label cget -text]"), "100.0 100%");
  EXPECT_EQ(Tcl(".start_button cget -state"), "normal");
  EXPECT_EQ(Tcl(".tif_input_entry cget -state"), "normal");

  Tcl(".band_number_button invoke");  // the 8-band box
  Tcl(".rb2 invoke");
  Choose(".tif_input_button", radiance.string());
  EXPECT_TRUE(boxes_.empty() || boxes_[0].type == "yesno");
  EXPECT_EQ(Tcl("list $channel_num $band_number $all_band_number"), "3 1 0");
  ASSERT_TRUE(session_.input);
  EXPECT_EQ(session_.input->tif_input_path, radiance);
}

// A folder of radiance products sets the band boxes from its products' band count, without running their
// handlers; a count of neither product is refused and leaves no input folder.
TEST_F(WindowSessionTest, RadianceProductFoldersSetTheBandBoxesByTheirBandCount) {
  struct Case {
    int bands;
    const char* boxes;  // channel_num, 3-band box, 8-band box afterwards
    bool taken;
  };
  // The boxes start at 3 bands; the refused folder leaves them as the one before set them.
  const Case cases[] = {{8, "5 0 1", true}, {3, "3 1 0", true}, {5, "3 1 0", false}};
  Tcl(".rb2 invoke");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.bands);
    const fs::path folder = folder_->path() / ("products" + std::to_string(test.bands));
    fs::create_directories(folder);
    fs::copy_file(Raw() / "RZ300_NU.bin", folder / "RZ300_NU.bin", fs::copy_options::overwrite_existing);
    WriteGeoTiff(folder / "RZ300_0001_Multi.tif",
                 std::vector<NamedPlane>(test.bands, NamedPlane{cv::Mat(4, 4, CV_16U, cv::Scalar(1)), ""}),
                 SampleType::kUInt16);
    session_.input.reset();
    boxes_.clear();
    Choose(".tif_input_button", folder.string());
    EXPECT_EQ(Tcl("list $channel_num $band_number $all_band_number"), test.boxes);
    EXPECT_EQ(session_.input.has_value(), test.taken);
    if (test.taken) {
      // Only the gray-board question, answered yes.
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].type, "yesno");
      EXPECT_EQ(InputEntry(), folder.string());
    } else {
      EXPECT_EQ(dialogs_.Sentences(), std::vector<std::string>{"辐亮度影像波段数量不匹配RZ300！"});
      EXPECT_EQ(InputEntry(), "");
    }
  }
}

// Six images are two panel groups of the 3-band product and no whole group of the 8-band one; a refusal
// or a cancel keeps the images chosen before, and choosing again keeps the marking made before.
TEST_F(WindowSessionTest, PanelImagesAreTakenInWholeGroupsOfTheBandBoxes) {
  std::vector<std::string> six;
  for (const char* name : {"a_750nm.tif", "a_761nm.tif", "a_778nm.tif", "b_750nm.tif", "b_761nm.tif", "b_778nm.tif"}) {
    six.push_back((folder_->path() / name).string());
  }
  session_.ground.gray_area = {{{PanelRectangle{20, 20, 10, 10}}}};
  dialogs_.files = {six, {}};
  Tcl(".ground_gray_button invoke");
  Tcl(".ground_gray_button invoke");  // cancelled
  ASSERT_EQ(session_.ground.images.size(), 6u);
  EXPECT_EQ(session_.ground.images[3], fs::path(six[3]));
  EXPECT_EQ(session_.ground.gray_area.size(), 1u);
  EXPECT_TRUE(session_.airborne.images.empty());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(dialogs_.file_dialogs[0],
            (std::vector<std::string>{"请选择地面灰板影像", "地面灰板影像", "*750nm.tif *761nm.tif *778nm.tif"}));

  Tcl(".all_band_number_button invoke");  // the 8-band product: five images a group
  dialogs_.files = {six};
  Tcl(".fly_gray_button invoke");
  EXPECT_EQ(dialogs_.file_dialogs[2], (std::vector<std::string>{"请选择空中灰板影像", "空中灰板影像", "RZ300*.tif"}));
  EXPECT_EQ(dialogs_.Sentences(), std::vector<std::string>{"灰板影像数量与波段产品不匹配！"});
  EXPECT_TRUE(session_.airborne.images.empty());
}

// The marking buttons refuse a set without images with the set's own words, and give the window back.
TEST_F(WindowSessionTest, MarkingWithoutPanelImagesIsRefusedAndTheWindowStaysUsable) {
  Tcl(".ground_gray_area_button invoke");
  Tcl(".fly_gray_area_button invoke");
  EXPECT_EQ(dialogs_.Sentences(), (std::vector<std::string>{"暂未选择地面灰板影像！", "暂未选择空中灰板影像！"}));
  EXPECT_EQ(Tcl("list $marking [tk busy status .]"), "0 0");
  EXPECT_EQ(session_.gray_number, (std::array<int, 2>{0, 0}));
}

TEST_F(WindowSessionTest, TheWindowCannotBeClosedUnderAMarking) {
  Tcl("begin_marking");
  EXPECT_EQ(Tcl("tk busy status ."), "1");
  // Nor is a session file saved or loaded: no dialog is scripted, so one would leave an error line.
  Tcl("focus -force .; update; event generate . <Control-KeyPress-o>; event generate . <Control-KeyPress-s>; update");
  EXPECT_EQ(Tcl(".result_text get 1.0 end-1c"), "");
  Tcl("eval [wm protocol . WM_DELETE_WINDOW]");
  EXPECT_TRUE(window_->window_exists());
  EXPECT_FALSE(window_->exit_requested());
  Tcl("end_marking");
  Tcl(".end_button invoke");
  EXPECT_TRUE(window_->exit_requested());
}

// Ctrl+S writes what the operator chose; Ctrl+O in a fresh window gives it all back, and the run reads
// the same file headless.
TEST_F(WindowSessionTest, SessionFileKeepsTheOperatorsChoices) {
  ChooseFlight();
  const fs::path output = folder_->path() / "session out";
  Choose(".tif_output_button", output.string());
  Tcl(".all_band_number_button invoke");
  Tcl(".radiation_number_button invoke");
  Tcl(".sif_number_button invoke");  // off
  session_.ground.images = {Raw() / "g_750nm.tif", Raw() / "g_761nm.tif", Raw() / "g_778nm.tif", Raw() / "g_VNIR01.tif",
                            Raw() / "g_VNIR02.tif"};
  session_.ground.gray_area = {
      {std::vector<PanelRectangle>(5, {200, 150, 100, 100}), std::vector<PanelRectangle>(5, {400, 350, 300, 300})}};
  session_.gray_number = {2, 0};
  ASSERT_TRUE(CommitReflectanceEdit(session_.f_all, 1, 0, "0.5"));
  ASSERT_TRUE(CommitReflectanceEdit(session_.f_all, 2, 0, "0.25"));

  const fs::path file = folder_->path() / "会话 [1].json";
  dialogs_.session_files = {file.string()};
  Tcl("focus -force .; update; event generate . <Control-KeyPress-s>; update");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(Tcl(".result_text get 1.0 end-1c").ends_with("-> 会话文件已保存: " + file.string() + "\n"));

  WindowSession loaded_session;
  MainWindow loaded(DefaultReflectanceTable(), ConnectedHandlers(loaded_session));
  testing::ScriptedDialogs loaded_dialogs;
  loaded_dialogs.Install(loaded);
  loaded_dialogs.session_files = {file.string()};
  loaded.tcl().Eval("focus -force .; update; event generate . <Control-KeyPress-o>; update");
  // The folder passes its checks again: the flight has no gray board, so the question comes back.
  ASSERT_EQ(loaded_dialogs.boxes.size(), 1u);
  EXPECT_EQ(loaded_dialogs.boxes[0].title, kGrayBoardQuestionTitle);
  EXPECT_EQ(loaded.tcl().Eval(".tif_input_entry get"), Raw().string());
  EXPECT_EQ(loaded.tcl().Eval(".tif_output_entry get"), output.string());
  EXPECT_EQ(loaded.tcl().Eval("list $channel_num $radiation_f $SIF_out $select_mode"), "5 1 0 1");
  ASSERT_TRUE(loaded_session.input);
  EXPECT_EQ(loaded_session.input->tif_input_path, Raw());
  EXPECT_EQ(loaded_session.ground.images, session_.ground.images);
  EXPECT_EQ(loaded_session.ground.gray_area, session_.ground.gray_area);
  EXPECT_EQ(loaded_session.gray_number, session_.gray_number);
  EXPECT_EQ(loaded.tcl().Eval(".tree item [lindex [.tree children {}] 0] -values"), "450nm 0.5 0.25");
  EXPECT_EQ(loaded.tcl().Eval(".tree heading gray1 -text"), "灰板1反射率");

  const LoadedSessionFile headless = LoadSessionFile(file);
  EXPECT_EQ(headless.session.bands, 8);
  EXPECT_EQ(headless.session.reflectance, true);
  EXPECT_EQ(headless.session.sif, false);
}

TEST_F(WindowSessionTest, AnUnreadableSessionFileChangesNothing) {
  ChooseFlight();
  const fs::path file = folder_->path() / "broken.json";
  std::ofstream(file) << R"({"bands": 5})";
  dialogs_.session_files = {file.string(), ""};
  Tcl("focus -force .; update; event generate . <Control-KeyPress-o>; update");
  Tcl("event generate . <Control-KeyPress-o>; update");  // cancelled
  EXPECT_EQ(dialogs_.Sentences(), std::vector<std::string>{"会话文件无法读取！"});
  EXPECT_NE(boxes_[0].message.find("bands: expected the integer 3 or 8"), std::string::npos);
  EXPECT_EQ(InputEntry(), Raw().string());
  EXPECT_EQ(Tcl("list $channel_num $band_number"), "3 1");
}

// Each choice is confirmed by one line saying what the program took.
TEST_F(WindowSessionTest, EachChoiceLeavesALineSayingWhatWasTaken) {
  ChooseFlight();
  const std::string pane = Tcl(".result_text get 1.0 end-1c");
  EXPECT_NE(pane.find("-> Input: 1 capture groups, 3 bands, NU matrix RZ300_NU.bin, no gray-board image, so no "
                      "uniformity correction"),
            std::string::npos)
      << pane;
}

// The output folder dialog never opens inside the raw folder, where OK would write among the captures.
TEST_F(WindowSessionTest, OutputFolderDialogOpensBesideTheInputFolder) {
  ChooseFlight();
  Choose(".tif_output_button", (folder_->path() / "out").string());
  Choose(".tif_output_button", "");
  ASSERT_EQ(dialogs_.directory_starts.size(), 3u);
  EXPECT_EQ(dialogs_.directory_starts[1], Flight().string()) << "the input folder's parent";
  EXPECT_EQ(dialogs_.directory_starts[2], (folder_->path() / "out").string()) << "the last output folder";
}

// The button pressed to start a run is "active" under the pointer; given back so, it blocked Ctrl+S and
// Ctrl+O until the pointer passed over it again.
TEST_F(WindowSessionTest, SessionKeysWorkRightAfterARun) {
  session_.deploy = [] { return ExifToolDeployment{{"exiftool", testing::ExifToolConfig()}, {}}; };
  Tcl(".start_button configure -state active");
  Tcl(".start_button invoke");           // refused: no folders
  dialogs_.session_files.push_back("");  // the save dialog comes, and is cancelled
  Tcl("focus -force .; update; event generate . <Control-KeyPress-s>; update");
  EXPECT_TRUE(dialogs_.session_files.empty()) << "Ctrl+S did nothing";
}

// A run begins with the bar at 0 %, not where the last run left it.
TEST_F(WindowSessionTest, ARunStartsWithTheProgressBarEmpty) {
  WindowReport report(*window_);
  report.Progress(100);
  report.ClearLines();
  EXPECT_EQ(Tcl("list [.progressbarOne cget -value] [.progressbar_label cget -text]"), "0.0 0%");
}

// The pane says where the next run writes and which products it makes once either was changed.
TEST_F(WindowSessionTest, ThePaneTellsTheOutputFolderAndBandLayoutChosen) {
  const fs::path output = folder_->path() / "told out";
  Choose(".tif_output_button", output.string());
  Tcl(".all_band_number_button invoke");
  Tcl(".all_band_number_button invoke");
  EXPECT_EQ(Tcl(".result_text get 1.0 end-1c"), "-> Output: " + output.string() +
                                                    "\n-> Products of 8 bands (all five cameras)\n-> Products of 3 "
                                                    "bands (the narrowband cameras)\n");
}

// Text that is not a number in a reflectance cell: the run that needs the panels is refused naming the
// cell, as the value it would use is not the one the table shows.
TEST_F(WindowSessionTest, ALetterInAReflectanceCellRefusesARunThatNeedsThePanels) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  session_.deploy = testing::TestDeployment;
  ChooseFlight();
  const fs::path output = folder_->path() / "letters out";
  Choose(".tif_output_button", output.string());
  Tcl("rzcal::commit_reflectance 1 2 0.5x");
  boxes_.clear();
  Tcl(".start_button invoke");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].message,
            "A panel reflectance cell holds no number\n灰板1反射率, 660nm: \"0.5x\" is not a number");
  EXPECT_FALSE(fs::exists(output / kRadianceFolderName));
  // A number typed over it lets the run go on to its own checks.
  Tcl("rzcal::commit_reflectance 1 2 0.5");
  boxes_.clear();
  Tcl(".start_button invoke");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(dialogs_.Sentences()[0], "请添加灰板影像！");
}

// An output folder that holds another flight's products: the window asks, and runs only into a folder
// the operator chose to replace or chose anew.
TEST_F(WindowSessionTest, AnotherFlightsOutputFolderIsReplacedOnlyWhenTheOperatorSaysSo) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  session_.deploy = testing::TestDeployment;
  testing::TempFolder scratch;
  const fs::path first = scratch / "first";
  const fs::path other = scratch / "other";
  fs::create_directories(first);
  WriteOutputManifest(first, {scratch / "earlier" / "raw", "{}"});
  Tcl(".sif_number_button invoke");
  ChooseFlight();
  Choose(".tif_output_button", first.string());
  for (const std::string answer : {"cancel", "no"}) {
    SCOPED_TRACE(answer);
    boxes_.clear();
    answer_ = answer;
    if (answer == "no") dialogs_.directories.push_back(other.string());
    Tcl(".start_button invoke");
    ASSERT_GE(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].type, "yesnocancel");
    EXPECT_NE(boxes_[0].message.find((scratch / "earlier" / "raw").string()), std::string::npos) << boxes_[0].message;
    EXPECT_NE(boxes_[0].message.find(Raw().string()), std::string::npos) << boxes_[0].message;
    EXPECT_FALSE(fs::exists(first / kRadianceFolderName)) << "written over the other flight";
  }
  EXPECT_TRUE(dialogs_.directories.empty());
  EXPECT_TRUE(fs::exists(other / kRadianceFolderName / "RZ300_0001_Multi.tif")) << "run into the folder chosen";
  EXPECT_EQ(Tcl(".tif_output_entry get"), other.string());
  // The flight's own folder now: no question the next time.
  boxes_.clear();
  Tcl(".start_button invoke");
  EXPECT_TRUE(boxes_.empty());
}

// 退出 during a run asks first; once the operator agrees, the run stops after the product it is writing
// and the program ends: every product written is whole, no temporary file is left, the run log says so.
TEST_F(WindowSessionTest, QuittingDuringARunStopsItCleanlyAfterAsking) {
  if (!testing::FindExifTool()) GTEST_SKIP() << "exiftool is not installed";
  testing::TempFolder flight;
  FlightOptions options;
  options.groups = 3;
  options.bands = 3;
  WriteSyntheticFlight(flight / "flight", options);
  session_.deploy = testing::TestDeployment;
  const fs::path output = flight / "out";
  Tcl(".sif_number_button invoke");
  dialogs_.answer = "yes";
  Choose(".tif_input_button", (flight / "flight" / "raw").string());
  Choose(".tif_output_button", output.string());
  boxes_.clear();
  // The exit button pressed once the run has begun: the first repaint handles it.
  Tcl("after 0 {.end_button invoke}");
  Tcl(".start_button invoke");

  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].type, "yesno");
  EXPECT_EQ(boxes_[0].title, "退出");
  EXPECT_FALSE(window_->window_exists()) << "the program ends once the run has stopped";
  EXPECT_TRUE(window_->exit_requested());
  const fs::path radiance = output / kRadianceFolderName;
  int products = 0;
  for (const auto& entry : fs::directory_iterator(radiance)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".partial-"), std::string::npos) << name;
    if (!name.ends_with("_Multi.tif")) continue;
    ++products;
    EXPECT_EQ(GeoTiffBandCount(entry.path()), 3) << name << " is whole";
  }
  EXPECT_LT(products, 3) << "stopped before the last group";
  const std::ifstream log(output / "run.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Stopped by the operator after the last whole product"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("-> Stopped in the products stage: " + std::to_string(products) + " of 3 done"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace rzcal::gui
