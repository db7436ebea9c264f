// The panel finder on a real reference panel: a calibrated gray panel on concrete beside its label card,
// a capture of another rig made into a ground panel group of ours, with several band assignments (which
// real band each camera sees). The panel's outline in each real band was read off its image.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "panels/panel_finder.hpp"
#include "panels/panel_measurement.hpp"
#include "sim/real_scene.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

const fs::path kSceneFolder = RZCAL_REAL_SCENE_DIR;

// The panel in each real band (1 blue ... 5 red edge) of IMG_0000: columns and rows of the source frame,
// end exclusive. The real cameras are not registered to each other: at 1 m they see it up to 57 px apart.
const std::array<cv::Rect, 6> kPanelInBand = {cv::Rect(),
                                              cv::Rect(620, 426, 222, 224),
                                              cv::Rect(584, 436, 223, 224),
                                              cv::Rect(583, 464, 223, 224),
                                              cv::Rect(640, 470, 222, 224),
                                              cv::Rect(619, 446, 222, 224)};

// The panel's outline on the 761 nm grid, `inset` grid pixels inside the edge read off the image.
cv::Rect2d PanelOnGrid(int band, double inset) {
  const cv::Matx33d to_grid = GridFromSource({1280, 960});
  const cv::Rect& r = kPanelInBand[band];
  double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
  for (const cv::Point2d corner : {cv::Point2d(r.x, r.y), cv::Point2d(r.x + r.width, r.y + r.height)}) {
    const cv::Vec3d p = to_grid * cv::Vec3d(corner.x, corner.y, 1);
    left = std::min(left, p[0] / p[2]);
    right = std::max(right, p[0] / p[2]);
    top = std::min(top, p[1] / p[2]);
    bottom = std::max(bottom, p[1] / p[2]);
  }
  return {left + inset, top + inset, right - left - 2 * inset, bottom - top - 2 * inset};
}

class RealPanelTest : public ::testing::TestWithParam<std::array<int, 5>> {};

// Found as one level, the 761 nm rectangle inside the panel and covering at least a quarter of it, and
// the radiance in the finder's rectangles (what a run divides by) within 0.5 % of that in a rectangle an
// operator draws over the panel.
TEST_P(RealPanelTest, FindsThePanelAsOneLevel) {
  if (!fs::is_regular_file(kSceneFolder / "IMG_0000_1.tif")) GTEST_SKIP() << "no real panel in " << kSceneFolder;
  testing::TempFolder folder;
  RealSceneOptions options;
  options.capture = "IMG_0000";
  options.source_bands = GetParam();
  WriteRealScene(kSceneFolder, folder / "group", options);
  PanelSet set;
  for (const char* camera : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
    // The group is numbered from the capture: IMG_0000 gives RZ300_0000.
    set.images.push_back(folder / "group" / "raw" / ("RZ300_0000_" + std::string(camera) + ".tif"));
  }
  const ProductKind kind = ProductKind::EightBand();
  const PanelHomographies homographies = FindPanelHomographies(set.images, kind);
  const cv::Mat nu_matrix = *read_bin(folder / "group" / "raw" / "RZ300_NU.bin");
  // The operator's table: the panel's reflectance, no second panel.
  const BandRows table = {std::vector<double>(8, 0.49), std::vector<double>(8, 0.0)};
  const PanelProposal proposal =
      FindPanels(PanelGroupRadianceOnGrid(set.images, 0, kind, homographies[0], nu_matrix), kind, table);
  ASSERT_EQ(proposal.levels.size(), 1u) << proposal.refusal;

  const PanelRectangle& found = proposal.levels[0].rectangles[kReferenceSlot];
  const cv::Rect rect = PanelWindow(found, kReferenceSlot);
  // Two grid pixels for the reading of the edge off the image.
  const cv::Rect2d panel = PanelOnGrid(GetParam()[kReferenceSlot], 2);
  EXPECT_TRUE((cv::Rect2d(rect) & panel) == cv::Rect2d(rect)) << rect << " outside " << panel;
  EXPECT_GE(rect.area(), PanelOnGrid(GetParam()[kReferenceSlot], 0).area() / 4);

  set.gray_area = {ProposalRectangles(proposal, kind.channel_num())};
  const PanelValues proposed = MeasurePanelRadiance(set, homographies, nu_matrix, std::nullopt, kind, 1, "ground");
  // A drag over the panel in the first image, 6 px inside its edges, stored for every camera. The real
  // panel is not even: its middle half alone reads 0.5 to 0.9 % brighter than the whole in some bands.
  const cv::Rect2d middle = PanelOnGrid(GetParam()[kReferenceSlot], 6);
  std::vector<PanelRectangle> drawn;
  for (int slot = 0; slot < kind.channel_num(); ++slot) {
    const cv::Point top_left(static_cast<int>(middle.x), static_cast<int>(middle.y));
    const cv::Point bottom_right(static_cast<int>(middle.x + middle.width), static_cast<int>(middle.y + middle.height));
    drawn.push_back(CompositeRectangle(cv::Rect(top_left, bottom_right), slot, kNuMatrixCols));
  }
  set.gray_area = {{drawn, std::vector<PanelRectangle>(kind.channel_num())}};
  const PanelValues by_hand = MeasurePanelRadiance(set, homographies, nu_matrix, std::nullopt, kind, 1, "ground");
  for (int band = 0; band < kind.band_count(); ++band) {
    EXPECT_NEAR(proposed[0][0][band], by_hand[0][0][band], 0.005 * by_hand[0][0][band]) << kind.BandNames()[band];
  }
}

// The default assignment, others with another reference band, and every camera on near infrared.
INSTANTIATE_TEST_SUITE_P(BandAssignments, RealPanelTest,
                         ::testing::Values(std::array{5, 4, 5, 1, 2}, std::array{3, 4, 5, 1, 2},
                                           std::array{4, 4, 4, 4, 4}, std::array{5, 3, 5, 2, 1},
                                           std::array{1, 2, 3, 4, 5}, std::array{2, 4, 3, 1, 3}),
                         [](const auto& info) {
                           std::string name = "bands";
                           for (const int band : info.param) name += std::to_string(band);
                           return name;
                         });

}  // namespace
}  // namespace rzcal
