#pragma once

// The panel-marking windows: one OpenCV HighGUI window per panel group, its mouse events forwarded to the
// marking rules of src/panels. The window's marking buttons and `rzcal mark` both come here.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/run_report.hpp"
#include "panels/panel_set.hpp"
#include "panels/reflectance_table.hpp"

namespace rzcal {

struct MarkingHooks {
  // Called about every 30 ms while a marking window waits for the operator (the main window passes one
  // that keeps itself painted).
  std::function<void()> pump;
  // Told the window's name when a group's window is complete and waits for the operator.
  std::function<void(const std::string&)> waiting;
  // The screen height that places the windows; measured on the display when not given. The width is
  // always measured.
  std::optional<int> screen_height;
  // Each group's window opens with the panels the finder proposes, found in the group's radiance: the
  // 761 nm camera converted with this NU matrix file (with a flat matrix when none is given), pairs of
  // panels judged against these reflectances when given.
  bool propose = true;
  std::optional<std::filesystem::path> nu_matrix_file;
  std::optional<ReflectanceTable> reflectances;
};

// Runs the marking of one panel set (`gray_type` 0 ground, 1 airborne), by hand or by accepting the
// finder's proposal with the key kAcceptProposalKey; returns true when it completed: the set's
// homographies and `gray_number` are then stored, and the caller runs the reflectance table's heading
// update with `gray_number`. Without a display it refuses with a warning before any window opens;
// a panel image that cannot be read ends the marking with a warning. Never throws for either.
bool get_gray_area(int gray_type, int channel_num, PanelSet& set, std::array<int, 2>& gray_number, RunReport& report,
                   const MarkingHooks& hooks = {});

}  // namespace rzcal
