/*
 * Checks how a table of panel reflectances, one row per panel and eight bands per row, is turned
 * into text, stored, located, shown and edited. Most tests start from the default table, whose
 * entries count as never set, fill in a few values and compare exact text or paths. File tests
 * work inside a temporary folder, so they share no state and can run in any order. The distinction
 * that runs through them is between an entry never set, written "0", and a set zero, written
 * "0.0".
 */
#include "panels/reflectance_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "core/errors.hpp"
#include "testing/files.hpp"
#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds an entry that counts as set, even for 0; the second member is the never_set flag.
ReflectanceEntry Set(double value) { return {value, false}; }

// Pins where the notation switches: 0.0001 stays plain but 1e-05 takes an exponent, and 1e15 is
// written out in full but 1e16 is not. Whole numbers gain ".0", and 0.1 + 0.2 needs all 17
// significant digits to read back as the same double.
TEST(ReflectanceText, ShortestRoundTripWithAPointOrAnExponent) {
  const struct {
    ReflectanceEntry entry;
    const char* text;
  } cases[] = {{{}, "0"},
               {Set(0), "0.0"},
               {Set(0.5), "0.5"},
               {Set(1), "1.0"},
               {Set(1e-05), "1e-05"},
               {Set(0.0001), "0.0001"},
               {Set(1.5e-05), "1.5e-05"},
               {Set(0.1 + 0.2), "0.30000000000000004"},
               {Set(123.25), "123.25"},
               {Set(1e16), "1e+16"},
               {Set(-0.25), "-0.25"},
               {Set(1e15), "1000000000000000.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReflectanceText(c.entry), c.text) << c.entry.value;
  }
}

TEST(ReflectanceFile, RoundTripsWhatItWrites) {
  testing::TempFolder folder;
  ReflectanceTable table = DefaultReflectanceTable();
  table.f_all[0][0] = Set(0.5);
  table.f_all[0][1] = Set(1.0);
  table.f_all[1][7] = Set(1e-05);
  // Nothing here creates the "config" folder, so saving has to make it.
  const fs::path file = folder / "config" / kReflectanceFileName;
  SaveReflectanceTable(table, file);
  EXPECT_EQ(testing::FileText(file), "0.5,1.0,0,0,0,0,0,0\n0,0,0,0,0,0,0,1e-05\n");

  const LoadedReflectanceTable loaded = LoadReflectanceTable(file);
  EXPECT_EQ(loaded.warning, "");
  // Stops the test on a wrong row count, before the indexing below could run past the end.
  ASSERT_EQ(loaded.table.f_all.size(), 2u);
  EXPECT_EQ(loaded.table.f_all[0][0].value, 0.5);
  EXPECT_EQ(loaded.table.f_all[1][7].value, 1e-05);
  // Every field is read as a number, so an entry never set comes back as a set zero.
  EXPECT_EQ(ReflectanceText(loaded.table.f_all[1][0]), "0.0");
}

TEST(ReflectanceFile, AcceptsWindowsLineEndsAndKeepsExtraRows) {
  testing::TempFolder folder;
  // Binary mode keeps each "\r\n" exactly as given. The first field also starts with a space,
  // which the parser must skip, and the third row exceeds the two panels yet has to survive
  // loading.
  std::ofstream(folder / kReflectanceFileName, std::ios::binary)
      << " 0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\r\n0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1\r\n1,2,3,4,5,6,7,8\r\n";
  const LoadedReflectanceTable loaded = LoadReflectanceTable(folder / kReflectanceFileName);
  EXPECT_EQ(loaded.warning, "");
  ASSERT_EQ(loaded.table.f_all.size(), 3u);
  EXPECT_EQ(loaded.table.f_all[1][3].value, 0.1);
}

TEST(ReflectanceFile, AMissingFileIsTheDefaultAndAMalformedOneSaysWhere) {
  testing::TempFolder folder;
  const LoadedReflectanceTable missing = LoadReflectanceTable(folder / "none.log");
  EXPECT_EQ(missing.warning, "");
  // The checked at() calls also prove the default shape: a table smaller than 2 rows of 8 would
  // throw here.
  EXPECT_EQ(ReflectanceText(missing.table.f_all.at(1).at(7)), "0");

  const std::string eight = "0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\n";
  const struct {
    const char* label;
    std::string content;
    const char* warning;
  } cases[] = {{"BlankLine", eight + "\n" + eight, "line 2: blank line"},
               {"NotANumber", eight + "0.1,0.1,abc,0.1,0.1,0.1,0.1,0.1\n", "line 2: \"abc\" is not a number"},
               {"ControlCharacters", eight + "0.1,\x1b[2J,0.1,0.1,0.1,0.1,0.1,0.1\n", "\"\\x1b[2J\" is not a number"},
               {"TooFewFields", eight + "0.1,0.1\n", "line 2: 2 values, one per band (8) expected"},
               {"OneLine", eight, "1 line(s), one per panel (2) expected"},
               {"Empty", "", "0 line(s)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Truncation drops the previous case's content, and the temporary stream closes at the end of
    // this statement, so the load below sees the complete text.
    std::ofstream(folder / kReflectanceFileName, std::ios::binary | std::ios::trunc) << c.content;
    const LoadedReflectanceTable loaded = LoadReflectanceTable(folder / kReflectanceFileName);
    EXPECT_THAT(loaded.warning, HasSubstr(kReflectanceFileName));
    EXPECT_THAT(loaded.warning, HasSubstr(c.warning));
    ASSERT_EQ(loaded.table.f_all.size(), 2u);
    EXPECT_TRUE(loaded.table.f_all[0][0].never_set) << "the default table";
    EXPECT_FALSE(loaded.read) << "zeros standing in for the file are nothing to keep";
  }
  // A missing file gives no warning, so this flag is what tells it from a file that was read.
  EXPECT_FALSE(missing.read);
}

// A typo in the file must not cost the operator the values around it: saving sets the file aside first.
TEST(ReflectanceFile, SavingOverAMalformedFileSetsItAsideFirst) {
  testing::TempFolder folder;
  const fs::path file = folder / kReflectanceFileName;
  ReflectanceTable table = DefaultReflectanceTable();
  table.f_all[0][0] = Set(0.5);

  // Only the third field, "0.5x", is malformed, which is enough to have the whole file kept under
  // another name.
  std::ofstream(file) << "0.51,0.52,0.5x,0.54,0.55,0.56,0.57,0.58\n0.2,0.2,0.2,0.2,0.2,0.2,0.2,0.2\n";
  EXPECT_EQ(SaveReflectanceTableKeepingMalformed(table, file), folder / "gray_reflectance.log.malformed");
  // Spoils the newly saved file again. The first ".malformed" name is now taken, so the second
  // copy must get "-2" and leave the earlier one intact.
  std::ofstream(file) << "typo again\n";
  EXPECT_EQ(SaveReflectanceTableKeepingMalformed(table, file), folder / "gray_reflectance.log.malformed-2");
  EXPECT_THAT(testing::FileText(folder / "gray_reflectance.log.malformed"), HasSubstr("0.5x"));
  EXPECT_EQ(testing::FileText(folder / "gray_reflectance.log.malformed-2"), "typo again\n");
  EXPECT_THAT(testing::FileText(file), HasSubstr("0.5,0,0"));

  // A file read as it is, or none, is simply replaced.
  EXPECT_EQ(SaveReflectanceTableKeepingMalformed(table, file), std::nullopt);
  EXPECT_EQ(SaveReflectanceTableKeepingMalformed(table, folder / "new" / kReflectanceFileName), std::nullopt);
}

// A writable program folder wins over both variables. Otherwise an absolute xdg path is used, a
// relative, empty or unset one gives way to home plus ".config", and with neither the path falls
// back to the program folder.
TEST(ReflectanceFile, LivesBesideTheExecutableOrInTheUsersConfiguration) {
  const fs::path bin = "/opt/rzcal/bin";
  const struct {
    bool writable;
    const char* xdg;
    const char* home;
    fs::path expected;
  } cases[] = {{true, "/x", "/home/u", bin / kReflectanceFileName},
               {false, "/x", "/home/u", "/x/rzcal/gray_reflectance.log"},
               {false, "relative", "/home/u", "/home/u/.config/rzcal/gray_reflectance.log"},
               {false, "", "/home/u", "/home/u/.config/rzcal/gray_reflectance.log"},
               {false, nullptr, "/home/u", "/home/u/.config/rzcal/gray_reflectance.log"},
               {false, nullptr, nullptr, bin / kReflectanceFileName}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReflectanceFilePath(bin, c.writable, c.xdg, c.home), c.expected)
        << c.writable << " " << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  testing::TempFolder folder;
  // This overload takes only the folder and finds out the rest itself.
  EXPECT_EQ(ReflectanceFilePath(folder.path()), folder / kReflectanceFileName) << "a writable folder";
  // An installed program (PREFIX/bin beside PREFIX/share/rzcal) keeps the table in the user's configuration
  // folder even where it could write beside itself, as root can in /usr/bin.
  const fs::path installed_bin = folder / "usr" / "bin";
  fs::create_directories(installed_bin);
  fs::create_directories(folder / "usr" / "share" / "rzcal");
  const char* home = std::getenv("HOME");
  // Without a home folder the path could fall back to the program folder, as in the last case
  // above, and the inequality would fail for a reason unrelated to installation.
  if (home != nullptr && *home != '\0') {
    EXPECT_NE(ReflectanceFilePath(installed_bin).parent_path(), installed_bin) << "installed, writable";
    EXPECT_EQ(ReflectanceFilePath(installed_bin).filename(), kReflectanceFileName);
  }
}

// Creates the candidates one at a time: with no file the saved path is returned although it does
// not exist, then the shipped file is chosen, and once both exist the saved one wins.
TEST(ReflectanceFileToLoad, TheSavedTableFirstThenTheOneShippedBesideTheExecutable) {
  testing::TempFolder folder;
  const fs::path bin = folder / "bin", saved = folder / "config" / kReflectanceFileName;
  fs::create_directories(bin);
  EXPECT_EQ(ReflectanceFileToLoad(saved, bin), saved) << "neither: the default table, saved there later";
  std::ofstream(bin / kReflectanceFileName) << "0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5\n0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1\n";
  EXPECT_EQ(ReflectanceFileToLoad(saved, bin), bin / kReflectanceFileName);
  fs::create_directories(saved.parent_path());
  std::ofstream(saved) << "0.6,0.6,0.6,0.6,0.6,0.6,0.6,0.6\n0.2,0.2,0.2,0.2,0.2,0.2,0.2,0.2\n";
  EXPECT_EQ(ReflectanceFileToLoad(saved, bin), saved);
}

// The value 0.3 sits in the second panel's third band, so it belongs in cells[2].gray2, yet it
// stays hidden until the first panel's first entry is nonzero.
TEST(ReflectanceCells, BlankWhileTheFirstEntryIsZero) {
  ReflectanceTable table = DefaultReflectanceTable();
  table.f_all[1][2] = Set(0.3);
  EXPECT_EQ(InitialReflectanceCells(table)[2].gray2, "") << "a first entry of 0 blanks every cell";
  table.f_all[0][0] = Set(0.5);
  const std::vector<ReflectanceCells> cells = InitialReflectanceCells(table);
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_EQ(cells[0].band, "450nm");
  EXPECT_EQ(cells[0].gray1, "0.5");
  EXPECT_EQ(cells[2].gray2, "0.3");
  EXPECT_EQ(cells[7].gray1, "0");
}

// The second heading is a dash while neither count exceeds 1, and names panel 2 once either
// reaches 2 with the other at least 1. The first heading changes only when both are 2. Band 4 is
// filled in both rows while the first entry stays 0, so the cells must be absent throughout the
// loop.
TEST(ReflectanceHeadings, FollowTheMarkedLevels) {
  ReflectanceTable table = DefaultReflectanceTable();
  table.f_all[0][4] = Set(0.5);
  table.f_all[1][4] = Set(0.1);
  const struct {
    std::array<int, 2> gray_number;
    const char* gray1;
    const char* gray2;
  } cases[] = {{{1, 0}, "单阶灰板反射率", "——"},
               {{1, 1}, "单阶灰板反射率", "——"},
               {{2, 1}, "单阶灰板反射率", "灰板2反射率"},
               {{1, 2}, "单阶灰板反射率", "灰板2反射率"},
               {{2, 2}, "灰板1反射率", "灰板2反射率"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.gray_number));
    const std::optional<ReflectanceHeadings> headings = HeadingsAfterMarking(c.gray_number, table);
    ASSERT_TRUE(headings.has_value());
    EXPECT_EQ(headings->gray1, c.gray1);
    EXPECT_EQ(headings->gray2, c.gray2);
    EXPECT_FALSE(headings->cells.has_value()) << "a first entry of 0: only the headings change";
  }
  EXPECT_FALSE(HeadingsAfterMarking({0, 0}, table).has_value());
  EXPECT_FALSE(HeadingsAfterMarking({2, 0}, table).has_value()) << "two levels in one set, none in the other";

  // A nonzero first entry brings the cells into the result. With counts {1, 0} the second column
  // shows dashes even though the table holds 0.1 there; with {2, 2} that 0.1 appears.
  table.f_all[0][0] = Set(0.45);
  const std::optional<ReflectanceHeadings> one = HeadingsAfterMarking({1, 0}, table);
  ASSERT_TRUE(one && one->cells);
  EXPECT_EQ((*one->cells)[4].gray1, "0.5");
  EXPECT_EQ((*one->cells)[4].gray2, "——");
  const std::optional<ReflectanceHeadings> two = HeadingsAfterMarking({2, 2}, table);
  ASSERT_TRUE(two && two->cells);
  EXPECT_EQ((*two->cells)[4].gray2, "0.1");
}

// The arguments after the table are the column, then the band row. Column 1 edits the first panel
// and column 2 the second, so (2, 2) lands in f_all[1][2].
TEST(ReflectanceEdit, StoresNumbersOnlyInTheEditedPanelsRow) {
  ReflectanceTable table = DefaultReflectanceTable();
  EXPECT_TRUE(CommitReflectanceEdit(table, 2, 2, ".5")) << "gray2 of the 660nm row";
  EXPECT_EQ(table.f_all[1][2].value, 0.5);
  EXPECT_FALSE(table.f_all[1][2].never_set);
  EXPECT_TRUE(CommitReflectanceEdit(table, 1, 0, " 1e-3 "));
  EXPECT_EQ(table.f_all[0][0].value, 0.001);
  // "nan" and "inf" are refused although common number parsers accept them, and "0.5x" shows that
  // a valid prefix is not enough.
  for (const char* text : {"abc", "", "0.5x", "nan", "inf"}) {
    EXPECT_FALSE(CommitReflectanceEdit(table, 2, 2, text)) << text;
    EXPECT_EQ(table.f_all[1][2].value, 0.5) << "the previous value stays: " << text;
  }
  EXPECT_THROW(CommitReflectanceEdit(table, 0, 0, "0.5"), std::out_of_range) << "the band column is not editable";
}

TEST(ReflectanceFile, AFolderThatCannotBeMadeIsAnOutputError) {
  testing::TempFolder folder;
  // A regular file takes the place of the parent folder, so creating the folder fails whatever the
  // user's permissions, even for root.
  std::ofstream(folder / "file") << "x";
  EXPECT_THROW(SaveReflectanceTable(DefaultReflectanceTable(), folder / "file" / kReflectanceFileName), OutputError);
}

}  // namespace
}  // namespace rzcal
