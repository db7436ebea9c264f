#pragma once

// A simulated flight that several tests share: the ctest fixture writes it once per test run, and each
// test works on a copy of its own.

#include <filesystem>

#include "sim/flight.hpp"

namespace rzcal::testing {

// Copies the flight the fixture wrote into `fixture` to `target`; when the test runs without the fixture
// (no flight there), writes the same flight into `target` from `options`.
inline void CopyFixtureFlight(const std::filesystem::path& fixture, const FlightOptions& options,
                              const std::filesystem::path& target) {
  if (std::filesystem::is_regular_file(fixture / "truth.json")) {
    std::filesystem::copy(fixture, target, std::filesystem::copy_options::recursive);
  } else {
    WriteSyntheticFlight(target, options);
  }
}

}  // namespace rzcal::testing
