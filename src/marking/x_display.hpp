#pragma once

// The X display, asked directly: HighGUI aborts the process when it cannot open one, so the marking asks
// first.

#include <optional>

namespace rzcal {

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// The size of the default screen in pixels, or nullopt when no X display can be opened.
std::optional<ScreenSize> XScreenSize();

}  // namespace rzcal
