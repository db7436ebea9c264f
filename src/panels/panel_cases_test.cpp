// The panel finder on cases drawn from what a flight varies, in two parts: those it was tuned on and those
// kept out of the tuning. Every panel found inside its board with its radiance within 0.5 % of the board's,
// every case without a panel (or with only a look-alike) refused. The table of results is printed.

#include "panels/panel_cases.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace rzcal {
namespace {

// Case and With build self-contained PanelCase values, and TunedCases and HeldOutCases list them.
// JudgeCases takes each through GeneratePanelCase, FindPanels and JudgeProposal in that order,
// prints a row and checks the result. The finder gets only the generated group, the reflectance
// table and the options; the true pixels and radiances go to the judge alone. No state passes from
// one case to the next.
const BandRows kTable = {std::vector<double>(8, 0.56), std::vector<double>(8, 0.12)};
// The zeros in the second row make ProductReflectances give up the whole table, so the finder
// works without reflectances and accepts a lone area. Hence boards of 0.3 or 0.45 can use this
// table despite its 0.5. With kTable a lone area is refused, as it could be either panel.
const BandRows kOneLevel = {std::vector<double>(8, 0.5), std::vector<double>(8, 0.0)};
// With three boards the ratio of the two rows decides which pair is meant: among 0.05, 0.23 and
// 0.56 the ratios are 0.56 / 0.23 = 2.4, 0.23 / 0.05 = 4.6 and 0.56 / 0.05 = 11.2, so Table(0.56,
// 0.23) asks for the brighter two.
BandRows Table(double bright, double dark) { return {std::vector<double>(8, bright), std::vector<double>(8, dark)}; }

// A square board given by its centre, not its corner: x = 27 with side 44 spans columns 5 to 49,
// which leaves 5 px to the image's left edge.
CaseBoard Board(double x, double y, double side, double reflectance, double angle = 0) {
  return {{x, y}, {side, side}, angle, reflectance};
}

// Three boards side by side, touching, turned by `angle` about the middle one.
std::vector<CaseBoard> ThreeBoards(cv::Point2d centre, double side, double angle, std::array<double, 3> reflectances) {
  std::vector<CaseBoard> boards;
  const double turn = angle * CV_PI / 180;
  for (int i = 0; i < 3; ++i) {
    // The step from board to board runs along the boards' own turned axis, so their edges still
    // meet: side 48 at 25 degrees puts the outer centres 43.5 px across and 20.3 px down from the
    // middle one, on opposite sides.
    const cv::Point2d offset((i - 1) * side * std::cos(turn), (i - 1) * side * std::sin(turn));
    boards.push_back({centre + offset, {side, side}, angle, reflectances[i]});
  }
  return boards;
}

// `expected` holds indices into `boards`, the brighter first, so reordering the boards means
// renumbering it. Whatever is not passed here keeps the defaults of PanelCase, seed 1 included.
PanelCase Case(const char* name, std::vector<CaseBoard> boards, std::vector<int> expected, BandRows table = kTable) {
  PanelCase c;
  c.name = name;
  c.boards = std::move(boards);
  c.expected = std::move(expected);
  c.reflectances = std::move(table);
  return c;
}

// Works on its own copy and returns it, so a case can be adjusted in the middle of an initializer
// list; `change` must take the case by reference or its edits are lost.
template <typename Change>
PanelCase With(PanelCase c, Change change) {
  change(c);
  return c;
}

std::vector<PanelCase> TunedCases() {
  return {
      Case("two boards of 40 px, ground", {Board(100, 160, 40, 0.56), Board(220, 160, 40, 0.12)}, {0, 1}),
      With(Case("one board of 60 px turned 30 deg, dirt", {Board(160, 160, 60, 0.5, 30)}, {0}, kOneLevel),
           [](PanelCase& c) { c.dirt_specks = 8; }),
      With(Case("one board of 200 px, light gradient 15 %", {Board(200, 200, 200, 0.45)}, {0}, kOneLevel),
           [](PanelCase& c) {
             // The board spans 100 to 300, which would leave only 20 px of field on two sides of
             // the default 320 px grid.
             c.grid = {400, 400};
             // The finder judges flatness around a fitted plane, so a gradient does not count as
             // unevenness; the change along that plane has a limit of its own, max_trend.
             c.gradient = 0.15;
           }),
      With(Case("two boards, airborne", {Board(100, 160, 40, 0.56), Board(220, 160, 40, 0.12)}, {0, 1}),
           [](PanelCase& c) { c.airborne = true; }),
      Case("three boards side by side, the table of the brighter two",
           ThreeBoards({160, 160}, 40, 0, {0.05, 0.23, 0.56}), {2, 1}, Table(0.56, 0.23)),
      Case("no board, textured field", {}, {}),
      With(Case("a code card beside one board", {Board(100, 160, 50, 0.5)}, {0}, kOneLevel),
           [](PanelCase& c) {
             // With one level expected, the look-alike must not leave a single fit area: a second
             // one gives either a pair or a refusal, never the lone board.
             c.look_alikes = {{LookAlike::kCodeCard, {170, 130, 60, 44}}};
           }),
      With(Case("a white roof beside two boards", {Board(80, 100, 40, 0.56), Board(80, 220, 40, 0.12)}, {0, 1}),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kWhiteRoof, {170, 90, 60, 120}}};
           }),
      With(Case("a concrete slab beside one board", {Board(90, 160, 44, 0.3)}, {0}, kOneLevel),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kConcrete, {170, 100, 90, 90}}};
           }),
      With(Case("water beside two boards", {Board(80, 100, 40, 0.56), Board(80, 220, 40, 0.12)}, {0, 1}),
           [](PanelCase& c) {
             // Beside two boards a third fit area does no harm as long as it forms no pair with a
             // board, or the true pair fits the table clearly better.
             c.look_alikes = {{LookAlike::kWater, {170, 60, 110, 160}}};
           }),
      Case("one board 5 px from the image's edge", {Board(27, 160, 44, 0.5)}, {0}, kOneLevel),
      With(Case("two boards of 30 px, cameras off by up to 2 px",
                {Board(100, 160, 30, 0.56), Board(200, 160, 30, 0.12)}, {0, 1}),
           [](PanelCase& c) { c.misfit_px = 2; }),
      With(Case("one board, noise 2 %, under a cloud's shadow", {Board(110, 110, 50, 0.3)}, {0}, kOneLevel),
           [](PanelCase& c) {
             // Five times the default noise. The finder measures noise on the planes themselves
             // and widens its flatness limit accordingly, up to a cap.
             c.noise = 0.02;
             c.cloud_shadow = true;
           }),
      Case("a board of 6 px: too small to measure", {Board(160, 160, 6, 0.5)}, {}, kOneLevel),
      Case("boards of 0.9 and 0.03", {Board(100, 160, 40, 0.9), Board(220, 160, 40, 0.03)}, {0, 1}, Table(0.9, 0.03)),
      // Small boards, judged with the small window.
      Case("a board of 12 px", {Board(160.3, 160.6, 12, 0.5)}, {0}, kOneLevel),
      With(Case("a board of 11 px, cameras off by up to 2 px", {Board(160.3, 160.6, 11, 0.5)}, {0}, kOneLevel),
           [](PanelCase& c) { c.misfit_px = 2; }),
      Case("a board of 14 px turned 15 deg", {Board(160.3, 160.6, 14, 0.5, 15)}, {0}, kOneLevel),
      With(Case("a board of 8 px, cameras off by up to 2 px: too small to measure", {Board(160.3, 160.6, 8, 0.5)}, {},
                kOneLevel),
           [](PanelCase& c) { c.misfit_px = 2; }),
      Case("two boards of 16 px side by side", {Board(152, 160, 16, 0.56), Board(168, 160, 16, 0.12)}, {0, 1}),
      // The cells of its code are as flat as a small board.
      With(Case("a code card alone, one level", {}, {}, kOneLevel),
           [](PanelCase& c) {
             // The one-level table matters here: the two-level one would refuse a lone flat cell
             // anyway, while here each cell has to be turned away on its own account.
             c.look_alikes = {{LookAlike::kCodeCard, {120, 130, 60, 44}}};
           }),
      With(Case("a code card alone elsewhere, one level", {}, {}, kOneLevel),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kCodeCard, {40, 60, 60, 44}}};
             c.seed = 4;
           }),
      With(Case("a code card beside a 12 px board", {Board(60.3, 160.6, 12, 0.5)}, {0}, kOneLevel),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kCodeCard, {170, 130, 60, 44}}};
           }),
  };
}

// Turned boards are limited by the largest upright square inside them, side / (cos + sin): 12 px
// at 20 degrees leaves 9.4 px and must be refused, while 16 px at 30 degrees leaves 11.7 px and
// must be found.
std::vector<PanelCase> HeldOutCases() {
  return {
      With(Case("two boards of 24 px turned 15 deg, off by 1.5 px, airborne",
                {Board(100, 160, 24, 0.56, 15), Board(200, 160, 24, 0.12, 15)}, {0, 1}),
           [](PanelCase& c) {
             c.misfit_px = 1.5;
             // Path radiance adds an offset, so the brightness ratio no longer equals that of the
             // reflectances. With radiances 0.61 and 0.17 for 0.56 and 0.12 the ratio is 3.6
             // instead of 4.7, but MeasurePair solves a = 1 and c = 0.05, which is a valid pair.
             c.airborne = true;
             c.seed = 7;
           }),
      With(Case("three boards turned 25 deg with code tags, the table of the outer two",
                ThreeBoards({160, 160}, 48, 25, {0.05, 0.23, 0.56}), {2, 0}, Table(0.56, 0.05)),
           [](PanelCase& c) { c.code_tags = true; }),
      With(Case("one board of 100 px, 20 specks of dirt, texture 1.5 %, gradient 10 %", {Board(160, 160, 100, 0.45)},
                {0}, kOneLevel),
           [](PanelCase& c) {
             // Specks of 2 x 2 px would cover 80 of the board's 10000 pixels, too few to move the
             // median-based spread.
             c.dirt_specks = 20;
             c.texture = 0.015;
             c.gradient = 0.1;
           }),
      With(Case("a building's shadow beside one board", {Board(90, 160, 44, 0.4)}, {0}, kOneLevel),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kShadow, {160, 40, 120, 240}}};
           }),
      With(Case("water alone", {}, {}, kOneLevel),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kWater, {100, 100, 100, 90}}};
           }),
      With(Case("a white roof alone", {}, {}),
           [](PanelCase& c) {
             // This case keeps the two-level table, so even a roof that passed as a uniform area
             // would be refused as a lone one.
             c.look_alikes = {{LookAlike::kWhiteRoof, {120, 80, 64, 130}}};
           }),
      With(Case("a flat brown roof beside two boards, airborne", {Board(80, 100, 40, 0.56), Board(80, 220, 40, 0.12)},
                {0, 1}),
           [](PanelCase& c) {
             c.airborne = true;
             // From the air the ratio may differ between bands, so the roof's colour alone does
             // not rule out a pair with a board; the path radiance such a pair would need has to.
             c.look_alikes = {{LookAlike::kFlatRoof, {170, 130, 56, 56}}};
           }),
      With(Case("a code card and a concrete slab, no board", {}, {}),
           [](PanelCase& c) {
             c.look_alikes = {{LookAlike::kCodeCard, {40, 60, 60, 44}}, {LookAlike::kConcrete, {160, 160, 100, 100}}};
           }),
      With(Case("two boards under a cloud's shadow, noise 1.5 %, airborne",
                {Board(90, 110, 40, 0.35), Board(170, 110, 40, 0.07)}, {0, 1}, Table(0.35, 0.07)),
           [](PanelCase& c) {
             c.noise = 0.015;
             c.cloud_shadow = true;
             c.airborne = true;
             c.seed = 3;
           }),
      Case("a board of 20 px", {Board(160, 160, 20, 0.5)}, {0}, kOneLevel),
      With(Case("three boards side by side, airborne, the table of the brighter two",
                ThreeBoards({160, 200}, 36, 0, {0.05, 0.23, 0.56}), {2, 1}, Table(0.56, 0.23)),
           [](PanelCase& c) { c.airborne = true; }),
      With(Case("one board near the right edge, cameras off by up to 2 px", {Board(290, 160, 40, 0.5)}, {0}, kOneLevel),
           [](PanelCase& c) {
             // The board ends at column 310 of 320. A shifted camera may miss the outermost
             // columns, and a flat area too near to what some camera does not see is turned away.
             c.misfit_px = 2;
             c.seed = 11;
           }),
      Case("a board of 10 px: too small to measure", {Board(160.3, 160.6, 10, 0.5)}, {}, kOneLevel),
      Case("a board of 12 px turned 20 deg: too small to measure", {Board(160.3, 160.6, 12, 0.5, 20)}, {}, kOneLevel),
      With(Case("a board of 12 px, cameras off by up to 2 px", {Board(160.3, 160.6, 12, 0.5)}, {0}, kOneLevel),
           [](PanelCase& c) {
             c.misfit_px = 2;
             c.seed = 5;
           }),
      With(Case("a board of 16 px turned 30 deg, cameras off by up to 2 px", {Board(160.3, 160.6, 16, 0.4, 30)}, {0},
                kOneLevel),
           [](PanelCase& c) {
             c.misfit_px = 2;
             c.seed = 9;
           }),
      With(Case("two boards of 14 px, cameras off by up to 2 px, airborne",
                {Board(100, 160, 14, 0.56), Board(200, 160, 14, 0.12)}, {0, 1}),
           [](PanelCase& c) {
             c.misfit_px = 2;
             c.airborne = true;
           }),
      With(Case("three boards of 16 px side by side, airborne, the table of the brighter two",
                ThreeBoards({160, 160}, 16, 0, {0.05, 0.23, 0.56}), {2, 1}, Table(0.56, 0.23)),
           [](PanelCase& c) { c.airborne = true; }),
  };
}

void JudgeCases(const char* part, const std::vector<PanelCase>& cases) {
  std::printf("%-9s | %-74s | %-8s | %-6s | %s\n", part, "case", "result", "inside", "radiance error / refusal");
  for (const PanelCase& c : cases) {
    // Names the case in every failure of this iteration, as the checks below share the same lines
    // for all cases.
    SCOPED_TRACE(c.name);
    const GeneratedCase generated = GeneratePanelCase(c);
    const PanelProposal proposal =
        FindPanels(generated.group, ProductKind::EightBand(), c.reflectances, CaseOptions(c));
    const CaseResult result = JudgeProposal(c, generated, proposal);
    char error[32];
    std::snprintf(error, sizeof error, "%.2f %%", 100 * result.radiance_error);
    // The temporary string behind c_str() lives until the end of this whole call; taking the
    // pointer out into a variable beforehand would leave it dangling. The column widths must match
    // the heading's.
    std::printf("%-9s | %-74s | %-8s | %-6s | %s\n", part, c.name.c_str(),
                result.found ? (std::to_string(proposal.levels.size()) + " found").c_str() : "refused",
                result.found ? (result.inside ? "yes" : "NO") : "-", result.found ? error : result.refusal.c_str());
    EXPECT_TRUE(result.as_expected) << (result.found ? "found" : result.refusal);
    // The operator is told the rule the pair was taken by: from the air the path radiance, not the ratio.
    if (proposal.levels.size() == 2) {
      // DescribeProposal puts the rule after the lines of the panels, so it is the last one; a
      // single panel has no such line, hence the check for two levels.
      const std::string rule = DescribeProposal(proposal).back();
      EXPECT_NE(rule.find(c.airborne ? "through one path radiance" : "brightness ratio the same in every band"),
                std::string::npos)
          << rule;
    }
    // A share, not a percentage: for a true radiance of 0.12, a proposed 0.1205 (0.42 %) passes
    // and 0.1207 (0.58 %) fails.
    EXPECT_LE(result.radiance_error, 0.005);
  }
}

TEST(PanelCases, TunedOn) { JudgeCases("tuned", TunedCases()); }
TEST(PanelCases, HeldOut) { JudgeCases("held out", HeldOutCases()); }

}  // namespace
}  // namespace rzcal
