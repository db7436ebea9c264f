#pragma once

// From the panels' mean radiance to what the products use: the brighter panel first, the path radiance
// (the radiance at zero reflectance, from the line through the panels' radiance against their
// reflectance) taken off, and the line that maps airborne panel radiance onto ground panel radiance.

#include <stdexcept>
#include <vector>

#include "capture/product_kind.hpp"

namespace rzcal {

// Panel radiance by [level][panel group][band].
using PanelValues = std::vector<std::vector<std::vector<double>>>;
// Rows of reflectances or radiances by [row or level][band].
using BandRows = std::vector<std::vector<double>>;

// Inputs for which a line through the panels does not exist: two panels of equal reflectance, or two
// airborne levels of equal radiance, in some band. The message names the band.
class PanelFitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PanelRadiance {
  BandRows gray_L;                    // [level][band]: mean over the panel groups, path radiance taken off
  std::vector<double> path_radiance;  // [band]; zeros with one level
  PanelValues gray_L_all;             // [level][group][band], path radiance taken off
  BandRows gray_f;                    // the reflectance rows as used: the product's bands, brighter first
};

// The steps of `cal_gray_L` after the panels' windows are averaged: `gray_L_all` holds the measured means
// of `gray_num` levels (1 or 2) for every panel group, in the product's band order; `f_all` the
// reflectance table's rows (eight bands each), which are copied, never changed. With two levels each
// group's brighter level (larger mean over the bands) goes first and so does the brighter reflectance row;
// equal means keep the order. Throws PanelFitError when two panels have the same reflectance in a band.
PanelRadiance FitPanelRadiance(PanelValues gray_L_all, const BandRows& f_all, ProductKind kind, int gray_num);

// `cal_atmospheric`: per band the least-squares line ground = slope * airborne + intercept through the two
// levels, applied in place to the airborne values. Returns the line table: row 0 the slopes, row 1 the
// intercepts. Throws PanelFitError when the two airborne levels are equal in a band.
BandRows cal_atmospheric(const BandRows& ground_gray_L, BandRows& fly_gray_L, PanelValues& fly_gray_L_all,
                         ProductKind kind);

}  // namespace rzcal
