#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rzcal::testing {

// The whole file as bytes; empty when it cannot be read.
std::string FileText(const std::filesystem::path& file);

// Every file and folder below `folder`, relative to it, sorted.
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& folder);

}  // namespace rzcal::testing
