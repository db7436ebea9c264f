#include "testing/xlrd_reader.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_folder.hpp"

namespace rzcal::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = R"(import json, sys
import xlrd
book = xlrd.open_workbook(sys.argv[1])
out = {}
for sheet in book.sheets():
    rows = []
    for r in range(sheet.nrows):
        row = []
        for cell in sheet.row(r):
            row.append(None if cell.ctype == xlrd.XL_CELL_EMPTY else cell.value)
        rows.append(row)
    out[sheet.name] = rows
json.dump(out, sys.stdout, ensure_ascii=False)
)";

}  // namespace

std::optional<std::string> PythonWithModule(const std::string& module) {
  // Debian's interpreter first: the setup script installs the modules for it, and a python3 earlier on
  // PATH (a version manager's shim) costs a start of its own before it answers.
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    if (RunProgram({candidate, "-c", "import " + module}, "/dev/null") == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> ReadWorkbookWithXlrd(const fs::path& workbook) {
  const std::optional<std::string> python = PythonWithXlrd();
  if (!python) return std::nullopt;
  TempFolder scratch;
  std::ofstream(scratch / "dump.py") << kScript;
  if (RunProgram({*python, (scratch / "dump.py").string(), workbook.string()}, scratch / "out.json") != 0) {
    throw std::runtime_error("xlrd cannot read " + workbook.string());
  }
  return nlohmann::ordered_json::parse(std::ifstream(scratch / "out.json"));
}

}  // namespace rzcal::testing
