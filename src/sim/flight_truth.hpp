#pragma once

// Reading a synthetic flight's truth.json back: what tests compare results with.

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <vector>

#include "sim/flight.hpp"

namespace rzcal {

// A camera's true homography (camera -> 761 nm grid) as truth.json records it, row by row.
cv::Matx33d HomographyOf(const nlohmann::json& rows);

// The radiance of product band `band` (8-band order, 1 = full scale) that a group's truth places on the
// 761 nm grid, rendered afresh from the scene of the flight written with `options`.
cv::Mat TrueRadianceOnGrid(const nlohmann::json& group, const FlightOptions& options, int band);
// The same for several bands from one rendering, in the order given.
std::vector<cv::Mat> TrueRadianceOnGrid(const nlohmann::json& group, const FlightOptions& options,
                                        const std::vector<int>& bands);

}  // namespace rzcal
