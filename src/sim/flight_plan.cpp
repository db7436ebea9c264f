/*
 * Builds the track by dead reckoning: a pose is stored first, then the position moves one step
 * along that pose's heading, ready for the next capture. Zero groups give an empty track.
 */
#include "sim/flight_plan.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace rzcal {

std::vector<CapturePose> PlanTrack(int groups, int captures_per_line, double step_m) {
  if (captures_per_line < 1) throw std::invalid_argument("a flight line needs at least one capture");
  constexpr int kTurnCaptures = 2;
  std::vector<CapturePose> track;
  double east = 0, north = 0;
  int line = 0, on_line = 0;
  double heading = 0;
  int turn = 0;  // captures taken in the current turn
  while (static_cast<int>(track.size()) < groups) {
    if (on_line < captures_per_line) {
      heading = line % 2 == 0 ? 0 : 180;
      track.push_back({heading, east, north, line});
      ++on_line;
    } else {
      // Northbound lines turn right, southbound ones left: every turn moves east by 60-degree steps.
      ++turn;
      heading = line % 2 == 0 ? 60.0 * turn : 180 - 60.0 * turn;
      track.push_back({heading, east, north, -1});
      if (turn == kTurnCaptures) {
        turn = 0;
        on_line = 0;
        ++line;
      }
    }
    const double radians = track.back().heading_deg * std::numbers::pi / 180;
    east += step_m * std::sin(radians);
    north += step_m * std::cos(radians);
  }
  return track;
}

}  // namespace rzcal
