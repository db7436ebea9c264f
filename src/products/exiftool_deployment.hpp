#pragma once

// Where the run finds ExifTool and its configuration (the file that defines the XMP-DLS group). Looked
// for in order: beside the rzcal executable, in the data folder, and (ExifTool only) on PATH. An item
// found in the data folder is copied beside the executable when the program keeps its files there
// (KeepsFilesBesideExecutable: never for an installed program, whose items are used where they stand),
// so a later run finds it there; an item already beside the executable is never replaced, even when it
// differs. A system ExifTool found on PATH is used where it stands: a copy would go stale with upgrades.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/program_folders.hpp"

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

// The program's own configuration for ExifTool is missing: its data folder is, not ExifTool.
class ExifToolConfigMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws std::runtime_error naming the places searched when an item is found nowhere (ExifToolConfigMissing
// for the configuration).
ExifToolDeployment DeployExifTool(const std::filesystem::path& executable_folder,
                                  const std::filesystem::path& data_folder, const std::string& path_variable);

// DeployExifTool with the running executable's folder, its installed data folder and $PATH.
ExifToolDeployment DeployExifTool();

// The ExifTool program a run would use, looked for in the same places, copying nothing; nullopt when it
// is nowhere.
std::optional<std::filesystem::path> FindExifToolProgram(const std::filesystem::path& executable_folder,
                                                         const std::filesystem::path& data_folder,
                                                         const std::string& path_variable);
// The same for the running executable and $PATH.
std::optional<std::filesystem::path> FindExifToolProgram();

}  // namespace rzcal
