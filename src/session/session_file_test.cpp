/*
 * Exercises the session format through LoadSessionFile and SaveSessionFile on files in temporary
 * folders. Sessions built in memory are saved and loaded again, and hand-written JSON covers
 * spellings the writer does not produce. Sessions and texts that break a rule must fail with a
 * message that names the place. The comparison helpers go entry by entry, so a failure points at
 * the slot or band that differs.
 */
#include "session/session_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The temporary stream is closed at the end of the statement, so the file is complete before a
// test loads it. Binary mode keeps the bytes as given, which the byte position in a parse error
// depends on.
void WriteText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The size and has_value checks are ASSERTs because the lines after them index or dereference. A
// failed ASSERT leaves only this helper; the calling test goes on.
void ExpectSamePanelSet(const PanelSet& actual, const PanelSet& expected) {
  EXPECT_EQ(actual.images, expected.images);
  EXPECT_EQ(actual.gray_area, expected.gray_area);
  ASSERT_EQ(actual.homographies.has_value(), expected.homographies.has_value());
  if (!expected.homographies) return;
  ASSERT_EQ(actual.homographies->size(), expected.homographies->size());
  for (std::size_t g = 0; g < expected.homographies->size(); ++g) {
    ASSERT_EQ((*actual.homographies)[g].size(), (*expected.homographies)[g].size());
    for (std::size_t s = 0; s < (*expected.homographies)[g].size(); ++s) {
      SCOPED_TRACE("group " + std::to_string(g) + ", slot " + std::to_string(s));
      const auto& a = (*actual.homographies)[g][s];
      const auto& e = (*expected.homographies)[g][s];
      ASSERT_EQ(a.has_value(), e.has_value());
      if (!e) continue;
      // `val` holds the 3x3 matrix as nine numbers, row by row. They are compared exactly and not
      // within a tolerance, since saving must not cost a single digit.
      for (int i = 0; i < 9; ++i) EXPECT_EQ(a->val[i], e->val[i]) << "entry " << i;
    }
  }
}

// Compares every field of SessionFile. A field added to the struct needs a line here, or the round
// trip would not notice its loss.
void ExpectSameSession(const SessionFile& actual, const SessionFile& expected) {
  EXPECT_EQ(actual.input_folder, expected.input_folder);
  EXPECT_EQ(actual.output_folder, expected.output_folder);
  EXPECT_EQ(actual.bands, expected.bands);
  EXPECT_EQ(actual.reflectance, expected.reflectance);
  EXPECT_EQ(actual.sif, expected.sif);
  {
    SCOPED_TRACE("ground");
    ExpectSamePanelSet(actual.ground, expected.ground);
  }
  {
    SCOPED_TRACE("airborne");
    ExpectSamePanelSet(actual.airborne, expected.airborne);
  }
  EXPECT_EQ(actual.gray_number, expected.gray_number);
  ASSERT_EQ(actual.f_all.has_value(), expected.f_all.has_value());
  if (!expected.f_all) return;
  ASSERT_EQ(actual.f_all->f_all.size(), expected.f_all->f_all.size());
  for (std::size_t r = 0; r < expected.f_all->f_all.size(); ++r) {
    ASSERT_EQ(actual.f_all->f_all[r].size(), expected.f_all->f_all[r].size());
    for (std::size_t b = 0; b < expected.f_all->f_all[r].size(); ++b) {
      SCOPED_TRACE("f_all[" + std::to_string(r) + "][" + std::to_string(b) + "]");
      EXPECT_EQ(actual.f_all->f_all[r][b].value, expected.f_all->f_all[r][b].value);
      // The value alone cannot tell the two zeros apart: a never-set entry and a typed zero both
      // hold 0.0.
      EXPECT_EQ(actual.f_all->f_all[r][b].never_set, expected.f_all->f_all[r][b].never_set);
    }
  }
}

// `first` runs on through slots, levels and groups, so no two rectangles are alike and a swapped
// index shows. Rectangles(1, 2, 5, 10) starts with {10, 11, 12, -10} and {14, 15, 16, -14}, and
// its second level starts at 30. The last number is negative to cover the sign.
PanelRectangleTable Rectangles(int groups, int levels, int slots, int first) {
  PanelRectangleTable table(groups, std::vector<std::vector<PanelRectangle>>(levels));
  for (auto& group : table) {
    for (auto& level : group) {
      for (int s = 0; s < slots; ++s, first += 4) level.push_back({first, first + 1, first + 2, -first});
    }
  }
  return table;
}

// Sets every field at once. The ground set has five slots and the airborne set three, which is
// allowed because slot counts have to agree only within one set.
TEST(SessionFile, RoundTripsAFullSessionAndKeepsRelativePathsRelative) {
  testing::TempFolder temp;
  const fs::path flight = temp / "flight";
  // Only the folder is created. The raw folder and the images named below do not exist, and
  // loading does not look for them.
  fs::create_directories(flight);

  SessionFile session;
  session.input_folder = flight / "raw";
  session.output_folder = temp / "products";  // beside the session folder, so written absolute
  session.bands = 8;
  session.reflectance = true;
  session.sif = false;
  for (int slot = 1; slot <= 5; ++slot) {
    session.ground.images.push_back(flight / "panels" / "ground" / ("IMG_9001_" + std::to_string(slot) + ".tif"));
  }
  session.ground.gray_area = Rectangles(1, 2, 5, 10);
  // Numbers that are easily damaged in text: small exponents, 1/3, and further down the double
  // just above 1, which a writer with too few digits would turn into 1.
  const cv::Matx33d awkward(0.640616597, 5.25067637e-05, -73.5937815, -6.84394079e-05, 1.0 / 3, -26.8566344,
                            5.55300592e-07, 6.47181237e-07, 1.0);
  // Slot 1 is the one that must be empty; a matrix there would make the save fail.
  session.ground.homographies = PanelHomographies{
      {awkward, std::nullopt, cv::Matx33d::eye(), awkward * 2, cv::Matx33d::all(std::nextafter(1.0, 2.0))}};
  // The second image lies outside the session folder and the two around it inside, so one list
  // mixes absolute and relative paths and must keep its order.
  session.airborne.images = {flight / "panels" / "IMG_9101_1.tif", temp / "elsewhere" / "IMG_9101_2.tif",
                             flight / "panels" / "IMG_9101_3.tif"};
  session.airborne.gray_area = Rectangles(2, 1, 3, 500);
  // Two groups of three slots, as in the rectangles above; the reader refuses the session if
  // either count differs.
  session.airborne.homographies = PanelHomographies{{awkward, std::nullopt, awkward}, {awkward, std::nullopt, awkward}};
  session.gray_number = {2, 1};
  session.f_all = DefaultReflectanceTable();
  session.f_all->f_all[0][1] = {1e-05, false};
  session.f_all->f_all[0][2] = {0.0, false};  // a typed zero, apart from the never-set integer 0
  // The double just above 0.3; with fewer digits it would read back as 0.3.
  session.f_all->f_all[1][7] = {0.30000000000000004, false};

  SaveSessionFile(session, flight / "session.json");
  const LoadedSessionFile loaded = LoadSessionFile(flight / "session.json");
  // An empty list shows that the reader knows every key the writer has just used.
  EXPECT_THAT(loaded.warnings, IsEmpty());
  ExpectSameSession(loaded.session, session);

  // A moved session folder still finds what is inside it; what lay outside stays where it was.
  fs::rename(flight, temp / "moved");
  const SessionFile moved = LoadSessionFile(temp / "moved" / "session.json").session;
  EXPECT_EQ(moved.input_folder, temp / "moved" / "raw");
  EXPECT_EQ(moved.output_folder, temp / "products");
  EXPECT_EQ(moved.airborne.images.at(0), temp / "moved" / "panels" / "IMG_9101_1.tif");
  EXPECT_EQ(moved.airborne.images.at(1), temp / "elsewhere" / "IMG_9101_2.tif");
}

// Pins down that unset fields leave no trace, including gray_number, which is no optional and is
// left out while it is {0, 0}.
TEST(SessionFile, AnEmptySessionWritesNoKeysAndReadsBackEmpty) {
  testing::TempFolder temp;
  SaveSessionFile(SessionFile{}, temp / "session.json");
  std::ifstream in(temp / "session.json", std::ios::binary);
  // Compares the exact bytes, so the newline that the writer adds after the JSON is part of the
  // expectation.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}\n");
  ExpectSameSession(LoadSessionFile(temp / "session.json").session, SessionFile{});
}

// The layout the simulator writes beside a synthetic flight, with a key of another tool and the spellings
// of other writers: "raw/" with a separator at the end, a path out of the folder, 0 for the 761 nm slot.
TEST(SessionFile, ReadsTheSimulatorsLayout) {
  testing::TempFolder temp;
  const fs::path file = temp / "flight" / "session.json";
  fs::create_directories(file.parent_path());
  WriteText(file, R"({
  "input_folder": "raw/",
  "output_folder": "../products",
  "bands": 3,
  "notes": "marked by hand",
  "airborne_panel_images": ["panels/airborne/IMG_9101_1.tif", "panels/airborne/IMG_9101_2.tif",
                            "panels/airborne/IMG_9101_3.tif"],
  "fly_gray_area": [[[[250, 400, 200, 350], [850, 400, 800, 350], [1450, 400, 1400, 350]],
                     [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]]],
  "airborne_homographies": [[[[1, 0, 2.5], [0, 1, -3], [0, 0, 1]], 0, [[1, 0, 0], [0, 1, 0], [0, 0, 1]]]],
  "gray_number": [0, 1],
  "f_all": [[0.52, 0.54, 0.55, 0.56, 0.56, 0.56, 0.56, 0.57], [0, 0, 0, 0, 0, 0, 0.0, 1]]
})");
  const LoadedSessionFile loaded = LoadSessionFile(file);
  // ElementsAre with one matcher also demands that there is exactly one warning, so the known keys
  // in this file must not raise any.
  EXPECT_THAT(loaded.warnings, ElementsAre(HasSubstr("session.json: unknown key \"notes\" ignored")));

  const SessionFile& session = loaded.session;
  // Path comparison tells "raw/" from "raw", so this fails if the separator at the end is kept.
  EXPECT_EQ(session.input_folder, temp / "flight" / "raw");
  // "../products" is taken against temp/flight, and the ".." is resolved in the stored path.
  EXPECT_EQ(session.output_folder, temp / "products");
  EXPECT_EQ(session.bands, 3);
  // The file has no ground key, which must leave that set empty and not raise an error.
  EXPECT_TRUE(session.ground.images.empty());
  EXPECT_FALSE(session.ground.homographies);
  EXPECT_EQ(session.airborne.images.at(2), temp / "flight" / "panels" / "airborne" / "IMG_9101_3.tif");
  ASSERT_EQ(session.airborne.gray_area.size(), 1u);
  ASSERT_EQ(session.airborne.gray_area[0].size(), 2u);
  EXPECT_EQ(session.airborne.gray_area[0][0][1], (PanelRectangle{850, 400, 800, 350}));
  // The second level is all zeros. It is kept as a level of empty rectangles and not dropped,
  // although gray_number counts one airborne level.
  EXPECT_TRUE(IsEmptyRectangle(session.airborne.gray_area[0][1][2]));
  ASSERT_TRUE(session.airborne.homographies);
  const auto& slots = session.airborne.homographies->at(0);
  ASSERT_EQ(slots.size(), 3u);
  // The plain 0 at this slot has to load as "no matrix", just as null does.
  EXPECT_FALSE(slots[1]);
  ASSERT_TRUE(slots[0]);
  // The 2.5 stands at the end of the first row in the file. If rows and columns were swapped, it
  // would turn up at (2, 0) and this entry would be 0.
  EXPECT_EQ((*slots[0])(0, 2), 2.5);
  EXPECT_EQ((*slots[0])(1, 2), -3);
  EXPECT_EQ(session.gray_number, (std::array<int, 2>{0, 1}));

  ASSERT_TRUE(session.f_all);
  const auto& f_all = session.f_all->f_all;
  EXPECT_EQ(f_all.at(0).at(7).value, 0.57);
  EXPECT_FALSE(f_all[0][7].never_set);
  EXPECT_TRUE(f_all.at(1).at(0).never_set);
  EXPECT_FALSE(f_all[1][6].never_set) << "0.0 is a zero the operator typed";
  // A whole number other than 0 is an ordinary value: the integer 1 reads as 1.0 and is not marked
  // as never set.
  EXPECT_EQ(f_all[1][7].value, 1);
  EXPECT_FALSE(f_all[1][7].never_set);
}

// Both failures happen before any JSON is parsed: the folder is recognised before the open, and
// the missing file fails at it.
TEST(SessionFile, AFileThatCannotBeReadIsNamed) {
  testing::TempFolder temp;
  const struct {
    const char* name;
    fs::path path;
    const char* cause;
  } cases[] = {{"missing", temp / "none.json", "cannot be read"}, {"folder", temp.path(), "is a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ADD_FAILURE is reached only if the load returns. It records the failure without ending the
    // test, so the other case still runs.
    try {
      LoadSessionFile(c.path);
      ADD_FAILURE() << "no error";
    } catch (const SessionFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.path.string()));
      EXPECT_THAT(error.what(), HasSubstr(c.cause));
    }
  }
}

// Each session is wrong in one place, and the expected text is the key and index where the reader
// stops.
TEST(SessionFile, SaveRefusesWhatLoadWouldRefuseAndWritesNothing) {
  testing::TempFolder temp;
  SessionFile bad_bands;
  bad_bands.bands = 5;
  SessionFile bad_levels;
  // One more than the highest count allowed, at the ground entry, hence index 0 in the message.
  bad_levels.gray_number = {3, 0};
  SessionFile bad_reflectance;
  bad_reflectance.f_all = DefaultReflectanceTable();
  // A case that only a session in memory can produce, since JSON text cannot spell NaN.
  bad_reflectance.f_all->f_all[1][4] = {std::numeric_limits<double>::quiet_NaN(), false};
  SessionFile extra_row;
  extra_row.f_all = DefaultReflectanceTable();
  // The extra row has the right eight entries, so only the number of rows is wrong and the message
  // carries no index.
  extra_row.f_all->f_all.push_back(ReflectanceRow(8));
  SessionFile reference_matrix;
  reference_matrix.ground.homographies =
      PanelHomographies{{cv::Matx33d::eye(), cv::Matx33d::eye(), cv::Matx33d::eye()}};
  const struct {
    const char* name;
    // A reference, so the sessions above have to outlive the table.
    const SessionFile& session;
    const char* where;
  } cases[] = {{"bands", bad_bands, "bands:"},
               {"levels", bad_levels, "gray_number[0]:"},
               {"not a number", bad_reflectance, "f_all[1][4]:"},
               {"third row", extra_row, "f_all:"},
               {"761 nm matrix", reference_matrix, "ground_homographies[0][1]:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner handler checks the message and throws the same error again, because EXPECT_THROW
    // sees only the type and only what leaves the statement.
    EXPECT_THROW(
        try { SaveSessionFile(c.session, temp / "session.json"); } catch (const SessionFileError& error) {
          EXPECT_THAT(error.what(), HasSubstr(c.where));
          throw;
        },
        SessionFileError);
    // The folder starts out empty and all cases share the path, so a file left by any of them
    // would show here.
    EXPECT_FALSE(fs::exists(temp / "session.json"));
  }
}

struct MalformedCase {
  // Also the last part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string text;
  std::string message;  // part of the error's text, after the file's name
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a case; without
// it, the parameter would show as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedSessionFile : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedSessionFile, NamesTheFileTheKeyAndTheIndex) {
  testing::TempFolder temp;
  const fs::path file = temp / "session.json";
  WriteText(file, GetParam().text);
  try {
    LoadSessionFile(file);
    // Ends the test at once; it is reached only when the malformed text loads.
    FAIL() << "no error";
  } catch (const SessionFileError& error) {
    // The file name is checked here for every case, so the table lists only the text that follows
    // it.
    EXPECT_THAT(error.what(), HasSubstr(file.string() + ": "));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

const std::string kRect = "[1, 2, 3, 4]";
// These strings are built from one another at start-up in the order they stand, so a piece has to
// be defined before the ones that use it.
const std::string kLevel3 = "[" + kRect + "," + kRect + "," + kRect + "]";
const std::string kLevel5 = "[" + kRect + "," + kRect + "," + kRect + "," + kRect + "," + kRect + "]";
const std::string kMatrix = "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]";
// A valid group for three cameras: null in the middle, a matrix on either side. The last cases use
// it where only the counts are to be wrong.
const std::string kGroup3 = "[" + kMatrix + ", null," + kMatrix + "]";

// The texts are spliced from valid pieces, so the fault stands out. In NotJson, byte 13 is the
// closing brace, counted from 1, where the parser wanted another key after the comma. In
// MixedSlotCounts each level is valid alone; the second group fails because the first fixed the
// count at 3. RectangleWithAWholeFloat shows that 2.0 is no integer to the reader. In the last two
// cases both tables are well formed and only their comparison fails. The lambda at the end makes
// the case name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedSessionFile,
    ::testing::Values(
        MalformedCase{"NotJson", R"({"bands": 8,})", "not valid JSON (at byte 13)"},
        MalformedCase{"Empty", "", "not valid JSON"},
        MalformedCase{"NumberBeyondADouble", R"({"bands": 1e400})", "not valid JSON: number overflow parsing '1e400'"},
        MalformedCase{"TopLevelArray", "[1, 2]", "expected a JSON object"},
        MalformedCase{"BandsFive", R"({"bands": 5})", "bands: expected the integer 3 or 8"},
        MalformedCase{"BandsAsText", R"({"bands": "8"})", "bands: expected the integer 3 or 8"},
        MalformedCase{"SifAsNumber", R"({"sif": 1})", "sif: expected true or false"},
        MalformedCase{"InputFolderEmpty", R"({"input_folder": ""})", "input_folder: expected a non-empty string"},
        MalformedCase{"OutputFolderNumber", R"({"output_folder": 1})", "output_folder: expected a non-empty string"},
        MalformedCase{"OutputFolderWithANul", R"({"output_folder": "out\u0000x"})",
                      "output_folder: expected a path without \\u0000"},
        MalformedCase{"ImageWithANul", R"({"ground_panel_images": ["a.tif", "b.tif\u0000"]})",
                      "ground_panel_images[1]: expected a path without \\u0000"},
        MalformedCase{"ImageListWithANumber", R"({"ground_panel_images": ["a.tif", 7]})",
                      "ground_panel_images[1]: expected a non-empty string"},
        MalformedCase{"ImageListNotAList", R"({"airborne_panel_images": "a.tif"})",
                      "airborne_panel_images: expected an array"},
        MalformedCase{"GrayNumberOneLong", R"({"gray_number": [1]})", "gray_number: expected 2 integers"},
        MalformedCase{"GrayNumberThree", R"({"gray_number": [1, 3]})", "gray_number[1]: expected 2 integers"},
        MalformedCase{"FAllThreeRows", R"({"f_all": [[0,0,0,0,0,0,0,0], [0,0,0,0,0,0,0,0], [0,0,0,0,0,0,0,0]]})",
                      "f_all: expected 2 rows"},
        MalformedCase{"FAllSevenFields", R"({"f_all": [[0,0,0,0,0,0,0,0], [0,0,0,0,0,0,0]]})",
                      "f_all[1]: expected 8 numbers"},
        MalformedCase{"FAllStringField", R"({"f_all": [[0,0,"0.5",0,0,0,0,0], [0,0,0,0,0,0,0,0]]})",
                      "f_all[0][2]: expected a finite number"},
        MalformedCase{"RectangleOfThree", R"({"fly_gray_area": [[[)" + kRect + "," + kRect + R"(, [1, 2, 3]]]]})",
                      "fly_gray_area[0][0][2]: expected 4 integers"},
        MalformedCase{
            "RectangleWithAFraction",
            R"({"ground_gray_area": [[)" + kLevel3 + R"(, [)" + kRect + "," + kRect + R"(, [1, 2.5, 3, 4]]]]})",
            "ground_gray_area[0][1][2]: expected 4 integers"},
        MalformedCase{"RectangleWithAWholeFloat",
                      R"({"ground_gray_area": [[[[2.0, 2, 3, 4],)" + kRect + "," + kRect + "]]]}",
                      "ground_gray_area[0][0][0]: expected 4 integers"},
        MalformedCase{"ThreeLevels", R"({"ground_gray_area": [[)" + kLevel3 + "," + kLevel3 + "," + kLevel3 + "]]}",
                      "ground_gray_area[0]: expected an array of 1 or 2 panel levels"},
        MalformedCase{"NoLevels", R"({"ground_gray_area": [[]]})",
                      "ground_gray_area[0]: expected an array of 1 or 2 panel levels"},
        MalformedCase{"FourSlots",
                      R"({"fly_gray_area": [[[)" + kRect + "," + kRect + "," + kRect + "," + kRect + "]]]}",
                      "fly_gray_area[0][0]: expected an array of 3 or 5 rectangles"},
        MalformedCase{"MixedSlotCounts", R"({"fly_gray_area": [[)" + kLevel3 + "], [" + kLevel5 + "]]}",
                      "fly_gray_area[1][0]: expected 3 rectangles, as in fly_gray_area[0][0]"},
        MalformedCase{"HomographyTwoByThree",
                      R"({"ground_homographies": [[[[1, 0, 0], [0, 1, 0]], null, )" + kMatrix + "]]}",
                      "ground_homographies[0][0]: expected a 3x3 matrix"},
        MalformedCase{"HomographyRowOfTwo",
                      R"({"ground_homographies": [[)" + kMatrix + R"(, null, [[1, 0, 0], [0, 1], [0, 0, 1]]]]})",
                      "ground_homographies[0][2][1]: expected 3 finite numbers"},
        MalformedCase{"HomographyNullAtSlotZero", R"({"airborne_homographies": [[null, null, )" + kMatrix + "]]}",
                      "airborne_homographies[0][0]: expected a 3x3 matrix"},
        MalformedCase{"HomographyAtTheReferenceSlot",
                      R"({"airborne_homographies": [[)" + kMatrix + "," + kMatrix + "," + kMatrix + "]]}",
                      "airborne_homographies[0][1]: expected null"},
        MalformedCase{"HomographyFourSlots",
                      R"({"airborne_homographies": [[)" + kMatrix + ", null," + kMatrix + "," + kMatrix + "]]}",
                      "airborne_homographies[0]: expected an array of 3 or 5 entries"},
        MalformedCase{
            "HomographyGroupsDifferFromRectangles",
            R"({"ground_gray_area": [[)" + kLevel3 + R"(]], "ground_homographies": [)" + kGroup3 + "," + kGroup3 + "]}",
            "ground_homographies: expected one entry per panel group of ground_gray_area (1), not 2"},
        MalformedCase{"HomographySlotsDifferFromRectangles",
                      R"({"fly_gray_area": [[)" + kLevel5 + R"(]], "airborne_homographies": [)" + kGroup3 + "]}",
                      "airborne_homographies[0]: expected 5 entries, as in fly_gray_area"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rzcal
