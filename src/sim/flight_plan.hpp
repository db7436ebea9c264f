#pragma once

// Where the aircraft is at each capture: straight flight lines flown alternately north and south, joined
// by turns of two captures each that step the next line east.

#include <vector>

namespace rzcal {

struct CapturePose {
  double heading_deg = 0;  // direction of flight, clockwise from north
  double east_m = 0;       // position relative to the first capture
  double north_m = 0;
  int line = -1;  // flight line, counted from 0; -1 for a capture in a turn
};

// `groups` captures, `captures_per_line` on each line, `step_m` apart along the track.
std::vector<CapturePose> PlanTrack(int groups, int captures_per_line, double step_m);

}  // namespace rzcal
