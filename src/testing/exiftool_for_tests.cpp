#include "testing/exiftool_for_tests.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

namespace rzcal::testing {

std::optional<std::filesystem::path> FindExifTool() {
  namespace fs = std::filesystem;
  // PATH first: the test run puts its own `exiftool` there, which shares one start-up among all sessions.
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && fs::exists(fs::path(folder) / "exiftool")) return fs::path(folder) / "exiftool";
  }
  if (fs::exists("/usr/bin/exiftool")) return fs::path("/usr/bin/exiftool");
  return std::nullopt;
}

std::filesystem::path ExifToolConfig() { return RZCAL_EXIFTOOL_CONFIG; }

}  // namespace rzcal::testing
