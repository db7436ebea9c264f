/*
 * Reads back files and folder trees so that tests can compare them.
 */
#include "testing/files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace rzcal::testing {

namespace fs = std::filesystem;

std::string FileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> FilesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(fs::relative(entry, folder));
  // Directory iteration has no specified order; sorting gives equal trees equal lists.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace rzcal::testing
