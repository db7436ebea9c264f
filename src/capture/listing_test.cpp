/*
 * Checks the folder listers, the cutting of a listing into capture groups, the texts that describe
 * misfiled or incomplete captures, and folder creation. The lister tests run on real files: a
 * fixture fills a temporary folder before each of them, a table compares whole listings with it,
 * and two more tests pass a listing on to GroupCaptures. The grouping and description tests use
 * made-up paths with nothing on disk behind them, so their results have to come from names and
 * positions alone.
 */
#include "capture/listing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "capture/naming.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using testing::TempFolder;

// Keeps the order of the listing and drops the folder part, so the expected names hold wherever
// the temporary folder lies.
std::vector<std::string> Names(const PathList& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename().string());
  return names;
}

// The stream is a temporary, so the file is written and closed when the statement ends, before a
// lister looks at the folder. A failed open is not reported here; it shows up later as a name
// missing from a listing.
void Touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// A raw folder with captures 0002 and 0001, a uniform gray-board capture 0001, the NU matrix file, a
// product, a folder named like an image and an upper-case extension.
class ListerTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, the table rows included, so every test
  // starts from the same 15 raw images and four other entries.
  void SetUp() override {
    // 0002 is created before 0001 so that creation order differs from the name order the listers
    // must return.
    for (const char* capture : {"0002", "0001", "0001_(greyboard)"}) {
      for (const char* band : {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"}) {
        Touch(folder_ / (std::string("RZ300_") + capture + "_" + band + ".tif"));
      }
    }
    // This entry and the next three must stay out of the ".tif" raw-image listings: another
    // suffix, a fifth-last character 'i', an upper-case extension, and a folder. Captures 0003 to
    // 0005 have no proper raw image, so a wrongly accepted entry appears as an extra name.
    Touch(folder_ / "RZ300_NU.bin");
    Touch(folder_ / "RZ300_0003_Multi.tif");
    Touch(folder_ / "RZ300_0004_750nm.TIF");
    std::filesystem::create_directory(folder_ / "RZ300_0005_750nm.tif");
  }
  TempFolder folder_;
};

// One row of the table. `expected` is the complete listing in order, so a surplus, missing or
// misplaced name fails the row.
struct ListerCase {
  const char* label;
  // The listers share one signature, which lets a plain function pointer hold whichever one the
  // row tests.
  PathList (*lister)(const std::filesystem::path&, std::string_view);
  const char* suffix;
  std::vector<std::string> expected;
};

// Joins the filled folder of ListerTest with one table row; the row is read through GetParam()
// inside the test.
class ListerTableTest : public ListerTest, public ::testing::WithParamInterface<ListerCase> {};

TEST_P(ListerTableTest, ListsMatchingFilesInNameOrder) {
  const ListerCase& c = GetParam();
  EXPECT_EQ(Names(c.lister(folder_.path(), c.suffix)), c.expected);
}

// The closing lambda turns the label into the test's name, so labels must differ from each other
// and hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Listers, ListerTableTest,
    ::testing::Values(
        ListerCase{"NuMatrixFile", getFileName, ".bin", {"RZ300_NU.bin"}},
        ListerCase{"GrayBoard761", getFileName, "(greyboard)_761nm.tif", {"RZ300_0001_(greyboard)_761nm.tif"}},
        ListerCase{
            "Uniform",
            getFileName_uniform,
            ".tif",
            {"RZ300_0001_(greyboard)_750nm.tif", "RZ300_0001_(greyboard)_761nm.tif", "RZ300_0001_(greyboard)_778nm.tif",
             "RZ300_0001_(greyboard)_VNIR01.tif", "RZ300_0001_(greyboard)_VNIR02.tif"}},
        ListerCase{"Every761InGroupOrder",
                   getFileName_RZ300,
                   "761nm.tif",
                   {"RZ300_0001_(greyboard)_761nm.tif", "RZ300_0001_761nm.tif", "RZ300_0002_761nm.tif"}},
        ListerCase{"ProductsOnly", getFileName_RZ300_Multi, ".tif", {"RZ300_0003_Multi.tif"}},
        ListerCase{"NarrowbandOnly",
                   getFileName_no_VK100,
                   ".tif",
                   {"RZ300_0001_(greyboard)_750nm.tif", "RZ300_0001_(greyboard)_761nm.tif",
                    "RZ300_0001_(greyboard)_778nm.tif", "RZ300_0001_750nm.tif", "RZ300_0001_761nm.tif",
                    "RZ300_0001_778nm.tif", "RZ300_0002_750nm.tif", "RZ300_0002_761nm.tif", "RZ300_0002_778nm.tif"}},
        // Case counts: ".TIF" is no ".tif", and the folder named like an image is never listed.
        ListerCase{"UpperCaseAndFolderSkipped",
                   getFileName,
                   "750nm.tif",
                   {"RZ300_0001_(greyboard)_750nm.tif", "RZ300_0001_750nm.tif", "RZ300_0002_750nm.tif"}}),
    [](const auto& info) { return std::string(info.param.label); });

// '(' sorts before the digits and before 'V' in byte order, so "RZ300_0001_(greyboard)_..."
// precedes "RZ300_0001_750nm.tif" and the gray-board capture becomes group 0.
TEST_F(ListerTest, EightBandGroupsPutTheGrayBoardCaptureFirstAndSlotsInOrder) {
  // Three captures of five images make 15 entries and so three full groups. Had the product been
  // listed as well, it would have left a fourth, incomplete group.
  const std::vector<CaptureGroup> groups = GroupCaptures(getFileName_RZ300(folder_.path(), ".tif"), 5);
  ASSERT_EQ(groups.size(), 3u);
  const char* captures[] = {"RZ300_0001_(greyboard)_", "RZ300_0001_", "RZ300_0002_"};
  const char* bands[] = {"750nm", "761nm", "778nm", "VNIR01", "VNIR02"};
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(groups[g].index, g);
    // ASSERT rather than EXPECT, because the inner loop indexes five images and must not run on a
    // shorter group.
    ASSERT_EQ(groups[g].images.size(), 5u);
    for (int slot = 0; slot < 5; ++slot) {
      EXPECT_EQ(groups[g].images[slot].filename().string(), std::string(captures[g]) + bands[slot] + ".tif");
    }
  }
}

TEST_F(ListerTest, ThreeBandGroupsHoldTheNarrowbandImages) {
  // Without the VNIR images each capture leaves three entries, so nine entries again give three
  // groups.
  const std::vector<CaptureGroup> groups = GroupCaptures(getFileName_no_VK100(folder_.path(), ".tif"), 3);
  ASSERT_EQ(groups.size(), 3u);
  for (const CaptureGroup& group : groups) {
    ASSERT_EQ(group.images.size(), 3u);
    // The first three camera slots are the narrowband ones, so the same slot numbers serve groups
    // of three and groups of five.
    for (int slot = 0; slot < 3; ++slot) {
      EXPECT_EQ(BandKey(group.images[slot].filename().string()), kCameraSlots[slot].band_key);
    }
  }
}

// Seven entries cut by five give a full group "a" to "e" and a remainder "f", "g". An empty
// listing gives no group at all, not one empty group.
TEST(GroupCaptures, KeepsARemainderAsAnIncompleteLastGroup) {
  const PathList listing = {"a", "b", "c", "d", "e", "f", "g"};
  const std::vector<CaptureGroup> groups = GroupCaptures(listing, 5);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].images, (PathList{"f", "g"}));
  EXPECT_TRUE(GroupCaptures({}, 5).empty());
}

// Names of one capture group, as the listing would cut it.
CaptureGroup Group(std::vector<std::string> names) {
  // `index` stays 0 for every group built here, so the expected texts identify a capture by its
  // name, not by its position.
  CaptureGroup group;
  for (const std::string& name : names) group.images.push_back("/raw/" + name);
  return group;
}

// One group and its expected description; nullopt in `expected` means that the group is in order.
struct MisfiledCase {
  const char* label;
  std::vector<std::string> names;
  int channel_num;
  std::optional<std::string> expected;
};

// The texts are compared in full, so the order of the parts, the separators and the file names
// without "/raw/" are all fixed by these cases.
TEST(DescribeMisfiledGroup, NamesTheCaptureTheMissingCamerasAndTheStrayImages) {
  const std::vector<MisfiledCase> cases = {
      {"Complete",
       {"RZ300_0002_750nm.tif", "RZ300_0002_761nm.tif", "RZ300_0002_778nm.tif", "RZ300_0002_VNIR01.tif",
        "RZ300_0002_VNIR02.tif"},
       5,
       std::nullopt},
      {"GrayBoardComplete",
       {"RZ300_0001_(greyboard)_750nm.tif", "RZ300_0001_(greyboard)_761nm.tif", "RZ300_0001_(greyboard)_778nm.tif"},
       3,
       std::nullopt},
      // The images of one capture missing VNIR01: the next capture's first image slides in.
      {"ShiftedByAMissingImage",
       {"RZ300_0002_750nm.tif", "RZ300_0002_761nm.tif", "RZ300_0002_778nm.tif", "RZ300_0002_VNIR02.tif",
        "RZ300_0003_750nm.tif"},
       5,
       "RZ300_0002: no image of camera VNIR01; images of another capture: RZ300_0003_750nm.tif"},
      // Every key in its slot, but two captures mixed.
      {"RightCamerasOfTwoCaptures",
       {"RZ300_0002_750nm.tif", "RZ300_0002_761nm.tif", "RZ300_0002_778nm.tif", "RZ300_0003_VNIR01.tif",
        "RZ300_0003_VNIR02.tif"},
       5,
       "RZ300_0002: no image of camera VNIR01 VNIR02; images of another capture: RZ300_0003_VNIR01.tif, "
       "RZ300_0003_VNIR02.tif"},
      {"TrailingIncompleteGroup",
       {"RZ300_0009_750nm.tif", "RZ300_0009_761nm.tif"},
       3,
       "RZ300_0009: no image of camera 778nm"},
      {"UnknownBandKey",
       {"RZ300_0002_750nm.tif", "RZ300_0002_761nm.tif", "RZ300_0002_779nm.tif"},
       3,
       "RZ300_0002: no image of camera 778nm; images that name no camera: RZ300_0002_779nm.tif"},
  };
  for (const MisfiledCase& c : cases) {
    // Adds the label to a failure message, since all cases share one EXPECT line.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DescribeMisfiledGroup(Group(c.names), c.channel_num), c.expected);
  }
}

// Starts from three complete captures, which must give no line, then damages each one in a
// different place.
TEST(DescribeIncompleteCaptures, ListsEachCaptureThatLacksOrRepeatsACamera) {
  PathList raw;
  for (const char* capture : {"0001", "0002", "0003"}) {
    for (const CameraSlot& camera : kCameraSlots) {
      raw.push_back(std::string("RZ300_") + capture + "_" + std::string(camera.band_suffix) + ".tif");
    }
  }
  EXPECT_TRUE(DescribeIncompleteCaptures(raw).empty());
  // Entry 8 is slot 3 of the second capture (5 + 3). The higher position has to go first: after
  // erasing entry 0, position 8 would hold RZ300_0002_VNIR02.tif.
  raw.erase(raw.begin() + 8);  // RZ300_0002_VNIR01.tif
  raw.erase(raw.begin());      // RZ300_0001_750nm.tif
  // A different file name with the same capture stem and again the 778nm camera, so 0003 repeats a
  // camera without repeating a path.
  raw.push_back("RZ300_0003_x778nm.tif");
  EXPECT_EQ(DescribeIncompleteCaptures(raw),
            (std::vector<std::string>{"RZ300_0001: no image of camera 750nm", "RZ300_0002: no image of camera VNIR01",
                                      "RZ300_0003: more than one image of camera 778nm"}));
}

TEST(Listers, AMissingFolderThrows) {
  EXPECT_THROW(getFileName("/nonexistent/rzcal/folder", ".tif"), std::filesystem::filesystem_error);
}

// The temporary folder holds no "a" yet, so the first call has to make three levels; the second
// finds them all in place and must not throw.
TEST(CreateDirectory, MakesParentsAndAcceptsAnExistingFolder) {
  TempFolder root;
  const auto nested = root / "a/b/c";
  rzcal::create_directory(nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_NO_THROW(rzcal::create_directory(nested));
}

}  // namespace
}  // namespace rzcal
