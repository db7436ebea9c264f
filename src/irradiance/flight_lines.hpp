#pragma once

// Cutting a survey into straight flight lines from the sensor's heading, and the moving average used to smooth
// attitude and irradiance along one line.

#include <vector>

namespace rzcal {

// Flight lines of a heading series (one yaw in degrees per capture group, in capture-group order): ascending
// runs of consecutive 0-based capture-group indices with more than 3 members, in index order, never
// overlapping. Headings are wrapped once (below 0 gets +360, then above 360 gets -360, so -400 stays at -40), a
// value under 10 that is followed by one over 350 is lifted by 360 (the last value: preceded by), and index
// i >= 1 is a turn when 5 < |yaw[i] - yaw[i-1]| < 355; a turn ends the run before it and belongs to no run. The
// arithmetic is done in 32-bit floats, so a step near 5 degrees is judged as a float would judge it. Empty for
// fewer than 4 values.
std::vector<std::vector<int>> get_course(const std::vector<double>& yaw_all);

// Moving average over 2k + 1 values, k = window / 2, centred on each index and shrunk symmetrically near the ends
// (half-width min(k, i, n - 1 - i)). With k + 1 < n, s[0..k-1] then take s[k+1] and s[n-k..n-1] take s[n-k-1];
// otherwise every value becomes the mean of the smoothed series. Same length as y; empty for empty y. Throws
// std::invalid_argument for a negative window.
std::vector<double> smooth_moving_average(const std::vector<double>& y, int window);

}  // namespace rzcal
