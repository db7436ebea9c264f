#pragma once

// Panel cases the finder was not built from: one panel group of the 8-band product on the 761 nm grid,
// drawn from a description of what a flight varies (panel size and rotation, one to three panels side by
// side, their reflectance, texture and dirt on them, light gradients and cloud shadow, sensor noise,
// look-alikes beside them, the image's edge, the cameras' registration misfit, no panel at all), with the
// true panels' pixels and radiance to judge a proposal by.

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <string>
#include <vector>

#include "panels/panel_finder.hpp"
#include "panels/panel_radiance.hpp"

namespace rzcal {

struct CaseBoard {
  cv::Point2d centre;  // on the grid
  cv::Size2d size;     // grid pixels
  double angle_deg = 0;
  double reflectance = 0.5;  // the same in every band: a gray board
};

// Things that are not panels.
enum class LookAlike {
  kCodeCard,   // a white card with a printed code on it
  kWhiteRoof,  // a white vehicle roof: curved, so lit unevenly
  kConcrete,   // a slab of concrete: gray-ish, rising towards the near infrared, textured
  kWater,      // calm water: dark, darker still in the near infrared
  kShadow,     // the shadow of a building on the field
  kFlatRoof,   // a flat roof of the size of a panel, brownish
};

struct CaseLookAlike {
  LookAlike kind;
  cv::Rect area;
};

struct PanelCase {
  std::string name;
  std::uint64_t seed = 1;
  cv::Size grid{320, 320};
  std::vector<CaseBoard> boards;  // side by side they touch
  bool code_tags = false;         // small black and white tags at each board's corners
  double texture = 0.004;         // relative texture of the boards' surface
  int dirt_specks = 0;            // per board: dark specks of 1 to 2 px
  double gradient = 0;            // light changing by this share from the left of the image to the right
  bool cloud_shadow = false;      // a soft-edged cloud shadow over part of the image, the boards inside
  double noise = 0.004;           // sensor noise, relative, at the radiance of reflectance 0.5
  std::vector<CaseLookAlike> look_alikes;
  double misfit_px = 0;       // each camera but the 761 nm one off by up to this much in x and y
  bool airborne = false;      // seen through a path radiance
  BandRows reflectances;      // the reflectance table the operator entered: two rows of eight
  std::vector<int> expected;  // boards found, the brighter first; empty: the finder must refuse
};

struct GeneratedCase {
  PanelGroupOnGrid group;
  // [board][camera slot]: CV_8U, nonzero on the pixels wholly inside the board in that camera's planes.
  std::vector<std::vector<cv::Mat>> inside;
  // [board][band]: the mean radiance over the board, 3 px inside its edges, in every camera.
  BandRows radiance;
};

GeneratedCase GeneratePanelCase(const PanelCase& c);

// The finder's answer judged against the truth.
struct CaseResult {
  bool found = false;         // as many levels as expected, and none when none is
  bool as_expected = false;   // found the expected boards, in order, or refused when it had to
  bool inside = true;         // every camera's rectangle of every level wholly inside its board
  double radiance_error = 0;  // largest |proposed - true| / true over the levels and bands
  std::string refusal;
};
CaseResult JudgeProposal(const PanelCase& c, const GeneratedCase& generated, const PanelProposal& proposal);

// The finder's options for a case: the set it is from.
PanelFinderOptions CaseOptions(const PanelCase& c);

}  // namespace rzcal
