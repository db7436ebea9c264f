#pragma once

// The least-squares straight line through points, shared by the panel fits and the flight tracks.

#include <cstddef>
#include <numeric>
#include <optional>
#include <vector>

namespace rzcal {

struct StraightLine {
  double slope = 0;
  double intercept = 0;
};

// y = slope * x + intercept; nullopt when every x is the same (no line, or every line, fits).
inline std::optional<StraightLine> FitStraightLine(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.empty() || x.size() != y.size()) return std::nullopt;
  const double n = static_cast<double>(x.size());
  const double x_mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
  const double y_mean = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - x_mean) * (x[i] - x_mean);
    sxy += (x[i] - x_mean) * (y[i] - y_mean);
  }
  if (sxx == 0) return std::nullopt;
  const double slope = sxy / sxx;
  return StraightLine{slope, y_mean - slope * x_mean};
}

}  // namespace rzcal
