/*
 * Rebuilds the radiance a test should find by rendering the scene at a group's recorded pose and
 * scaling each plane by the light recorded for that group.
 */
#include "sim/flight_truth.hpp"

#include "capture/nu_matrix.hpp"
#include "sim/scene.hpp"

namespace rzcal {

cv::Matx33d HomographyOf(const nlohmann::json& rows) {
  return cv::Matx33d(rows[0][0], rows[0][1], rows[0][2], rows[1][0], rows[1][1], rows[1][2], rows[2][0], rows[2][1],
                     rows[2][2]);
}

std::vector<cv::Mat> TrueRadianceOnGrid(const nlohmann::json& group, const FlightOptions& options,
                                        const std::vector<int>& bands) {
  SceneOptions scene_options = options.scene;
  // The flight's seed overrides any seed the scene options carry.
  scene_options.seed = options.seed;
  const CapturePose pose{group["heading_deg"], group["east_m"], group["north_m"], group["line"]};
  std::vector<cv::Mat> planes =
      Scene(scene_options).Render(cv::Size(kNuMatrixCols, kNuMatrixRows), GroundFromGrid(pose, options), bands);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const int band = bands[i];
    // The quotient is the group's share of clear-sky light. A recorded level equal to
    // irradiance_over_pi times pi gives 1 and leaves the plane as rendered. The JSON is indexed by
    // band number, the planes by position in the request.
    const double light = group["level_irradiance"][band].get<double>() /
                         (scene_options.irradiance_over_pi[band] * 3.14159265358979323846);
    planes[i] = light * planes[i];
  }
  return planes;
}

cv::Mat TrueRadianceOnGrid(const nlohmann::json& group, const FlightOptions& options, int band) {
  return TrueRadianceOnGrid(group, options, std::vector<int>{band}).front();
}

}  // namespace rzcal
