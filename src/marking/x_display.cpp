#include "marking/x_display.hpp"

// Kept apart: Xlib's macros (None, Status, DestroyAll) clash with OpenCV's and our own names.
#include <X11/Xlib.h>

namespace rzcal {

std::optional<ScreenSize> XScreenSize() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const int screen = DefaultScreen(display);
  const ScreenSize size{DisplayWidth(display, screen), DisplayHeight(display, screen)};
  XCloseDisplay(display);
  return size;
}

}  // namespace rzcal
