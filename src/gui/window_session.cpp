#include "gui/window_session.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "app/output_folder.hpp"
#include "app/run_settings.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/run_report.hpp"
#include "gui/window_report.hpp"
#include "marking/marking_windows.hpp"

namespace rzcal::gui {
namespace {

namespace fs = std::filesystem;

// The folder chosen, or none when the dialog was cancelled.
std::optional<fs::path> ChooseDirectory(MainWindow& window, const char* title, const fs::path& initial = {}) {
  const std::string folder = window.tcl().Call({"rzcal_choose_directory", title, initial.string()});
  if (folder.empty()) return std::nullopt;
  return fs::path(folder);
}

void ShowWarning(MainWindow& window, const std::string& message) {
  window.tcl().Call({"rzcal_message_box", "ok", "warning", "Warning", message});
}

void SetEntry(MainWindow& window, const char* entry, const std::string& text) {
  window.tcl().Call({entry, "delete", "0", "end"});
  window.tcl().Call({entry, "insert", "0", text});
}

// The checks of an input folder of the kind the radio buttons say, with their warnings and question.
void TakeInputFolder(MainWindow& window, WindowSession& session, const fs::path& folder) {
  const auto type = static_cast<InputType>(window.Options().image_type);
  InputFolderCheck check;
  try {
    check = CheckInputFolder(folder, type);
  } catch (const std::exception& error) {
    ShowWarning(window, WarningWithDetail("输入文件夹无法读取！", error.what()));
    return;
  }
  const auto drop_input = [&] {
    SetEntry(window, ".tif_input_entry", "");
    session.input.reset();
  };
  if (!check.selection) {
    ShowWarning(window, WarningWithDetail(check.warning, check.detail));
    if (!check.keeps_earlier_selection) drop_input();
    return;
  }
  if (const std::optional<int> channel_num = check.selection->channel_num) {
    // The products' band count rules; only the boxes' values change, their handlers do not run.
    TclInterp& tcl = window.tcl();
    tcl.SetVar("channel_num", *channel_num);
    const bool three_band = ProductKind::TryOfChannelNum(*channel_num) == ProductKind::ThreeBand();
    tcl.SetVar("band_number", three_band ? 1 : 0);
    tcl.SetVar("all_band_number", three_band ? 0 : 1);
  }
  // The folder shows in the entry while the operator is asked about the gray board.
  SetEntry(window, ".tif_input_entry", folder.string());
  if (check.needs_gray_board_consent) {
    const std::string answer =
        window.tcl().Call({"rzcal_message_box", "yesno", "question", kGrayBoardQuestionTitle, kGrayBoardQuestion});
    if (answer != "yes") {
      drop_input();
      return;
    }
  }
  window.AddLine("-> " + InputSummary(*check.selection, type, window.Options().channel_num));
  session.input = std::move(*check.selection);
}

void TakeOutputFolder(MainWindow& window, WindowSession& session, const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    ShowWarning(window, WarningWithDetail("输出文件夹无法创建！", folder.string() + ": " + error.message()));
    return;
  }
  SetEntry(window, ".tif_output_entry", folder.string());
  session.output = folder;
  window.AddLine("-> " + Fill(tr("Output: {0}"), {folder.string()}));
}

// The reflectance table's heading update for the level counts marked so far.
void ShowHeadingsAfterMarking(MainWindow& window, WindowSession& session) {
  if (const std::optional<ReflectanceHeadings> headings = HeadingsAfterMarking(session.gray_number, session.f_all)) {
    window.ShowReflectanceTable(headings->gray1, headings->gray2, headings->cells ? &*headings->cells : nullptr);
    // Refilled cells show the stored values again.
    if (headings->cells) session.unread_cells.clear();
  }
}

// The table as a fresh start shows it, then as the level counts marked so far show it.
void ShowReflectanceTable(MainWindow& window, WindowSession& session) {
  const std::vector<ReflectanceCells> cells = InitialReflectanceCells(session.f_all);
  window.ShowReflectanceTable("灰板1反射率", "灰板2反射率", &cells);
  session.unread_cells.clear();
  ShowHeadingsAfterMarking(window, session);
}

// The options as an operator's clicks leave them: the radio button of the folder's kind first (it sets
// the product boxes of its mode), then the product boxes, then the band boxes.
void SetOptions(MainWindow& window, const SessionFile& file) {
  TclInterp& tcl = window.tcl();
  if (file.input_folder) {
    try {
      tcl.SetVar("select_mode", static_cast<int>(DetectInputType(*file.input_folder)));
      tcl.Call({"image_checkbutton"});
    } catch (const std::filesystem::filesystem_error&) {
      // An unreadable folder keeps the mode; taking the folder says what is wrong with it.
    }
  }
  if (window.Options().image_type == static_cast<int>(InputType::kRawCaptures)) {
    if (file.reflectance) {
      tcl.SetVar("radiation_number", *file.reflectance ? 1 : 0);
      tcl.Call({"radiation_checkbutton"});
    }
    if (file.sif) {
      tcl.SetVar("SIF_number", *file.sif ? 1 : 0);
      tcl.Call({"SIF_checkbutton"});
    }
  }
  if (file.bands) {
    tcl.SetVar("band_number", ProductKind::OfBandCount(*file.bands) == ProductKind::ThreeBand() ? 1 : 0);
    tcl.Call({"band_checkbutton"});
  }
}

}  // namespace

void SelectInputFolder(MainWindow& window, WindowSession& session) {
  if (const std::optional<fs::path> folder = ChooseDirectory(window, "请选择一个文件夹")) {
    TakeInputFolder(window, session, *folder);
  }
}

void SelectOutputFolder(MainWindow& window, WindowSession& session) {
  // Never inside the raw folder, where an OK pressed too soon would write the products among the captures:
  // the last output folder, else the input folder's parent.
  fs::path initial;
  if (session.output) {
    initial = *session.output;
  } else if (session.input) {
    initial = session.input->tif_input_path.parent_path();
  }
  if (const std::optional<fs::path> folder = ChooseDirectory(window, "请选择一个目录", initial)) {
    TakeOutputFolder(window, session, *folder);
  }
}

void SelectPanelImages(MainWindow& window, WindowSession& session, int gray_type) {
  const bool ground = gray_type == kGroundPanels;
  const int channel_num = window.Options().channel_num;
  std::vector<TclValue> patterns = {"RZ300*.tif"};
  if (ProductKind::TryOfChannelNum(channel_num) == ProductKind::ThreeBand()) {
    patterns.clear();
    for (const std::string& band : ProductKind::ThreeBand().BandNames()) patterns.push_back("*" + band + ".tif");
  }
  const std::vector<std::string> chosen =
      window.tcl().CallForList({"rzcal_choose_files", ground ? "请选择地面灰板影像" : "请选择空中灰板影像",
                                ground ? "地面灰板影像" : "空中灰板影像", TclValue::List(patterns)});
  if (chosen.empty()) return;
  if (chosen.size() % static_cast<std::size_t>(channel_num) != 0) {
    ShowWarning(window, "灰板影像数量与波段产品不匹配！");
    return;
  }
  // Rectangles and homographies marked earlier stay until the panels are marked again.
  PanelSet& set = ground ? session.ground : session.airborne;
  set.images.assign(chosen.begin(), chosen.end());
  window.AddLine("-> " + PanelImagesSummary(ground, set.images.size(), channel_num));
}

void MarkPanels(MainWindow& window, WindowSession& session, int gray_type) {
  TclInterp& tcl = window.tcl();
  MarkingHooks hooks;
  // The marking windows are placed by the screen the main window was built on.
  hooks.screen_height = std::stoi(tcl.Call({"winfo", "screenheight", "."}));
  // The main window stays painted while a marking window waits, but takes no input and cannot be closed.
  hooks.pump = [&tcl] { tcl.Call({"update"}); };
  // The panel finder's proposals: the 761 nm images converted with the input folder's NU matrix, and
  // pairs judged against the panels' reflectances as the table holds them.
  if (session.input) hooks.nu_matrix_file = session.input->NU_input_path;
  hooks.reflectances = session.f_all;
  tcl.Call({"begin_marking"});
  struct EndMarking {
    TclInterp& tcl;
    ~EndMarking() {
      try {
        tcl.Call({"end_marking"});
      } catch (const TclError&) {
      }
    }
  } end_marking{tcl};
  WindowReport report(window);
  PanelSet& set = gray_type == kGroundPanels ? session.ground : session.airborne;
  if (get_gray_area(gray_type, window.Options().channel_num, set, session.gray_number, report, hooks)) {
    ShowHeadingsAfterMarking(window, session);
    window.AddLine("-> " +
                   MarkingSummary(gray_type == kGroundPanels, session.gray_number[gray_type], set.gray_area.size()));
  } else {
    window.AddLine("-> " + Fill(tr("The {0} panel marking did not complete; the set keeps its earlier marking"),
                                {gray_type == kGroundPanels ? tr("ground") : tr("airborne")}));
  }
}

RunSettings SettingsFromWindow(const WindowOptions& options, const WindowSession& session) {
  RunOverrides overrides;
  overrides.diagnostic = options.secrect_flag;
  const RunReflectanceTable table{session.f_all, session.f_all_source, session.reflectance_table_file};
  return MakeRunSettings(SessionFromWindow(options, session), overrides, table, session.input,
                         static_cast<InputType>(options.image_type));
}

RunOutcome RunFromWindow(MainWindow& window, WindowSession& session) {
  RunSettings settings = SettingsFromWindow(window.Options(), session);
  if (const std::optional<Refusal> refusal = UnreadCellRefusal(settings, session.unread_cells)) {
    WindowReport report(window);
    Refuse(report, *refusal);
    return RunOutcome::kRefused;
  }
  if (session.input && session.output) {
    if (const std::optional<std::string> other = OtherFlightIn(*session.output, session.input->tif_input_path)) {
      const Refusal refusal = OtherFlightRefusal(settings, *other);
      const std::string answer = window.tcl().Call(
          {"rzcal_message_box", "yesnocancel", "question", "输出影像文件",
           WarningWithDetail(refusal.text, refusal.detail) + "\n\n" +
               tr("Yes: replace them with this flight's products. No: choose another output folder. Cancel: do "
                  "nothing.")});
      if (answer == "no") {
        // Another folder, then the run as if 处理 were pressed again: its checks come again.
        const std::optional<fs::path> folder = ChooseDirectory(window, "请选择一个目录", session.output->parent_path());
        if (!folder) return RunOutcome::kRefused;
        TakeOutputFolder(window, session, *folder);
        return RunFromWindow(window, session);
      }
      if (answer != "yes") return RunOutcome::kRefused;
      settings.replace = true;
    }
  }
  WindowReport report(window);
  return start_cal(settings, report, session.deploy);
}

SessionFile SessionFromWindow(const WindowOptions& options, const WindowSession& session) {
  SessionFile file;
  if (session.input) file.input_folder = session.input->tif_input_path;
  file.output_folder = session.output;
  file.bands = ProductKind::TryOfChannelNum(options.channel_num).value_or(ProductKind::EightBand()).band_count();
  file.reflectance = options.radiation_f;
  file.sif = options.sif_out;
  file.ground = session.ground;
  file.airborne = session.airborne;
  file.gray_number = session.gray_number;
  file.f_all = session.f_all;
  return file;
}

void SaveSessionFromWindow(MainWindow& window, WindowSession& session) {
  const std::string chosen = window.tcl().Call({"rzcal_choose_session_file", "save", "保存会话文件"});
  if (chosen.empty()) return;
  try {
    SaveSessionFile(SessionFromWindow(window.Options(), session), chosen);
  } catch (const std::exception& error) {
    ShowWarning(window, WarningWithDetail("会话文件无法保存！", error.what()));
    return;
  }
  window.AddLine("-> 会话文件已保存: " + chosen);
}

void OpenSessionInWindow(MainWindow& window, WindowSession& session) {
  const std::string chosen = window.tcl().Call({"rzcal_choose_session_file", "open", "打开会话文件"});
  if (!chosen.empty()) LoadSessionIntoWindow(window, session, chosen);
}

bool LoadSessionIntoWindow(MainWindow& window, WindowSession& session, const fs::path& file) {
  LoadedSessionFile loaded;
  try {
    loaded = LoadSessionFile(file);
  } catch (const SessionFileError& error) {
    ShowWarning(window, WarningWithDetail("会话文件无法读取！", error.what()));
    return false;
  }
  const SessionFile& chosen = loaded.session;
  SetOptions(window, chosen);
  session.ground = chosen.ground;
  session.airborne = chosen.airborne;
  session.gray_number = chosen.gray_number;
  if (chosen.f_all) {
    session.f_all = *chosen.f_all;
    session.f_all_source = file.string() + " (f_all)";
  }
  ShowReflectanceTable(window, session);
  if (chosen.output_folder) TakeOutputFolder(window, session, *chosen.output_folder);
  // Last: a folder of radiance products sets the band boxes by its own band count.
  if (chosen.input_folder) TakeInputFolder(window, session, *chosen.input_folder);
  for (const bool ground : {true, false}) {
    const PanelSet& set = ground ? session.ground : session.airborne;
    if (set.images.empty()) continue;
    window.AddLine("-> " + PanelImagesSummary(ground, set.images.size(), window.Options().channel_num));
    const int levels = session.gray_number[ground ? 0 : 1];
    if (levels > 0) window.AddLine("-> " + MarkingSummary(ground, levels, set.gray_area.size()));
  }
  window.AddLine("-> 会话文件已打开: " + file.string());
  for (const std::string& warning : loaded.warnings) window.AddLine("-> " + warning);
  return true;
}

WindowHandlers ConnectedHandlers(WindowSession& session) {
  WindowHandlers handlers;
  handlers.select_input_folder = [&session](MainWindow& window) { SelectInputFolder(window, session); };
  handlers.select_output_folder = [&session](MainWindow& window) { SelectOutputFolder(window, session); };
  handlers.add_ground_panel_images = [&session](MainWindow& window) {
    SelectPanelImages(window, session, kGroundPanels);
  };
  handlers.add_airborne_panel_images = [&session](MainWindow& window) {
    SelectPanelImages(window, session, kAirbornePanels);
  };
  handlers.mark_ground_panels = [&session](MainWindow& window) { MarkPanels(window, session, kGroundPanels); };
  handlers.mark_airborne_panels = [&session](MainWindow& window) { MarkPanels(window, session, kAirbornePanels); };
  handlers.run = [&session](MainWindow& window) { RunFromWindow(window, session); };
  handlers.save_session = [&session](MainWindow& window) { SaveSessionFromWindow(window, session); };
  handlers.load_session = [&session](MainWindow& window) { OpenSessionInWindow(window, session); };
  handlers.commit_reflectance = [&session](MainWindow&, int column, int band, const std::string& text) {
    if (CommitReflectanceEdit(session.f_all, column, band, text)) {
      session.f_all_source = "the reflectance table";
      session.unread_cells.erase({column, band});
    } else {
      session.unread_cells[{column, band}] = text;
    }
  };
  return handlers;
}

}  // namespace rzcal::gui
