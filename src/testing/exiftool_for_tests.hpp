#pragma once

#include <filesystem>
#include <optional>

namespace rzcal::testing {

// The ExifTool the tests run: /usr/bin/exiftool, else the first on PATH; none when it is not installed.
std::optional<std::filesystem::path> FindExifTool();

// The project's exiftool_config, from the source tree.
std::filesystem::path ExifToolConfig();

}  // namespace rzcal::testing
