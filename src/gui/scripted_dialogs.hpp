#pragma once

// For tests: the window's dialogs answered from scripts instead of an operator. Every dialog goes
// through a Tcl proc of the window's script; these replace them, record what was asked, and fail the
// calling handler (an error the test sees) when a dialog comes that nothing was scripted for.

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "gui/main_window.hpp"

namespace rzcal::testing {

// One message box as the handlers showed it.
struct Box {
  std::string type;  // ok or yesno
  std::string title;
  std::string message;
};

struct ScriptedDialogs {
  std::deque<std::string> directories;         // answers of folder dialogs, "" cancels
  std::deque<std::vector<std::string>> files;  // answers of multiple-file dialogs, empty cancels
  std::deque<std::string> session_files;       // answers of the session file dialogs, "" cancels
  std::string answer = "yes";                  // to every yes/no (and yes/no/cancel) question
  std::vector<Box> boxes;
  std::vector<std::vector<std::string>> file_dialogs;  // title, type name, patterns of each asked
  std::vector<std::string> directory_starts;           // the folder each folder dialog opened in

  void Install(gui::MainWindow& window) {
    gui::TclInterp& tcl = window.tcl();
    tcl.DefineCommand("rzcal_choose_directory", [this](gui::TclArguments words) {
      directory_starts.push_back(words.size() > 1 ? gui::TclValue(words[1]).Text() : "");
      return gui::TclValue(Next(directories, "folder"));
    });
    tcl.DefineCommand("rzcal_choose_files", [this](gui::TclArguments words) {
      file_dialogs.push_back(
          {gui::TclValue(words[0]).Text(), gui::TclValue(words[1]).Text(), gui::TclValue(words[2]).Text()});
      std::vector<gui::TclValue> chosen;
      for (const std::string& file : Next(files, "file list")) chosen.emplace_back(file);
      return gui::TclValue::List(chosen);
    });
    tcl.DefineCommand("rzcal_choose_session_file",
                      [this](gui::TclArguments) { return gui::TclValue(Next(session_files, "session file")); });
    tcl.DefineCommand("rzcal_message_box", [this](gui::TclArguments words) {
      boxes.push_back({gui::TclValue(words[0]).Text(), gui::TclValue(words[2]).Text(), gui::TclValue(words[3]).Text()});
      return gui::TclValue(boxes.back().type == "ok" ? "ok" : answer);
    });
  }

  // The first line of each box: the system's sentence without the detail.
  std::vector<std::string> Sentences() const {
    std::vector<std::string> sentences;
    for (const Box& box : boxes) sentences.push_back(box.message.substr(0, box.message.find('\n')));
    return sentences;
  }

 private:
  template <typename T>
  static T Next(std::deque<T>& answers, const char* what) {
    if (answers.empty()) throw std::runtime_error(std::string("unexpected dialog: no ") + what + " scripted");
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

}  // namespace rzcal::testing
