#pragma once

// Where the run finds ExifTool and its configuration (the file that defines the XMP-DLS group). Looked
// for in order: beside the rzcal executable, in the installed data folder, and (ExifTool only) on PATH.
// An item found in the data folder is copied beside the executable when that folder is writable, so a
// later run finds it there; an item already beside the executable is never replaced, even when it
// differs. A system ExifTool found on PATH is used where it stands: a copy would go stale with upgrades.

#include <filesystem>
#include <string>
#include <vector>

namespace rzcal {

inline constexpr const char* kExifToolName = "exiftool";
inline constexpr const char* kExifToolConfigName = "exiftool_config";

struct ExifToolPaths {
  std::filesystem::path executable;
  std::filesystem::path config;
};

struct ExifToolDeployment {
  ExifToolPaths paths;
  std::vector<std::filesystem::path> copied;  // items copied beside the executable by this call
};

// Throws std::runtime_error naming the places searched when an item is found nowhere.
ExifToolDeployment DeployExifTool(const std::filesystem::path& executable_folder,
                                  const std::filesystem::path& data_folder, const std::string& path_variable);

// The folder of the running executable.
std::filesystem::path ExecutableFolder();

// The data folder of an installed rzcal (its share/rzcal).
std::filesystem::path InstalledDataFolder();

// DeployExifTool with the running executable's folder, the installed data folder and $PATH.
ExifToolDeployment DeployExifTool();

}  // namespace rzcal
