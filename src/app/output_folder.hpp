#pragma once

// What an output folder holds: every capture's names restart at RZ300_0001, so products of two flights
// in one folder would replace each other without a word. The first run into a folder records its input
// folder and settings in a small manifest; a run of another input is refused unless the operator asks to
// replace, and the shards' merge checks that its parts are of the run the products are from.

#include <filesystem>
#include <optional>
#include <string>

namespace rzcal {

inline constexpr const char* kOutputManifestName = ".rzcal-output.json";

struct OutputManifest {
  std::filesystem::path input;  // the input folder, made absolute
  std::string settings;         // canonical JSON of the settings that decide the results
};

// Written before the run's first file; replaces the folder's manifest. Throws OutputError.
void WriteOutputManifest(const std::filesystem::path& output, const OutputManifest& manifest);

// The manifest of `output`; nullopt when there is none. Throws std::runtime_error naming the file when it
// cannot be read.
std::optional<OutputManifest> ReadOutputManifest(const std::filesystem::path& output);

// The input folder of the other flight whose products `output` holds (as the manifest names it), or
// nullopt when it holds none or those of `input`.
std::optional<std::string> OtherFlightIn(const std::filesystem::path& output, const std::filesystem::path& input);

// The folder as one input folder is compared with another.
std::filesystem::path SameFolderForm(const std::filesystem::path& folder);

}  // namespace rzcal
