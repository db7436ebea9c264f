#pragma once

// One Tcl interpreter, with Tk when a display is there, and the one way C++ callables become Tcl
// commands. Values cross as Tcl objects (words and lists), never pasted into script text: folder names
// may hold spaces, braces, brackets or dollars.

#include <tcl.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rzcal::gui {

// A script or command that failed; what() is Tcl's message followed by its error trace.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Tk could not open its window: no $DISPLAY, or the X server refused. what() is Tk's own reason.
class NoDisplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns its reference to the object; a null one stands for an empty result.
class TclValue {
 public:
  TclValue() = default;
  TclValue(Tcl_Obj* object);  // takes a reference
  TclValue(std::string_view text);
  TclValue(const char* text) : TclValue(std::string_view(text)) {}
  TclValue(const std::string& text) : TclValue(std::string_view(text)) {}
  TclValue(int number);
  TclValue(const TclValue& other);
  TclValue& operator=(const TclValue& other);
  ~TclValue();

  static TclValue List(std::span<const TclValue> items);
  static TclValue List(std::initializer_list<TclValue> items) { return List(std::span(items.begin(), items.size())); }

  Tcl_Obj* get() const { return object_; }
  std::string Text() const;

 private:
  Tcl_Obj* object_ = nullptr;
};

// The arguments a command received, without the command's own name.
using TclArguments = std::span<Tcl_Obj* const>;
// A C++ command: returns its result; an exception becomes the Tcl error of the call.
using TclCommand = std::function<TclValue(TclArguments)>;

class TclInterp {
 public:
  // With `with_tk`, loads Tk and so opens the main window "."; throws NoDisplayError when it cannot.
  explicit TclInterp(bool with_tk);
  ~TclInterp();
  TclInterp(const TclInterp&) = delete;
  TclInterp& operator=(const TclInterp&) = delete;

  Tcl_Interp* get() const { return interp_; }

  // Evaluates a script at global level; throws TclError when it fails.
  std::string Eval(std::string_view script);
  // Calls one command with these words, each passed as it is; throws TclError when it fails.
  std::string Call(std::initializer_list<TclValue> words);
  std::string Call(std::span<const TclValue> words);

  // Call, with the result taken as a Tcl list; throws TclError when it is not one.
  std::vector<std::string> CallForList(std::initializer_list<TclValue> words);

  void DefineCommand(const std::string& name, TclCommand command);

  // Global variables as the script sees them; Get throws TclError when the variable does not exist.
  std::string GetVar(const std::string& name);
  int GetIntVar(const std::string& name);
  void SetVar(const std::string& name, const TclValue& value);

 private:
  std::string ResultOrThrow(int code);

  Tcl_Interp* interp_ = nullptr;
};

// Versions as "8.6.13": of the Tcl library the program runs with, and of the Tk it was built with (Tk
// tells its own only once loaded, which needs a display).
struct ToolkitVersions {
  std::string tcl;
  std::string tk;
};
ToolkitVersions TclTkVersions();

}  // namespace rzcal::gui
