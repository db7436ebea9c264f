#pragma once

// The ExifTool deployment of a test run: the installed ExifTool with the project's configuration.

#include "products/exiftool_deployment.hpp"
#include "testing/exiftool_for_tests.hpp"

namespace rzcal::testing {

inline ExifToolDeployment TestDeployment() { return {{FindExifTool().value_or("exiftool"), ExifToolConfig()}, {}}; }

}  // namespace rzcal::testing
