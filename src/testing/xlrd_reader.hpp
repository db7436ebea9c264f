#pragma once

// Reading an Excel 97-2003 workbook back with an independent reader, Python's xlrd, for tests.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace rzcal::testing {

// {"sheet name": [[cell, ...], ...], ...} in sheet order: text cells as strings, number cells as numbers
// (exact: Python writes the shortest text that reads back to the same double), empty cells as null.
// nullopt when no python3 with xlrd is installed; throws std::runtime_error when xlrd cannot read the file.
std::optional<nlohmann::ordered_json> ReadWorkbookWithXlrd(const std::filesystem::path& workbook);

}  // namespace rzcal::testing
