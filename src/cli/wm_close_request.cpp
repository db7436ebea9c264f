// For the marking window's test: a close request as a window manager sends it, and the colours a window
// shows, through Xlib, whose macros (None, Bool, Status) would break other headers.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>

namespace rzcal {

bool RequestClose(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
  return true;
}

std::optional<bool> ShowsOneColour(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<bool> one_colour;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable) {
    if (XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
      const unsigned long first = XGetPixel(image, 0, 0);
      one_colour = true;
      for (int y = 0; y < attributes.height && *one_colour; ++y)
        for (int x = 0; x < attributes.width && *one_colour; ++x) one_colour = XGetPixel(image, x, y) == first;
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return one_colour;
}

}  // namespace rzcal
