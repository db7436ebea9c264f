#include "gui/main_window.hpp"

#include <fontconfig/fontconfig.h>
#include <tk.h>

#include <iostream>
#include <stdexcept>

#include "core/messages.hpp"
#include "gui/main_window_script.hpp"

namespace rzcal::gui {
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPng_size;
}  // namespace rzcal::gui

namespace rzcal::gui {
namespace {

// The window names the fonts of the machines it was first laid out on. Fontconfig would give "宋体"
// a Latin face and draw Chinese from whatever falls back; these aliases pick the CJK face on purpose
// and keep the Latin names on faces of the same kind.
constexpr const char* kFontAliases = R"xml(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="strong"><family>宋体</family><prefer><family>WenQuanYi Zen Hei</family></prefer></alias>
  <alias binding="strong"><family>TimeNewRoman</family><prefer><family>serif</family></prefer></alias>
  <alias binding="strong"><family>Arial</family><prefer><family>sans-serif</family></prefer></alias>
</fontconfig>
)xml";

void AddFontAliases() {
  static bool added = false;
  if (added) return;
  added = true;
  FcInit();
  // Without the aliases the window still works, in fallback faces.
  FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(kFontAliases), FcFalse);
}

// The table's rows as the script takes them: a list of (band, gray1, gray2) lists.
TclValue CellRows(const std::vector<ReflectanceCells>& cells) {
  std::vector<TclValue> rows;
  for (const ReflectanceCells& row : cells) rows.push_back(TclValue::List({row.band, row.gray1, row.gray2}));
  return TclValue::List(rows);
}

}  // namespace

MainWindow::MainWindow(const ReflectanceTable& f_all, WindowHandlers handlers) : handlers_(std::move(handlers)) {
  AddFontAliases();
  tcl_ = std::make_unique<TclInterp>(/*with_tk=*/true);
  DefineCommands(f_all);
  tcl_->Eval(kMainWindowScript);
  // The desktop entry's icon, for the window manager's title bar and task list.
  Tcl_Obj* icon = Tcl_NewByteArrayObj(kWindowIconPng, static_cast<int>(kWindowIconPng_size));
  tcl_->Call({"image", "create", "photo", "rzcal_icon", "-format", "png", "-data", TclValue(icon)});
  tcl_->Call({"wm", "iconphoto", ".", "-default", "rzcal_icon"});
}

void MainWindow::DefineCommands(const ReflectanceTable& f_all) {
  const auto bind = [this](const char* name, WindowHandlers::Handler WindowHandlers::*handler) {
    tcl_->DefineCommand(name, [this, handler](TclArguments) {
      if (handlers_.*handler) (handlers_.*handler)(*this);
      return TclValue();
    });
  };
  bind("rzcal::select_input_folder", &WindowHandlers::select_input_folder);
  bind("rzcal::select_output_folder", &WindowHandlers::select_output_folder);
  bind("rzcal::add_ground_panel_images", &WindowHandlers::add_ground_panel_images);
  bind("rzcal::mark_ground_panels", &WindowHandlers::mark_ground_panels);
  bind("rzcal::add_airborne_panel_images", &WindowHandlers::add_airborne_panel_images);
  bind("rzcal::mark_airborne_panels", &WindowHandlers::mark_airborne_panels);
  bind("rzcal::save_session", &WindowHandlers::save_session);
  bind("rzcal::load_session", &WindowHandlers::load_session);
  tcl_->DefineCommand("rzcal::commit_reflectance", [this](TclArguments words) {
    if (words.size() != 3) throw std::invalid_argument("rzcal::commit_reflectance column band text");
    if (handlers_.commit_reflectance) {
      handlers_.commit_reflectance(*this, std::stoi(TclValue(words[0]).Text()), std::stoi(TclValue(words[1]).Text()),
                                   TclValue(words[2]).Text());
    }
    return TclValue();
  });
  tcl_->DefineCommand("rzcal::console_error", [](TclArguments words) {
    std::cerr << "rzcal: error in the window:";
    for (Tcl_Obj* word : words) std::cerr << "\n" << TclValue(word).Text();
    std::cerr << std::endl;
    return TclValue();
  });
  tcl_->DefineCommand("rzcal::start_run", [this](TclArguments) {
    StartRun();
    return TclValue();
  });
  // The program's own words in the window's language.
  tcl_->DefineCommand("rzcal::tr", [](TclArguments words) {
    if (words.size() != 1) throw std::invalid_argument("rzcal::tr text");
    return TclValue(tr(TclValue(words[0]).Text().c_str()));
  });
  tcl_->DefineCommand("rzcal::request_exit", [this](TclArguments) {
    exit_requested_ = true;
    return TclValue();
  });
  tcl_->DefineCommand("rzcal::reflectance_cells",
                      [cells = InitialReflectanceCells(f_all)](TclArguments) { return CellRows(cells); });
}

void MainWindow::StartRun() {
  struct Restore {
    MainWindow& window;
    ~Restore() { window.EnableControls(); }
  } restore{*this};
  if (handlers_.run) handlers_.run(*this);
  // The exit button pressed during the run asked it to stop; the program ends now that it has.
  if (exit_requested_ && window_exists()) tcl_->Call({"destroy", "."});
}

void MainWindow::AddLine(std::string_view text) {
  if (!window_exists()) return;
  tcl_->Call({".result_text", "insert", "end", std::string(text) + "\n"});
  tcl_->Call({".result_text", "see", "end"});
}

void MainWindow::ShowReflectanceTable(const std::string& gray1_heading, const std::string& gray2_heading,
                                      const std::vector<ReflectanceCells>* cells) {
  if (!window_exists()) return;
  tcl_->Call({"show_reflectance_table", gray1_heading, gray2_heading, cells ? CellRows(*cells) : TclValue()});
}

void MainWindow::ShowReflectanceCells(const std::vector<ReflectanceCells>& cells) {
  if (!window_exists()) return;
  ShowReflectanceTable(tcl_->Call({".tree", "heading", "gray1", "-text"}),
                       tcl_->Call({".tree", "heading", "gray2", "-text"}), &cells);
}

void MainWindow::DisableControls() {
  if (widget_states_ || !window_exists()) return;
  widget_states_ = TclValue(tcl_->Call({"disable_widgets"}));
}

void MainWindow::EnableControls() {
  if (!widget_states_) return;
  const TclValue states = *widget_states_;
  widget_states_.reset();
  // The window may be gone when the exit button was pressed during the run.
  if (!window_exists()) return;
  try {
    tcl_->Call({"enable_widgets", states});
  } catch (const TclError&) {
  }
}

bool MainWindow::window_exists() const { return Tk_MainWindow(tcl_->get()) != nullptr; }

WindowOptions MainWindow::Options() {
  WindowOptions options;
  options.image_type = tcl_->GetIntVar("image_type");
  options.channel_num = tcl_->GetIntVar("channel_num");
  options.radiation_f = tcl_->GetIntVar("radiation_f") == 1;
  options.sif_out = tcl_->GetIntVar("SIF_out") == 1;
  options.secrect_flag = tcl_->GetIntVar("secrect_flag") == 1;
  return options;
}

int MainWindow::Run() {
  while (!exit_requested_ && window_exists()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  return 0;
}

}  // namespace rzcal::gui
