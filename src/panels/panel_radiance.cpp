/*
 * Separates path radiance from panel radiance, and fits the line that carries airborne radiance
 * over to ground radiance. Both functions fit one straight line per band through the panel levels,
 * then apply it to the group averages and to the single groups' values alike, so the two stay
 * consistent.
 */
#include "panels/panel_radiance.hpp"

#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/least_squares.hpp"

namespace rzcal {
namespace {

double Mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

PanelRadiance FitPanelRadiance(PanelValues gray_L_all, const BandRows& f_all, ProductKind kind, int gray_num) {
  const int bands = kind.band_count();
  const std::vector<std::string> names = kind.BandNames();
  PanelRadiance result;
  // A 3-band product uses the 750, 761 and 778 nm entries.
  const int first_band = kind.BandOf8(0);
  for (const std::vector<double>& row : f_all) {
    // The product's bands must lie side by side in the table row, since one contiguous slice
    // starting at first_band is copied.
    result.gray_f.emplace_back(row.begin() + first_band, row.begin() + first_band + bands);
  }
  const std::size_t groups = gray_L_all.at(0).size();

  if (gray_num > 1) {
    for (std::size_t g = 0; g < groups; ++g) {
      // Each group is put brighter level first on its own, so the order of marking may differ
      // between groups. The mean over the bands decides, and whole band vectors are swapped, so a
      // level never mixes bands of two panels. The reflectance rows get the same order below,
      // which pairs level 0 with the more reflective panel.
      if (Mean(gray_L_all[0][g]) < Mean(gray_L_all[1][g])) std::swap(gray_L_all[0][g], gray_L_all[1][g]);
    }
    if (Mean(result.gray_f.at(0)) < Mean(result.gray_f.at(1))) std::swap(result.gray_f[0], result.gray_f[1]);
  }
  result.gray_L.assign(gray_num, std::vector<double>(bands, 0.0));
  for (int a = 0; a < gray_num; ++a) {
    for (int b = 0; b < bands; ++b) {
      double sum = 0;
      for (std::size_t g = 0; g < groups; ++g) sum += gray_L_all[a][g].at(b);
      result.gray_L[a][b] = sum / static_cast<double>(groups);
    }
  }
  result.path_radiance.assign(bands, 0.0);
  // One level cannot define a line, so its path radiance stays 0 and its radiance is left as
  // measured.
  if (gray_num > 1) {
    for (int b = 0; b < bands; ++b) {
      std::vector<double> reflectance, radiance;
      for (int a = 0; a < gray_num; ++a) {
        reflectance.push_back(result.gray_f.at(a)[b]);
        radiance.push_back(result.gray_L[a][b]);
      }
      const std::optional<StraightLine> line = FitStraightLine(reflectance, radiance);
      if (!line) {
        throw PanelFitError(names[b] + ": the panels have the same reflectance (" + FormatDecimal(reflectance[0]) +
                            "), so no path radiance can be fitted");
      }
      // The intercept is the radiance at zero reflectance. Reflectances 0.2 and 0.5 with radiances
      // 30 and 60 give slope 100 and intercept 10, leaving 20 and 50, which are proportional to
      // reflectance.
      result.path_radiance[b] = line->intercept;
      for (int a = 0; a < gray_num; ++a) {
        result.gray_L[a][b] -= line->intercept;
        for (std::size_t g = 0; g < groups; ++g) gray_L_all[a][g][b] -= line->intercept;
      }
    }
  }
  result.gray_L_all = std::move(gray_L_all);
  return result;
}

BandRows cal_atmospheric(const BandRows& ground_gray_L, BandRows& fly_gray_L, PanelValues& fly_gray_L_all,
                         ProductKind kind) {
  const int bands = kind.band_count();
  const std::vector<std::string> names = kind.BandNames();
  BandRows atmospheric(2, std::vector<double>(bands, 0.0));
  for (int b = 0; b < bands; ++b) {
    std::vector<double> airborne, ground;
    for (std::size_t a = 0; a < fly_gray_L.size(); ++a) {
      airborne.push_back(fly_gray_L[a].at(b));
      ground.push_back(ground_gray_L.at(a).at(b));
    }
    // Airborne radiance is x and ground radiance is y: airborne 30 and 50 against ground 20 and 60
    // give slope 2 and intercept -40.
    const std::optional<StraightLine> line = FitStraightLine(airborne, ground);
    if (!line) {
      throw PanelFitError(names[b] +
                          ": the airborne panels have the same radiance, so no atmospheric line can be "
                          "fitted");
    }
    atmospheric[0][b] = line->slope;
    atmospheric[1][b] = line->intercept;
    // The airborne arguments are overwritten with ground-equivalent values; in that example 30
    // becomes 20 and 50 becomes 60. The returned rows hold the slopes first, then the intercepts.
    for (std::size_t a = 0; a < fly_gray_L.size(); ++a) {
      fly_gray_L[a][b] = line->slope * fly_gray_L[a][b] + line->intercept;
      for (std::vector<double>& group : fly_gray_L_all.at(a)) group.at(b) = line->slope * group[b] + line->intercept;
    }
  }
  return atmospheric;
}

}  // namespace rzcal
