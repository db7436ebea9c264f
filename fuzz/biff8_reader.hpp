#pragma once

// An Excel 97-2003 workbook read back for the workbook fuzzer, independently of the writer: libgsf opens
// the OLE2 compound document and hands over the "Workbook" stream; its BIFF8 records are read here.
// It understands the cell records the writer makes (LABELSST, NUMBER, BOOLERR) and the whole shared
// string table, CONTINUE records included, and refuses what a strict reader would trip over.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rzcal::fuzz {

struct Biff8ErrorCell {
  std::uint8_t code = 0;  // 0x24: #NUM!
  friend bool operator==(const Biff8ErrorCell&, const Biff8ErrorCell&) = default;
};
using Biff8Cell = std::variant<std::u16string, double, Biff8ErrorCell>;

struct Biff8Sheet {
  std::u16string name;
  std::map<std::pair<int, int>, Biff8Cell> cells;  // by (row, column)
};

// The sheets in workbook order. Throws std::runtime_error saying what is malformed: a record longer than
// BIFF8 allows, a string table that ends early or runs on, a cell given twice or outside its sheet's
// DIMENSIONS, a shared string index out of range, a character split across two records.
std::vector<Biff8Sheet> ReadBiff8Workbook(const std::filesystem::path& path);

}  // namespace rzcal::fuzz
