#include "marking/x_display.hpp"

// Kept apart: Xlib's macros (None, Status, DestroyAll) clash with OpenCV's and our own names.
#include <X11/Xlib.h>

namespace rzcal {

std::optional<int> XScreenHeight() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const int height = DisplayHeight(display, DefaultScreen(display));
  XCloseDisplay(display);
  return height;
}

}  // namespace rzcal
