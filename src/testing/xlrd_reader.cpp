#include "testing/xlrd_reader.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_folder.hpp"

extern char** environ;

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

int RunProgram(std::vector<std::string> argv, const fs::path& out_file) {
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> PythonWithModule(const std::string& module) {
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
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
