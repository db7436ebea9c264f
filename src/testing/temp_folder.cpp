/*
 * Creates a randomly named folder and deletes it with its owner.
 */
#include "testing/temp_folder.hpp"

#include <random>
#include <string>
#include <system_error>

namespace rzcal::testing {

TempFolder::TempFolder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("rzcal-test-" + std::to_string(random()));
    // False means the name is taken, so another is drawn; errors throw.
    if (std::filesystem::create_directory(path_)) return;
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace rzcal::testing
