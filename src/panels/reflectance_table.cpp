/*
 * Turns panel reflectances between three forms: the table in memory, comma-separated text on disk
 * and the strings shown in cells. A start goes from choosing a path through loading to the initial
 * cells; afterwards edits change the table in place and a save writes it out whole.
 * ReflectanceText serves both the file and the cells, so the two show a value alike. Nothing here
 * keeps state between calls: the caller holds the table and passes it in. Loading reports bad
 * content as a warning beside a default table, while saving throws.
 */
#include "panels/reflectance_table.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/partial_file.hpp"
#include "core/program_folders.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

constexpr int kBands = ProductKind::EightBand().band_count();

// The result is a view into the caller's text, so it must not outlive that string. Text of blanks
// alone gives an empty view.
std::string_view Strip(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Levels of 2 and 1 give a mixed pair: column 1 takes the single-level heading, column 2 still the
// one for panel 2.
std::string_view Heading(int gray_number_largest, int gray_number_smallest, int column) {
  if (column == 1) return gray_number_largest == 2 && gray_number_smallest == 2 ? "灰板1反射率" : "单阶灰板反射率";
  return gray_number_largest == 1 ? "——" : "灰板2反射率";
}

}  // namespace

ReflectanceTable DefaultReflectanceTable() {
  return ReflectanceTable{{ReflectanceRow(kBands), ReflectanceRow(kBands)}};
}

std::string ReflectanceText(const ReflectanceEntry& entry) {
  if (entry.never_set) return "0";
  // The shortest digits that read back, laid out as fixed notation for exponents -4 to 15 and as
  // "d.ddde-05" otherwise, so that 1e-05 and 1.0 read as typed.
  char buffer[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double:
  // 0.25 becomes "2.5e-01", from which the code below takes the digits "25" and the exponent -1.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, entry.value, std::chars_format::scientific);
  if (error != std::errc()) throw std::invalid_argument("cannot write a reflectance");
  std::string_view scientific(buffer, end - buffer);
  std::string sign;
  if (scientific.front() == '-') sign = "-", scientific.remove_prefix(1);
  const std::size_t e = scientific.find('e');
  std::string digits(scientific.substr(0, e));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // from_chars accepts a minus sign but not a plus, so a "+" after the "e" is stepped over first.
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.data() + scientific.size(),
                  exponent);
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    const std::string magnitude = std::to_string(std::abs(exponent));
    return sign + mantissa + (exponent < 0 ? "e-" : "e+") + (magnitude.size() < 2 ? "0" : "") + magnitude;
  }
  // 0.05 has digits "5" and exponent -2, so one zero goes between the point and the digits.
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  // Whole numbers end here: 10 has digits "1" and exponent 1, is padded to "10" and gets ".0". A
  // set zero comes out as "0.0".
  if (digits.size() <= static_cast<std::size_t>(exponent) + 1) {
    return sign + digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  }
  // The point falls inside the digits: 12.5 has "125" and exponent 1, which splits into "12" and
  // "5".
  return sign + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
}

fs::path ReflectanceFilePath(const fs::path& executable_folder) {
  return ReflectanceFilePath(executable_folder, KeepsFilesBesideExecutable(executable_folder),
                             std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

fs::path ReflectanceFilePath(const fs::path& executable_folder, bool writable, const char* xdg_config_home,
                             const char* home) {
  if (writable) return executable_folder / kReflectanceFileName;
  fs::path config;
  // An empty value is not absolute either, so it falls through to the home folder just as an unset
  // one does.
  if (xdg_config_home != nullptr && fs::path(xdg_config_home).is_absolute()) {
    config = xdg_config_home;  // a relative value is to be ignored
  } else if (home != nullptr && *home != '\0') {
    config = fs::path(home) / ".config";
  } else {
    return executable_folder / kReflectanceFileName;  // nowhere better; saving will say why it fails
  }
  return config / "rzcal" / kReflectanceFileName;
}

// When neither file exists the answer is `saved`, which then loads as the default table without a
// warning. A failed existence check counts as absent, since the error code is not looked at.
fs::path ReflectanceFileToLoad(const fs::path& saved, const fs::path& executable_folder) {
  std::error_code error;
  if (fs::exists(saved, error)) return saved;
  const fs::path shipped = executable_folder / kReflectanceFileName;
  return fs::exists(shipped, error) ? shipped : saved;
}

LoadedReflectanceTable LoadReflectanceTable(const fs::path& path) {
  LoadedReflectanceTable loaded;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    loaded.table = DefaultReflectanceTable();
    return loaded;
  }
  // Rows already read are dropped as well, so a refused file never leaves a half-filled table.
  // `read` stays false.
  const auto refuse = [&](int line, const std::string& problem) {
    loaded.table = DefaultReflectanceTable();
    loaded.warning = path.string() + (line > 0 ? ", line " + std::to_string(line) : std::string()) + ": " + problem +
                     "; the panel reflectances start from zeros, and the file is left as it is";
    return loaded;
  };
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    const std::string_view text = Strip(line);
    if (text.empty()) return refuse(number, "blank line");
    ReflectanceRow row;
    for (std::size_t begin = 0;;) {
      const std::size_t comma = text.find(',', begin);
      const std::string_view field = text.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
      const std::optional<double> value = ParseDecimal(field);
      if (!value) return refuse(number, QuotedText(field) + " is not a number");
      // Every value from a file counts as set, so an entry written as "0" is written as "0.0" at
      // the next save.
      row.push_back({*value, false});
      if (comma == std::string_view::npos) break;
      begin = comma + 1;
    }
    // Only a short row is refused; fields beyond the eighth are kept and written back.
    if (row.size() < kBands) {
      return refuse(number, std::to_string(row.size()) + " values, one per band (8) expected");
    }
    loaded.table.f_all.push_back(std::move(row));
  }
  if (loaded.table.f_all.size() < 2) {
    return refuse(0, std::to_string(loaded.table.f_all.size()) + " line(s), one per panel (2) expected");
  }
  loaded.read = true;
  return loaded;
}

void SaveReflectanceTable(const ReflectanceTable& table, const fs::path& path) {
  std::string text;
  for (const ReflectanceRow& row : table.f_all) {
    for (std::size_t k = 0; k < row.size(); ++k) text += (k == 0 ? "" : ",") + ReflectanceText(row[k]);
    text += "\n";
  }
  std::error_code error;
  // A bare file name has an empty parent path, for which the current folder stands in.
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
  if (error) throw OutputError(path, error.message());
  WriteWholeFile(path, text);
}

std::optional<fs::path> SaveReflectanceTableKeepingMalformed(const ReflectanceTable& table, const fs::path& path) {
  std::optional<fs::path> aside;
  std::error_code error;
  // The loader itself is the test, so what counts as malformed here cannot drift from what a start
  // refuses. A missing file gives no warning and skips the renaming.
  if (fs::is_regular_file(path, error) && !LoadReflectanceTable(path).warning.empty()) {
    fs::path target = path;
    target += ".malformed";
    for (int n = 2; fs::exists(target, error); ++n) {
      target = path;
      target += ".malformed-" + std::to_string(n);
    }
    // The renaming comes before the save: if it fails, the exception leaves the operator's file in
    // place and unwritten.
    fs::rename(path, target, error);
    if (error)
      throw OutputError(path, "cannot set the malformed file aside as " + target.string() + ": " + error.message());
    aside = target;
  }
  SaveReflectanceTable(table, path);
  return aside;
}

std::vector<ReflectanceCells> InitialReflectanceCells(const ReflectanceTable& table) {
  // This one entry decides for the whole table, whether its zero was set or not: with a first
  // value of 0, nonzero values in other bands stay hidden too.
  const bool blank = table.f_all.at(0).at(0).value == 0;
  std::vector<ReflectanceCells> cells;
  for (int k = 0; k < kBands; ++k) {
    if (blank) {
      cells.push_back({ReflectanceBandLabel(k), "", ""});
    } else {
      cells.push_back(
          {ReflectanceBandLabel(k), ReflectanceText(table.f_all[0].at(k)), ReflectanceText(table.f_all.at(1).at(k))});
    }
  }
  return cells;
}

std::optional<ReflectanceHeadings> HeadingsAfterMarking(const std::array<int, 2>& gray_number,
                                                        const ReflectanceTable& table) {
  const int largest = std::max(gray_number[0], gray_number[1]);
  const int smallest = std::min(gray_number[0], gray_number[1]);
  // Level pairs such as (1, 0), (1, 1) and (2, 1) pass, in either order; (0, 0) and (2, 0) do not.
  if (largest != 1 && !(largest == 2 && smallest >= 1)) return std::nullopt;
  ReflectanceHeadings headings{std::string(Heading(largest, smallest, 1)), std::string(Heading(largest, smallest, 2)),
                               std::nullopt};
  if (table.f_all.at(0).at(0).value != 0) {
    std::vector<ReflectanceCells> cells;
    for (int k = 0; k < kBands; ++k) {
      cells.push_back({ReflectanceBandLabel(k), ReflectanceText(table.f_all[0].at(k)),
                       largest == 1 ? "——" : ReflectanceText(table.f_all.at(1).at(k))});
    }
    headings.cells = std::move(cells);
  }
  return headings;
}

// A cell outside the table is a caller's error and throws, whereas unreadable text returns false
// and leaves the stored value untouched.
bool CommitReflectanceEdit(ReflectanceTable& table, int column, int band, std::string_view text) {
  if (column < 1 || column > 2 || band < 0 || band >= kBands) throw std::out_of_range("no such reflectance cell");
  const std::optional<double> value = ParseDecimal(text);
  if (!value) return false;
  // Columns count from 1 and rows from 0: column 2, band 7 is f_all[1][7]. Clearing `never_set`
  // makes a typed 0 read "0.0".
  table.f_all.at(column - 1).at(band) = {*value, false};
  return true;
}

}  // namespace rzcal
