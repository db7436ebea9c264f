/*
 * Runs Tcl scripts and commands from C++ and lets Tcl call back into C++ callables. Arguments
 * travel as reference-counted Tcl objects, and a null one is replaced by a fresh empty object
 * before Tcl sees it. Eval and both forms of Call end in ResultOrThrow, which turns Tcl's return
 * code into a string or a TclError. In the other direction DefineCommand registers Trampoline,
 * which turns an exception of the callable back into a Tcl error, so a failure can cross the C
 * layer both ways. All calls on one interpreter share its result slot, so results are copied out
 * at once.
 */
#include "gui/tcl_interp.hpp"

#include <tk.h>

#include <mutex>

namespace rzcal::gui {

TclValue::TclValue(Tcl_Obj* object) : object_(object) {
  if (object_ != nullptr) Tcl_IncrRefCount(object_);
}

TclValue::TclValue(std::string_view text) : TclValue(Tcl_NewStringObj(text.data(), static_cast<int>(text.size()))) {}

TclValue::TclValue(int number) : TclValue(Tcl_NewIntObj(number)) {}

TclValue::TclValue(const TclValue& other) : TclValue(other.object_) {}

// The new object gains its reference before the old one loses its own. In a self-assignment with a
// count of 1, the other order would free the object while it is still needed.
TclValue& TclValue::operator=(const TclValue& other) {
  if (other.object_ != nullptr) Tcl_IncrRefCount(other.object_);
  if (object_ != nullptr) Tcl_DecrRefCount(object_);
  object_ = other.object_;
  return *this;
}

TclValue::~TclValue() {
  if (object_ != nullptr) Tcl_DecrRefCount(object_);
}

// A null item becomes an empty element, so later items keep their positions. The list holds its
// own references to its elements, and the returned value holds one to the list.
TclValue TclValue::List(std::span<const TclValue> items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const TclValue& item : items) {
    Tcl_ListObjAppendElement(nullptr, list, item.object_ != nullptr ? item.object_ : Tcl_NewObj());
  }
  return TclValue(list);
}

std::string TclValue::Text() const {
  if (object_ == nullptr) return {};
  int length = 0;
  const char* text = Tcl_GetStringFromObj(object_, &length);
  return std::string(text, static_cast<size_t>(length));
}

namespace {

// Tcl calls this for each command made by DefineCommand, with the heap-allocated callable as data.
// objv[0] is the command's name and is skipped: a call with 2 arguments has objc 3 and passes a
// span of 2. Exceptions must end here, since they cannot unwind through Tcl's C frames; both
// handlers leave a message as the result and fall through to TCL_ERROR.
int Trampoline(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const auto& command = *static_cast<const TclCommand*>(data);
  try {
    const TclValue result = command(TclArguments(objv + 1, static_cast<size_t>(objc - 1)));
    Tcl_SetObjResult(interp, result.get() != nullptr ? result.get() : Tcl_NewObj());
    return TCL_OK;
  } catch (const std::exception& error) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(error.what(), -1));
  } catch (...) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("unexpected failure in a C++ command", -1));
  }
  return TCL_ERROR;
}

void DeleteCommand(ClientData data) { delete static_cast<TclCommand*>(data); }

}  // namespace

TclInterp::TclInterp(bool with_tk) {
  // Tcl finds its library through the executable's name; once per process is enough.
  static std::once_flag found;
  std::call_once(found, [] { Tcl_FindExecutable(nullptr); });
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK) {
    // Copied first, because the text belongs to the interpreter deleted next. The deletion is done
    // by hand since a constructor that throws never reaches the destructor.
    const std::string reason = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    throw TclError("Tcl could not start: " + reason);
  }
  // Under LANG=C Tcl would read and write file names as ISO 8859-1 and mangle Chinese folder names.
  Tcl_SetSystemEncoding(interp_, "utf-8");
  // The window's name and class, which window managers match with the desktop entry (else "Tk").
  if (with_tk) Tcl_SetVar(interp_, "argv", "-name rzcal -class Rzcal", TCL_GLOBAL_ONLY);
  if (with_tk && Tk_Init(interp_) != TCL_OK) {
    const std::string reason = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    throw NoDisplayError(reason);
  }
}

TclInterp::~TclInterp() {
  if (Tcl_InterpDeleted(interp_) == 0) {
    // Destroying "." first lets Tk release its windows and fonts while the interpreter still exists.
    Tcl_Eval(interp_, "if {[info commands winfo] ne {} && [winfo exists .]} {destroy .}");
    Tcl_DeleteInterp(interp_);
  }
}

std::string TclInterp::ResultOrThrow(int code) {
  if (code == TCL_OK) return Tcl_GetStringResult(interp_);
  // errorInfo opens with the error message and adds the call trace; the bare result serves when it
  // is not set.
  const char* trace = Tcl_GetVar(interp_, "errorInfo", TCL_GLOBAL_ONLY);
  throw TclError(trace != nullptr ? trace : Tcl_GetStringResult(interp_));
}

std::string TclInterp::Eval(std::string_view script) {
  return ResultOrThrow(Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL));
}

std::string TclInterp::Call(std::initializer_list<TclValue> words) {
  return Call(std::span(words.begin(), words.size()));
}

std::string TclInterp::Call(std::span<const TclValue> words) {
  // Borrowed pointers: the caller's words keep the objects alive during the call.
  std::vector<Tcl_Obj*> objects;
  objects.reserve(words.size());
  for (const TclValue& word : words) objects.push_back(word.get() != nullptr ? word.get() : Tcl_NewObj());
  return ResultOrThrow(Tcl_EvalObjv(interp_, static_cast<int>(objects.size()), objects.data(), TCL_EVAL_GLOBAL));
}

std::vector<std::string> TclInterp::CallForList(std::initializer_list<TclValue> words) {
  // The result comes back as a string and is parsed again as a list. This value owns the parsed
  // object, and items points into it, so the elements are copied before it goes out of scope.
  const TclValue result(Tcl_NewStringObj(Call(words).c_str(), -1));
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp_, result.get(), &count, &items) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(Tcl_GetString(items[i]));
  return list;
}

void TclInterp::DefineCommand(const std::string& name, TclCommand command) {
  // Tcl owns the copied callable from here and frees it through DeleteCommand when the command is
  // replaced or the interpreter is deleted.
  Tcl_CreateObjCommand(interp_, name.c_str(), Trampoline, new TclCommand(std::move(command)), DeleteCommand);
}

std::string TclInterp::GetVar(const std::string& name) {
  const char* value = Tcl_GetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (value == nullptr) throw TclError(Tcl_GetStringResult(interp_));
  return value;
}

int TclInterp::GetIntVar(const std::string& name) {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  int number = 0;
  // A missing variable and a value that is no integer both leave their message in the interpreter.
  if (value == nullptr || Tcl_GetIntFromObj(interp_, value, &number) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
  return number;
}

void TclInterp::SetVar(const std::string& name, const TclValue& value) {
  if (Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, value.get() != nullptr ? value.get() : Tcl_NewObj(),
                    TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) == nullptr) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
}

ToolkitVersions TclTkVersions() {
  int major = 0, minor = 0, patch = 0, type = 0;
  Tcl_GetVersion(&major, &minor, &patch, &type);
  return {std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch), TK_PATCH_LEVEL};
}

}  // namespace rzcal::gui
