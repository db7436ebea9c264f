#pragma once

// The known reflectances of the reference gray panels, `f_all`, as the operator edits them and as they
// persist between program starts in "gray_reflectance.log". Free of any widget: the window shows what
// these functions give and hands them what the operator types.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/product_kind.hpp"

namespace rzcal {

// One entry of the table: a reflectance (a fraction of one), or the integer 0 of an entry never set,
// which is written "0" where a set zero is written "0.0".
struct ReflectanceEntry {
  double value = 0;
  bool never_set = true;
};
using ReflectanceRow = std::vector<ReflectanceEntry>;  // by band of the 8-band table

// Row 0 is panel 1 (column "gray1"), row 1 panel 2 ("gray2"); a file may hold more rows, kept as they are.
struct ReflectanceTable {
  std::vector<ReflectanceRow> f_all;
};

inline constexpr const char* kReflectanceFileName = "gray_reflectance.log";

// Two rows of eight integer zeros: the table before anything was entered.
ReflectanceTable DefaultReflectanceTable();

// The text of an entry: "0" for one never set, else the shortest decimal that reads back to the same
// double, with at least one digit after the point or an exponent (0.5, 1.0, 1e-05, 1e+16).
std::string ReflectanceText(const ReflectanceEntry& entry);

// Where the table is kept: beside the executable when the program keeps its files there (a writable
// folder that is not an installed program's, see KeepsFilesBesideExecutable), else the user's
// configuration folder ($XDG_CONFIG_HOME/rzcal, else ~/.config/rzcal): an installed program saves each
// user's table apart, root's included, and never into /usr/bin.
std::filesystem::path ReflectanceFilePath(const std::filesystem::path& executable_folder);
// The same choice for a folder known to keep the program's files or not (`writable`) and the given
// environment values (null when unset).
std::filesystem::path ReflectanceFilePath(const std::filesystem::path& executable_folder, bool writable,
                                          const char* xdg_config_home, const char* home);

// Where the table is read from at start: the file it is saved to (`saved`), or, before an installed
// program's first save, a table shipped beside the executable.
std::filesystem::path ReflectanceFileToLoad(const std::filesystem::path& saved,
                                            const std::filesystem::path& executable_folder);

struct LoadedReflectanceTable {
  ReflectanceTable table;
  std::string warning;  // empty when the file was read as it is, or there was none
  bool read = false;    // the table is the file's: it holds values the operator set
};

// Reads the table from `path` (lines stripped of surrounding white space, fields split at ","); a missing
// file gives the default table. A file that is not as this program writes it (a blank line, a field that
// is not a number, fewer than two lines or eight fields in a line) gives the default table and a warning
// naming the file and the line.
LoadedReflectanceTable LoadReflectanceTable(const std::filesystem::path& path);

// Writes every row, its entries' texts separated by "," and ended by a line break; the file is replaced
// only when complete (the folder is made when missing). Throws OutputError when it cannot be written.
void SaveReflectanceTable(const ReflectanceTable& table, const std::filesystem::path& path);

// SaveReflectanceTable, but a file at `path` that LoadReflectanceTable would not read as it is (a typo
// the operator can still mend) is first renamed aside, to "<name>.malformed" or, when that is taken,
// "<name>.malformed-2" and on. Returns where it went; nullopt when nothing was set aside.
std::optional<std::filesystem::path> SaveReflectanceTableKeepingMalformed(const ReflectanceTable& table,
                                                                          const std::filesystem::path& path);

// The texts of the table's eight rows: band label, panel 1, panel 2.
struct ReflectanceCells {
  std::string band;
  std::string gray1;
  std::string gray2;
};
// The table's band labels, "450nm" to "840nm": a row holds every band of the 8-band product.
inline std::string ReflectanceBandLabel(int band) { return ProductKind::EightBand().BandNames().at(band); }

// At start-up: blank panel cells while the first entry of panel 1 is 0, else the entries' texts.
std::vector<ReflectanceCells> InitialReflectanceCells(const ReflectanceTable& table);

// What the table shows after a panel marking with `gray_number` levels (ground, airborne).
struct ReflectanceHeadings {
  std::string gray1;
  std::string gray2;
  std::optional<std::vector<ReflectanceCells>> cells;  // none: the cells stay as they are
};
// nullopt when the marking leaves the table as it was (no set with one or two levels; or one set with
// two levels and the other with none).
std::optional<ReflectanceHeadings> HeadingsAfterMarking(const std::array<int, 2>& gray_number,
                                                        const ReflectanceTable& table);

// An edited cell: `column` 1 (gray1) or 2 (gray2), `band` 0 to 7. Text that reads as a number is stored in
// row column - 1; any other text is shown in the cell but not stored. Returns whether it was stored.
bool CommitReflectanceEdit(ReflectanceTable& table, int column, int band, std::string_view text);

}  // namespace rzcal
