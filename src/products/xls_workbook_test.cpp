/*
 * Checks the XLS writer by having independent readers open what it wrote: xlrd, in a child Python
 * process, for exact contents and file structure, and LibreOffice for a plain conversion of the
 * first sheet. In a round trip the sheets go to WriteXlsWorkbook, kDumpScript turns the file into
 * JSON, and ExpectReadBack compares that with an expectation built from the same sheets.
 * Structural complaints travel in the same JSON as notes, which must be empty. A test whose reader
 * is not installed is skipped. The tests on refused input and failed writes look at the exception
 * and at the temporary folder, which must stay empty.
 */
#include "products/xls_workbook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "testing/child_process.hpp"
#include "testing/files.hpp"
#include "testing/temp_folder.hpp"
#include "testing/xlrd_reader.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::PythonWithXlrd;
using testing::RunProgram;

// Every stored cell as xlrd reads it, numbers as their IEEE bits so that the comparison is exact; as
// notes, xlrd's warnings on the file's structure and what xlrd lets pass: records over the size limit,
// EXTSST buckets that point elsewhere.
constexpr std::string_view kDumpScript = R"(import io, json, struct, sys
import xlrd, xlrd.compdoc
log = io.StringIO()
book = xlrd.open_workbook(sys.argv[1], formatting_info=True, ragged_rows=True, on_demand=True, logfile=log,
                           verbosity=1)
kinds = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_ERROR: "error"}
sheets = []
for sheet in book.sheets():
    cells = []
    for r in range(sheet.nrows):
        for c in range(sheet.row_len(r)):
            cell = sheet.cell(r, c)
            if cell.ctype == xlrd.XL_CELL_EMPTY:
                continue
            value = cell.value
            if cell.ctype == xlrd.XL_CELL_NUMBER:
                value = struct.unpack("<Q", struct.pack("<d", value))[0]
            cells.append([r, c, kinds.get(cell.ctype, str(cell.ctype)), value])
    sheets.append({"name": sheet.name, "rows": sheet.nrows, "columns": sheet.ncols, "cells": cells})
notes = [line for line in log.getvalue().splitlines() if "WARNING" in line or "NOTE" in line or "***" in line]

# Each EXTSST bucket must point at the header of its first string, inside the SST or CONTINUE record
# whose start the in-record offset gives.
stream = xlrd.compdoc.CompDoc(open(sys.argv[1], "rb").read()).get_named_stream("Workbook")
records, pos, extsst = {}, 0, b"\0\0"
while pos + 4 <= len(stream):
    rid, size = struct.unpack("<HH", stream[pos:pos + 4])
    records[pos] = (rid, size)
    if size > 8224:
        notes.append("record 0x%04X at %d has %d bytes, more than a record may hold" % (rid, pos, size))
    if rid == 0x00FF:
        extsst = stream[pos + 4:pos + 4 + size]
    pos += 4 + size
per_bucket = struct.unpack("<H", extsst[:2])[0]
strings = book._sharedstrings
buckets = [struct.unpack("<IHH", extsst[k:k + 8]) for k in range(2, len(extsst), 8)]
if per_bucket < 8 or len(buckets) != (len(strings) + per_bucket - 1) // per_bucket:
    notes.append("EXTSST: %d buckets of %d for %d strings" % (len(buckets), per_bucket, len(strings)))
for k, (at, in_record, _) in enumerate(buckets):
    rid, size = records.get(at - in_record, (None, 0))
    if rid not in (0x00FC, 0x003C) or in_record + 3 > 4 + size:
        notes.append("EXTSST bucket %d points outside the table" % k)
        continue
    count, flags = struct.unpack("<HB", stream[at:at + 3])
    wide = flags & 1
    available = min(count, (4 + size - in_record - 3) >> wide)
    expected = strings[k * per_bucket].encode("utf-16-le" if wide else "latin-1")
    if stream[at + 3:at + 3 + (available << wide)] != expected[:available << wide]:
        notes.append("EXTSST bucket %d points at another string" % k)
json.dump({"notes": notes, "sheets": sheets}, sys.stdout)
)";

class XlsRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so ReadBack may dereference
    // PythonWithXlrd() without a check of its own.
    if (!PythonWithXlrd()) GTEST_SKIP() << "no python3 with xlrd (Debian package python3-xlrd)";
  }

  // Runs the script with its output sent to dump.json and parses that. A failed run records a
  // failure and returns an empty object, which ExpectReadBack stops on at its first assertion, so
  // the exit status is not buried under follow-on errors.
  json ReadBack(const fs::path& workbook) {
    const fs::path script = folder_ / "dump_workbook.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(script) << kDumpScript;
    const fs::path dump = folder_ / "dump.json";
    const int status = RunProgram({*PythonWithXlrd(), script.string(), workbook.string()}, dump);
    if (status != 0) {
      ADD_FAILURE() << "the workbook could not be read (exit status " << status << ", see above)";
      return json::object();
    }
    return json::parse(testing::FileText(dump));
  }

  testing::TempFolder folder_;
};

// The cells xlrd must find, in its row-major order, as the dump script writes them.
json ExpectedCells(const XlsSheet& sheet) {
  json cells = json::array();
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      const XlsCell& cell = sheet.rows[r][c];
      // An empty cell and an empty string match no branch and add nothing: the writer does not
      // store them, so xlrd must not report them either.
      if (const auto* text = std::get_if<std::string>(&cell); text != nullptr && !text->empty()) {
        cells.push_back({r, c, "text", *text});
      } else if (const auto* number = std::get_if<double>(&cell); number != nullptr && std::isfinite(*number)) {
        // Comparing bits tells -0.0 from 0.0, which are equal as doubles, and keeps the values
        // clear of any rounding in JSON's decimal text.
        cells.push_back({r, c, "number", std::bit_cast<std::uint64_t>(*number)});
      } else if (number != nullptr) {
        cells.push_back({r, c, "error", 0x24});  // #NUM!
      }
    }
  }
  return cells;
}

void ExpectReadBack(const std::vector<XlsSheet>& sheets, const json& dump) {
  // An assertion here leaves only this function, but that is enough: the lookups below need the
  // keys that a successful dump has.
  ASSERT_TRUE(dump.contains("sheets"));
  EXPECT_EQ(dump["notes"], json::array()) << "xlrd's warnings on the file";
  ASSERT_EQ(dump["sheets"].size(), sheets.size());
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    SCOPED_TRACE("sheet " + sheets[s].name);
    const json& actual = dump["sheets"][s];
    EXPECT_EQ(actual["name"], sheets[s].name);
    const json expected = ExpectedCells(sheets[s]);
    // The extent is derived from the stored cells alone, so trailing empty cells do not count and
    // a sheet without cells must read as 0 by 0. For a sheet whose last stored row is 6 and whose
    // widest row ends at column 3, this gives 7 rows and 4 columns.
    std::size_t rows = 0, columns = 0;
    for (const json& cell : expected) {
      rows = std::max<std::size_t>(rows, cell[0].get<std::size_t>() + 1);
      columns = std::max<std::size_t>(columns, cell[1].get<std::size_t>() + 1);
    }
    EXPECT_EQ(actual["rows"], rows);
    EXPECT_EQ(actual["columns"], columns);
    EXPECT_EQ(actual["cells"].size(), expected.size());
    // The smaller count keeps the index inside both arrays when they differ in length, which the
    // check above has already reported.
    for (std::size_t i = 0; i < std::min(actual["cells"].size(), expected.size()); ++i) {
      if (actual["cells"][i] != expected[i]) {
        // Only the first difference; long texts are cut so that the message stays readable.
        ADD_FAILURE() << "cell " << i << ": read " << actual["cells"][i].dump().substr(0, 200) << ", written "
                      << expected[i].dump().substr(0, 200);
        break;
      }
    }
  }
}

TEST_F(XlsRoundTrip, EveryCellReadsBackExactly) {
  XlsSheet ground{"地物", {}};
  // The rows mix the cases that need separate handling: a gap inside a row, a row with no cells, a
  // leading empty string, the smallest and largest doubles, negative zero, the three non-finite
  // values, and text that fits Latin-1 next to text that needs UTF-16 and a surrogate pair.
  ground.rows = {
      {"name", "450nm", "555nm"},
      {"RZ300_0001", -2.5, 1e-300},
      {"RZ300_0002_(greyboard)", 0.1, {}, 42.0},
      {},
      {"", 5e-324, std::numeric_limits<double>::max(), -0.0},
      {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
      {"café", "𝄞 clef", "地物 450nm"},
  };
  XlsSheet panel{"灰板", {}};
  panel.Set(0, 0, 1.0);
  panel.Set(65535, 255, "角");  // the last cell a sheet holds
  // 31 characters is the longest name allowed. Here they take 93 bytes of UTF-8, so a limit
  // counted in bytes would wrongly refuse the name.
  std::string longest_name;
  for (int i = 0; i < 31; ++i) longest_name += "灰";
  const std::vector<XlsSheet> sheets = {ground, panel, {"xmp信息", {}}, {longest_name, {}}};

  const fs::path workbook = folder_ / "DIS太阳入射辐照度.xls";
  WriteXlsWorkbook(workbook, sheets);
  ExpectReadBack(sheets, ReadBack(workbook));
}

// Shared string tables that cross into CONTINUE records at the places where a writer can go wrong. The
// first string's header sits 8 bytes into the SST body, so the first record's end is known.
struct StringTableCase {
  std::string name;
  // A function instead of the texts themselves, so that the large tables are built when a test
  // runs and not when it is registered.
  std::vector<std::string> (*texts)();
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it, a parameter would be shown as raw bytes.
void PrintTo(const StringTableCase& c, std::ostream* out) { *out << c.name; }

// The whole text has 4105 + 2 + 5000 = 9107 units. The 5002 units from the pair onwards take 10004
// bytes, more than the 8224 of one record, so the string also runs on into a second CONTINUE
// record.
std::vector<std::string> PairAtTheFirstRecordEnd() {
  // The characters start at byte 11: 4106 UTF-16 units fill the record, which would cut this pair.
  return {std::string(4105, 'a') + "𝄞" + std::string(5000, 'b')};
}

// Latin-1 texts take a byte a character: 8 + 3 + 8212 bytes leave 1 byte, too few for the next header.
std::vector<std::string> HeaderAfterOneByteLeft() { return {std::string(8212, 'c'), "next"}; }
// With 8 + 3 + 8211 = 8222 bytes used, the 3-byte header misses by a single byte. The second text
// is also wide where the first is Latin-1, so the header that opens the new record must carry its
// own width flag.
std::vector<std::string> HeaderAfterTwoBytesLeft() { return {std::string(8211, 'c'), "灰板"}; }

// Builds 9007 texts, far more than a few records hold, so that record ends fall at many different
// offsets inside short strings as well as long ones.
std::vector<std::string> ThousandsOfStringsOfBothWidths() {
  std::vector<std::string> texts = PairAtTheFirstRecordEnd();
  std::string chinese, latin1, clefs;
  // Each of the three long texts outgrows a record on its own: 9200 units or 18400 bytes here,
  // 9000 bytes of Latin-1 next, then 9200 units made only of surrogate pairs.
  for (int i = 0; i < 2300; ++i) chinese += "地物灰板";
  for (int i = 0; i < 9000; ++i) latin1 += "é";
  for (int i = 0; i < 4600; ++i) clefs += "𝄞";
  for (int i = 1; i <= 3000; ++i) {
    texts.push_back("行" + std::to_string(i) + std::string(i % 13, 'x'));
    texts.push_back("row " + std::to_string(i));
    // The same text 3000 times over: the cells must all read back alike although the table is
    // meant to share strings.
    texts.push_back("重复");
    if (i == 500) texts.push_back(chinese);
    if (i == 1000) texts.push_back(latin1);
    // Pairs at either parity of wherever the records end.
    if (i >= 1500 && i < 1504) texts.push_back(std::string(i - 1500, 'x') + clefs);
  }
  return texts;
}

class SharedStringTable : public XlsRoundTrip, public ::testing::WithParamInterface<StringTableCase> {};

TEST_P(SharedStringTable, ReadsBackExactly) {
  XlsSheet texts{"文本", {}};
  const std::vector<std::string> cells = GetParam().texts();
  // Four texts to a row, filled left to right: text 5 lands in row 1, column 1.
  for (std::size_t i = 0; i < cells.size(); ++i) texts.Set(static_cast<int>(i / 4), static_cast<int>(i % 4), cells[i]);
  // Its offset lies past the whole table.
  const XlsSheet numbers{"数", {{3.5, "row 1"}}};
  // In the case with thousands of strings, "row 1" also occurs in the first sheet, so the second
  // sheet then refers to a text that is already in use.
  const std::vector<XlsSheet> sheets = {texts, numbers};

  const fs::path workbook = folder_ / "strings.xls";
  WriteXlsWorkbook(workbook, sheets);
  ExpectReadBack(sheets, ReadBack(workbook));
}

// The last argument names each instance after its case. GoogleTest requires these names to be
// unique and free of spaces and punctuation, so a new case must keep to that.
INSTANTIATE_TEST_SUITE_P(Boundaries, SharedStringTable,
                         ::testing::Values(StringTableCase{"PairAtTheFirstRecordEnd", PairAtTheFirstRecordEnd},
                                           StringTableCase{"HeaderAfterOneByteLeft", HeaderAfterOneByteLeft},
                                           StringTableCase{"HeaderAfterTwoBytesLeft", HeaderAfterTwoBytesLeft},
                                           StringTableCase{"ThousandsOfStringsOfBothWidths",
                                                           ThousandsOfStringsOfBothWidths}),
                         [](const ::testing::TestParamInfo<StringTableCase>& info) { return info.param.name; });

TEST(XlsWorkbook, AFailedWriteThrowsAndLeavesNoFile) {
  testing::TempFolder folder;
  const std::vector<XlsSheet> sheets = {{"地物", {{"name", 1.0}}}};
  try {
    WriteXlsWorkbook(folder / "missing" / "DIS太阳入射辐照度.xls", sheets);
    FAIL() << "the folder does not exist";
  } catch (const OutputError& error) {
    // The message must name the file, non-ASCII characters included, since that is how a user
    // learns which output failed.
    EXPECT_THAT(error.what(), HasSubstr("DIS太阳入射辐照度.xls"));
  }
  // Neither a partial workbook nor a newly created "missing" folder may remain.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(XlsWorkbook, RefusesWhatASheetCannotHold) {
  struct Case {
    std::string what;
    std::vector<XlsSheet> sheets;
  };
  XlsSheet too_many_rows{"a", {}};
  // Rows are numbered from 0, so 65537 rows end at index 65536, one past the last valid row. The
  // grid is filled directly because Set would throw before the writer saw it.
  too_many_rows.rows.resize(65537);
  too_many_rows.rows.back() = {1.0};
  XlsSheet too_many_columns{"a", {std::vector<XlsCell>(257)}};
  too_many_columns.rows[0].back() = 1.0;
  std::string long_name;
  for (int i = 0; i < 32; ++i) long_name += "灰";
  // Most cases sit one step past a limit, such as 32 characters against 31 or 32768 units against
  // 32767. The last three are malformed UTF-8: a three-byte sequence cut after two bytes, a slash
  // spelled in two bytes, and U+D800, half of a surrogate pair.
  const std::vector<Case> cases = {
      {"no sheet", {}},
      {"empty name", {{"", {}}}},
      {"name of 32 characters", {{long_name, {}}}},
      {"name with a slash", {{"a/b", {}}}},
      {"name starting with an apostrophe", {{"'a", {}}}},
      {"names differing only in case", {{"Sheet", {}}, {"sheet", {}}}},
      {"row 65536", {too_many_rows}},
      {"column 256", {too_many_columns}},
      {"text of 32768 characters", {{"a", {{std::string(32768, 'x')}}}}},
      {"truncated UTF-8", {{"a", {{std::string("\xE5\x9C")}}}}},
      {"overlong UTF-8", {{"a", {{std::string("\xC0\xAF")}}}}},
      {"encoded surrogate", {{"a", {{std::string("\xED\xA0\x80")}}}}},
  };
  testing::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(WriteXlsWorkbook(folder / "book.xls", c.sheets), std::invalid_argument);
  }
  // Checked once after the loop, as a file left by any of the cases would still be here.
  EXPECT_TRUE(fs::is_empty(folder.path()));

  XlsSheet sheet{"a", {}};
  for (const auto& [row, col] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {65536, 0}, {0, 256}}) {
    SCOPED_TRACE("row " + std::to_string(row) + ", column " + std::to_string(col));
    EXPECT_THROW(sheet.Set(row, col, 1.0), std::invalid_argument);
  }
  // Both indices have to be checked before the grid grows: with row 0 and column 256, growing the
  // rows first would leave a row behind.
  EXPECT_TRUE(sheet.rows.empty());
}

// Searches folder by folder in PATH order, trying the names in the order given within each, so an
// earlier folder wins over an earlier name. An unset PATH gives an empty stream and therefore no
// result.
std::optional<std::string> FindOnPath(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    for (const std::string& name : names) {
      const fs::path candidate = fs::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
  }
  return std::nullopt;
}

// LibreOffice reads only what a sheet's DIMENSIONS record announces; it converts the first sheet.
TEST(XlsWorkbook, LibreOfficeReadsTheFirstSheet) {
  const std::optional<std::string> office = FindOnPath({"soffice", "libreoffice"});
  if (!office) GTEST_SKIP() << "LibreOffice is not installed";
  testing::TempFolder folder;
  const std::vector<XlsSheet> sheets = {{"地物", {{"name", "750nm"}, {"RZ300_0001", 2.5}, {"灰板", -3.0}}},
                                        {"灰板", {{1.0}}}};
  WriteXlsWorkbook(folder / "book.xls", sheets);
  // A profile inside the temporary folder keeps the run apart from the user's own settings and
  // from an instance that is already open. The converted file takes the workbook's base name,
  // hence book.csv.
  const int status = RunProgram(
      {*office, "-env:UserInstallation=file://" + (folder / "profile").string(), "--headless", "--convert-to",
       "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", folder.path().string(), (folder / "book.xls").string()},
      folder / "office.log");
  ASSERT_EQ(status, 0) << testing::FileText(folder / "office.log");
  // Only the first sheet's three rows may appear; the 1.0 of the second must not. The number -3.0
  // comes out as -3 because the cell has no fixed decimals.
  EXPECT_EQ(testing::FileText(folder / "book.csv"), "name,750nm\nRZ300_0001,2.5\n灰板,-3\n");
}

}  // namespace
}  // namespace rzcal
