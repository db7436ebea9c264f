#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace rzcal {

// One cell: text (UTF-8) or a number. An empty cell, the empty string included, is not stored. A NaN or
// an infinity is stored as the error cell #NUM!, the value Excel itself shows for a result it cannot hold.
using XlsCell = std::variant<std::monostate, std::string, double>;

// One worksheet: a grid of cells, rows[r][c], ragged rows allowed.
struct XlsSheet {
  std::string name;                        // UTF-8, 1 to 31 characters, none of : \ / ? * [ ], no ' first or last
  std::vector<std::vector<XlsCell>> rows;  // up to 65536 rows of up to 256 cells

  // Grows the grid as needed. Throws std::invalid_argument outside the 65536 by 256 cells a sheet holds.
  void Set(int row, int col, XlsCell value);
};

// Writes the sheets, in order, the first one active, as an Excel 97-2003 workbook (BIFF8 in an OLE2
// compound document) that appears at `path` only when complete, replacing a file there. Throws
// std::invalid_argument, before anything is written, for no sheets, a bad sheet name or one used twice
// (ignoring case), a cell outside the BIFF8 grid, text that is not UTF-8 or is longer than 32767 UTF-16
// units; throws OutputError naming the file when it cannot be written.
void WriteXlsWorkbook(const std::filesystem::path& path, const std::vector<XlsSheet>& sheets);

}  // namespace rzcal
