// The panel finder: on small made-up planes whose answer is known (a textured ground with flat boards laid
// on it), and on simulated panel captures of every kind the rig takes, judged against the simulator's true
// panels and the radiance in the rectangles a careful operator would mark.

#include "panels/panel_finder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "panels/panel_measurement.hpp"
#include "sim/flight.hpp"
#include "sim/flight_truth.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// A board laid on the made-up ground: its area on the grid, its radiance, and per camera slot a factor
// (1 for a gray board) and a shift (a camera registered off by that much).
struct Board {
  cv::Rect area;
  double radiance;
  std::array<double, 3> tint = {1, 1, 1};
  std::array<cv::Point, 3> shift = {};
};

// Three cameras (the 3-band product) over a ground whose windows vary by about 10 %, with the boards laid
// on it and noise of 0.3 %. Every camera sees everything, nothing is clipped but `clipped`.
PanelGroupOnGrid MadeUpGroup(const std::vector<Board>& boards, std::optional<cv::Point> clipped = std::nullopt) {
  const cv::Size grid(200, 160);
  PanelGroupOnGrid group;
  for (int slot = 0; slot < 3; ++slot) {
    cv::Mat plane(grid, CV_32F);
    cv::RNG random(17 + slot);
    for (int row = 0; row < grid.height; ++row) {
      for (int col = 0; col < grid.width; ++col) {
        plane.at<float>(row, col) = static_cast<float>(
            0.2 * (1 + 0.12 * std::sin(col * 1.9) * std::cos(row * 1.3) + random.uniform(-0.12, 0.12)));
      }
    }
    for (const Board& board : boards) {
      const cv::Rect area = (board.area + board.shift[slot]) & cv::Rect(cv::Point(), grid);
      cv::Mat noise(area.size(), CV_32F);
      random.fill(noise, cv::RNG::NORMAL, 0, 0.003);
      plane(area) = board.radiance * board.tint[slot] * (1 + noise);
    }
    group.planes.push_back({plane});
    group.seen.emplace_back(grid, CV_8U, cv::Scalar(255));
    group.usable.push_back(group.seen.back().clone());
    if (clipped) group.usable.back().at<std::uint8_t>(*clipped) = 0;
  }
  return group;
}

// Every camera's rectangle of `level` lies inside `area`, at least `margin` pixels from its edges.
void ExpectInside(const FoundPanelLevel& level, const cv::Rect2d& area, int margin, int grid_width) {
  for (std::size_t slot = 0; slot < level.rectangles.size(); ++slot) {
    SCOPED_TRACE("camera slot " + std::to_string(slot));
    const cv::Rect rect = CameraRectangle(level.rectangles[slot], static_cast<int>(slot), grid_width);
    EXPECT_GE(rect.x, area.x + margin);
    EXPECT_GE(rect.y, area.y + margin);
    EXPECT_LE(rect.x + rect.width, area.x + area.width - margin);
    EXPECT_LE(rect.y + rect.height, area.y + area.height - margin);
  }
}

const ProductKind kThreeBand = ProductKind::ThreeBand();
// Two gray boards that reflect 0.56 and 0.12 in every band.
const BandRows kBoardReflectances = {std::vector<double>(8, 0.56), std::vector<double>(8, 0.12)};

struct MadeUpCase {
  const char* name;
  std::vector<Board> boards;
  std::vector<int> found;  // per level, brighter first: the index of its board; empty: refused
  std::string refusal;     // part of the reason
};

TEST(FindPanels, FindsGrayBoardsOrSaysWhyNot) {
  const Board dark{{120, 40, 40, 70}, 0.06};
  const Board bright{{40, 40, 40, 70}, 0.28};
  Board tinted = bright;
  tinted.tint = {1, 0.8, 1.2};
  Board shifted = bright;
  shifted.shift = {cv::Point(), cv::Point(), cv::Point(12, 0)};
  const MadeUpCase cases[] = {
      {"two boards, the darker listed first", {dark, bright}, {1, 0}, ""},
      {"one board", {bright}, {0}, ""},
      {"a board 5 px from the image's edge", {{{5, 40, 40, 70}, 0.28}}, {0}, ""},
      {"a board of 18 x 18 px, 8 x 8 px inside it", {{{40, 40, 18, 18}, 0.28}}, {0}, ""},
      {"no board", {}, {}, "no uniform area of at least 4 x 4 px"},
      {"a board of 16 x 40 px, too narrow", {{{40, 40, 16, 40}, 0.28}}, {}, "no uniform area of at least 4 x 4 px"},
      {"a board at the image's edge", {{{0, 40, 40, 70}, 0.28}}, {}, "reaches the edge of the image"},
      {"a flat area as bright as the ground around it", {{{40, 40, 40, 70}, 0.2}}, {}, "as bright as its surround"},
      {"two boards of the same brightness",
       {bright, {{120, 40, 40, 70}, 0.3}},
       {},
       "two candidates of the same brightness"},
      {"a board whose brightness differs between the bands, and a gray one",
       {tinted, dark},
       {},
       "no two of them are panels of different brightness with the same ratio in every band"},
      {"a board one camera sees 12 px away", {shifted}, {}, "seen at different places by the cameras"},
  };
  for (const MadeUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PanelProposal proposal = FindPanels(MadeUpGroup(c.boards), kThreeBand, std::nullopt);
    ASSERT_EQ(proposal.levels.size(), c.found.size()) << proposal.refusal;
    EXPECT_THAT(proposal.refusal, HasSubstr(c.refusal));
    for (std::size_t level = 0; level < c.found.size(); ++level) {
      const Board& board = c.boards[c.found[level]];
      // Half the flatness window and the margin: the edge's blur never reaches the rectangle.
      ExpectInside(proposal.levels[level], board.area, 5, 200);
      const cv::Rect rect = CameraRectangle(proposal.levels[level].rectangles[kReferenceSlot], kReferenceSlot, 200);
      EXPECT_GE(rect.area(), (board.area.width - 12) * (board.area.height - 12)) << "the largest rectangle";
      EXPECT_NEAR(proposal.levels[level].brightness, board.radiance, 0.001 * board.radiance);
      EXPECT_LT(proposal.levels[level].confidence.flatness_cv, 0.005);
      EXPECT_GT(proposal.levels[level].confidence.camera_agreement, 0.9);
    }
  }
}

// A third flat area as gray as the boards makes three possible pairs; the boards' known reflectances (a
// ratio of 4.7) leave one.
TEST(FindPanels, TheBoardsReflectancesTellThemFromAThirdGrayArea) {
  const std::vector<Board> boards = {{{40, 40, 40, 70}, 0.28}, {{120, 40, 40, 70}, 0.06}, {{40, 118, 60, 30}, 0.12}};
  const PanelGroupOnGrid group = MadeUpGroup(boards);
  EXPECT_THAT(FindPanels(group, kThreeBand, std::nullopt).refusal, HasSubstr("pairs of uniform areas could be"));
  const PanelProposal proposal = FindPanels(group, kThreeBand, kBoardReflectances);
  ASSERT_EQ(proposal.levels.size(), 2u) << proposal.refusal;
  EXPECT_NEAR(proposal.levels[0].brightness, 0.28, 0.001);
  EXPECT_NEAR(proposal.levels[1].brightness, 0.06, 0.001);
  EXPECT_EQ(proposal.other_flat_areas, 1);
  // A table never filled in says nothing.
  EXPECT_FALSE(
      FindPanels(group, kThreeBand, BandRows{std::vector<double>(8, 0.0), std::vector<double>(8, 0.0)}).found());
}

TEST(FindPanels, KeepsItsRectanglesClearOfAClippedPixel) {
  const PanelProposal proposal =
      FindPanels(MadeUpGroup({{{40, 40, 40, 70}, 0.28}}, cv::Point(60, 100)), kThreeBand, std::nullopt);
  ASSERT_TRUE(proposal.found()) << proposal.refusal;
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_FALSE(CameraRectangle(proposal.levels[0].rectangles[slot], slot, 200).contains({60, 100}))
        << "slot " << slot;
  }
}

TEST(ProposalRectangles, FillsTwoLevelsLeavingAnUnusedOneUnmarked) {
  PanelProposal proposal;
  proposal.levels.push_back({{{10, 20, 1, 2}, {610, 20, 601, 2}, {1210, 20, 1201, 2}}, {}, 0, {}});
  const auto table = ProposalRectangles(proposal, 3);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0][1], (PanelRectangle{610, 20, 601, 2}));
  EXPECT_TRUE(IsEmptyRectangle(table[1][0]));
}

// Simulated panel captures. A flight is written once per scene and shared by the cases that use it.
struct Scene {
  std::uint64_t seed = 1;
  PanelSceneOptions panels;
  int bands = 8;
  bool ground = true;  // which panel groups the flight writes
  bool airborne = true;
};

struct SimulatedCase {
  const char* name;
  Scene scene;
  const char* set;      // "ground" or "airborne"
  int levels;           // found; 0: refused
  const char* refusal;  // part of the reason
};

std::string SceneKey(const Scene& scene) {
  return std::to_string(scene.seed) + "/" + std::to_string(scene.panels.boards) +
         std::to_string(scene.panels.near_edge) + std::to_string(scene.panels.bright_roof) +
         std::to_string(scene.panels.cloud_shadow) + "/" + std::to_string(scene.bands) + std::to_string(scene.ground) +
         std::to_string(scene.airborne);
}

class SimulatedPanelsTest : public ::testing::TestWithParam<SimulatedCase> {
 protected:
  static void TearDownTestSuite() { flights_.clear(); }

  static fs::path Flight(const Scene& scene) {
    std::unique_ptr<testing::TempFolder>& folder = flights_[SceneKey(scene)];
    if (!folder) {
      folder = std::make_unique<testing::TempFolder>();
      FlightOptions options;
      options.groups = 0;  // the panel groups alone
      options.seed = scene.seed;
      options.bands = scene.bands;
      options.noise = true;
      options.ground_panels = scene.ground;
      options.airborne_panels = scene.airborne;
      options.panel_scene = scene.panels;
      options.levels = std::max(1, scene.panels.boards);
      WriteSyntheticFlight(folder->path() / "flight", options);
    }
    return folder->path() / "flight";
  }

  static std::map<std::string, std::unique_ptr<testing::TempFolder>> flights_;
};
std::map<std::string, std::unique_ptr<testing::TempFolder>> SimulatedPanelsTest::flights_;

Json ReadJson(const fs::path& path) { return Json::parse(std::ifstream(path)); }

// The proposal lies inside the true panels, in every camera, and the radiance in its rectangles is within
// 0.5 % of the radiance in the rectangles the simulator marks (4 px inside each panel).
TEST_P(SimulatedPanelsTest, ProposesRectanglesInsideTheTruePanelsOrRefuses) {
  const SimulatedCase& c = GetParam();
  const fs::path flight = Flight(c.scene);
  const Json truth = ReadJson(flight / "truth.json");
  const Json session = ReadJson(flight / "session.json");
  const ProductKind kind = c.scene.bands == 8 ? ProductKind::EightBand() : ProductKind::ThreeBand();
  const bool ground = std::string(c.set) == "ground";

  PanelSet set;
  for (const Json& image : session[ground ? "ground_panel_images" : "airborne_panel_images"]) {
    set.images.push_back(flight / image.get<std::string>());
  }
  // The homographies the simulator made the images with: the finder's part, apart from the registration.
  PanelHomographies homographies(1);
  for (int slot = 0; slot < kind.channel_num(); ++slot) {
    homographies[0].push_back(
        slot == kReferenceSlot
            ? std::nullopt
            : std::optional(HomographyOf(truth["panels"][c.set]["group"]["cameras"][slot]["camera_to_grid"])));
  }
  const cv::Mat nu_matrix = *read_bin(flight / "raw" / "RZ300_NU.bin");
  BandRows reflectances;
  for (const Json& row : session["f_all"]) reflectances.push_back(row.get<std::vector<double>>());
  // One panel: the operator's table gives no second one.
  if (c.scene.panels.boards == 1) reflectances[1].assign(8, 0.0);

  PanelFinderOptions options;
  options.airborne = !ground;
  const PanelProposal proposal = FindPanels(PanelGroupRadianceOnGrid(set.images, 0, kind, homographies[0], nu_matrix),
                                            kind, reflectances, options);
  if (c.levels == 0) {
    EXPECT_FALSE(proposal.found());
    EXPECT_THAT(proposal.refusal, HasSubstr(c.refusal));
    return;
  }
  ASSERT_EQ(static_cast<int>(proposal.levels.size()), c.levels) << proposal.refusal;
  const Json& true_levels = truth["panels"][c.set]["levels"];
  for (int level = 0; level < c.levels; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Json& area = true_levels[level]["grid_area"];
    ExpectInside(proposal.levels[level], cv::Rect2d(area[0], area[1], area[2], area[3]), 2, kNuMatrixCols);
  }

  set.gray_area = {ProposalRectangles(proposal, kind.channel_num())};
  const PanelValues proposed = MeasurePanelRadiance(set, homographies, nu_matrix, std::nullopt, kind, c.levels, c.set);
  set.gray_area = session[ground ? "ground_gray_area" : "fly_gray_area"].get<PanelRectangleTable>();
  const PanelValues marked = MeasurePanelRadiance(set, homographies, nu_matrix, std::nullopt, kind, c.levels, c.set);
  for (int level = 0; level < c.levels; ++level) {
    for (int band = 0; band < kind.band_count(); ++band) {
      EXPECT_NEAR(proposed[level][0][band], marked[level][0][band], 0.005 * marked[level][0][band])
          << "level " << level << ", " << kind.BandNames()[band];
    }
  }
}

Scene With(std::uint64_t seed, int boards, bool near_edge = false, bool bright_roof = false, bool cloud_shadow = false,
           int bands = 8) {
  return {seed, {boards, near_edge, bright_roof, cloud_shadow}, bands};
}
Scene GroundOnly(Scene scene) {
  scene.airborne = false;
  return scene;
}

// Every scene has noise. Seed 1's airborne capture shows a flat roof right beside the panels, seed 5's
// ground capture one a little away from them.
INSTANTIATE_TEST_SUITE_P(TwoPanels, SimulatedPanelsTest,
                         ::testing::Values(SimulatedCase{"ground", With(1, 2), "ground", 2, ""},
                                           SimulatedCase{"airborne_beside_a_flat_roof", With(1, 2), "airborne", 2, ""}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(NearTheEdgeBesideATileRoofUnderACloudShadow, SimulatedPanelsTest,
                         ::testing::Values(SimulatedCase{"ground", With(1, 2, true, true, true), "ground", 2, ""},
                                           SimulatedCase{"airborne", With(1, 2, true, true, true), "airborne", 2, ""}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(OnePanel, SimulatedPanelsTest,
                         ::testing::Values(SimulatedCase{"ground", GroundOnly(With(1, 1)), "ground", 1, ""},
                                           SimulatedCase{"airborne", With(5, 1), "airborne", 1, ""},
                                           // The flat roof is a strip, not the shape of a panel.
                                           SimulatedCase{"ground_beside_a_flat_roof", With(5, 1), "ground", 1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(
    NoPanels, SimulatedPanelsTest,
    ::testing::Values(SimulatedCase{"ground", With(1, 0), "ground", 0, "no uniform area of at least 4 x 4 px"},
                      SimulatedCase{"airborne_two_roof_halves", With(1, 0), "airborne", 0, "not the shape of a panel"}),
    [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(ThreeBands, SimulatedPanelsTest,
                         ::testing::Values(SimulatedCase{"ground", GroundOnly(With(1, 2, false, false, false, 3)),
                                                         "ground", 2, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rzcal
