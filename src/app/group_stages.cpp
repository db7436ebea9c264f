#include "app/group_stages.hpp"

#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/repair.hpp"
#include "registration/default_homography.hpp"
#include "registration/misalignment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

void ClipInPlace(cv::Mat& plane) {
  for (int row = 0; row < plane.rows; ++row) {
    double* value = plane.ptr<double>(row);
    // NaN fails both comparisons and becomes 0.
    for (int col = 0; col < plane.cols; ++col) value[col] = value[col] > 0 ? (value[col] < 1 ? value[col] : 1) : 0;
  }
}

cv::Mat AsDouble(const cv::Mat& plane) {
  cv::Mat out;
  plane.convertTo(out, CV_64F);
  return out;
}

}  // namespace

std::string RegistrationDetail(const std::string& product, int slot, const RegistrationResult& result) {
  const RegistrationSummary& s = result.summary;
  std::string text = product + " " + std::string(kCameraSlots[slot].band_suffix) + ": " +
                     std::string(FallbackText(s.fallback)) + ", matches per quarter " +
                     std::to_string(s.matches_per_cell[0]) + "/" + std::to_string(s.matches_per_cell[1]) + "/" +
                     std::to_string(s.matches_per_cell[2]) + "/" + std::to_string(s.matches_per_cell[3]) +
                     ", inliers " + std::to_string(s.inliers);
  const auto rounded = [](double value) { return FormatDecimal(std::round(value * 1000) / 1000); };
  if (result.registered && s.attempt != RegistrationAttempt::kAreaRefinement) {
    text += ", RMS " + rounded(s.rms_reprojection_px) + " px";
    if (s.attempt == RegistrationAttempt::kRobustMaximum) text += ", on copies scaled by the robust maximum";
  }
  if (s.refined) {
    text += std::string(s.attempt == RegistrationAttempt::kAreaRefinement ? ", refined by area"
                                                                          : ", area refinement refused") +
            ": correlation " + rounded(s.correlation) + ", " + std::to_string(s.refinement_iterations) + " iterations";
    if (s.refined_residual_px >= 0) text += ", residual " + rounded(s.refined_residual_px) + " px";
  }
  return text;
}

ProductConversions PrepareProductConversions(const CaptureGroup& first_group, const cv::Mat& nu_matrix,
                                             const std::optional<fs::path>& gray_board_761nm, ProductKind kind) {
  const int channel_num = kind.channel_num();
  if (static_cast<int>(first_group.images.size()) < channel_num) {
    throw std::invalid_argument("the first capture group is incomplete");
  }
  ProductConversions conversions;
  conversions.kind = kind;
  conversions.nu_matrix = nu_matrix;
  for (int slot = 0; slot < channel_num; ++slot) {
    const fs::path& image = first_group.images[slot];
    conversions.cameras[slot] = PrepareCameraConversion(image, getInfo(image), slot, nu_matrix.size());
  }
  if (gray_board_761nm) AddUniformGrayPlane(conversions, *gray_board_761nm);
  return conversions;
}

void AddUniformGrayPlane(ProductConversions& conversions, const fs::path& gray_board_761nm) {
  const CameraConversion& reference = *conversions.cameras[kReferenceSlot];
  const cv::Mat radiance = ConvertCameraImage(gray_board_761nm, reference, conversions.nu_matrix).bands.front();
  conversions.uniform_gray = UniformGrayPlaneForProducts(radiance, std::get<NarrowbandConversion>(reference).record);
}

ConvertedGroup ConvertCaptureGroup(const CaptureGroup& group, const ProductConversions& conversions) {
  const ProductKind kind = conversions.kind;
  if (static_cast<int>(group.images.size()) != kind.channel_num()) {
    throw std::invalid_argument("capture group " + std::to_string(group.index) + " is incomplete");
  }
  const fs::path& image_761 = group.images[kReferenceSlot];
  if (BandKey(image_761.filename().string()) != kCameraSlots[kReferenceSlot].band_key) {
    throw CaptureError(image_761, "",
                       "the second image of a capture group must be the 761 nm image; is a camera's image missing?");
  }
  ConvertedGroup converted;
  converted.reference =
      ConvertCameraImage(image_761, *conversions.cameras[kReferenceSlot], conversions.nu_matrix).bands.front();
  if (!conversions.uniform_gray.empty()) cv::divide(converted.reference, conversions.uniform_gray, converted.reference);
  radiance_repair(converted.reference);

  for (std::size_t i = 0; i < group.images.size(); ++i) {
    if (static_cast<int>(i) == kReferenceSlot) continue;
    const fs::path& image = group.images[i];
    const std::optional<int> slot = SlotOfBandKey(BandKey(image.filename().string()));
    if (!slot || *slot == kReferenceSlot || !kind.UsesSlot(*slot)) {
      converted.skipped.push_back(image);
      continue;
    }
    const CameraSlot& camera = kCameraSlots[*slot];
    CameraPlanes planes;
    planes.slot = *slot;
    CameraRadiance radiance = ConvertCameraImage(image, *conversions.cameras[*slot], std::nullopt);
    if (camera.type == CameraType::kNarrowband) {
      cv::Mat& plane = radiance.bands.front();
      radiance_repair(plane);
      planes.registration_plane = plane;
      planes.bands.emplace_back(kind.BandOf(camera.product_bands[0]), plane);
    } else {
      for (int k = 0; k < camera.product_band_count; ++k) {
        radiance_repair(radiance.bands[k]);
        planes.bands.emplace_back(camera.product_bands[k], radiance.bands[k]);
      }
      // The green plane is in colour units and is matched as it is, unrepaired.
      planes.registration_plane = radiance.green;
    }
    converted.cameras.push_back(std::move(planes));
  }
  return converted;
}

std::array<cv::Matx33d, 5> DefaultSlotMatrices() {
  std::array<cv::Matx33d, 5> matrices;
  for (int slot = 0; slot < 5; ++slot) matrices[slot] = DefaultHomography(slot).value_or(cv::Matx33d::eye());
  return matrices;
}

void CarriedMatrices::Carry(const std::vector<CameraRegistration>& registrations) {
  for (const CameraRegistration& registration : registrations) {
    matrices[registration.slot] = registration.result.reference_from_camera;
    if (registration.result.registered) registered[registration.slot] = true;
  }
}

std::vector<CameraFeatureAttempts> FeatureAttemptsOfGroup(const ConvertedGroup& group, RegistrationMode mode) {
  std::vector<CameraFeatureAttempts> attempts;
  if (mode != RegistrationMode::kExact) return attempts;
  const ReferenceFeatures reference = DetectReferenceFeatures(group.reference);
  for (const CameraPlanes& camera : group.cameras) {
    attempts.push_back({camera.slot, RegisterByFeaturesAlone(reference, camera.registration_plane)});
  }
  return attempts;
}

bool SlotsCanSettle(RegistrationMode mode) { return mode == RegistrationMode::kExact; }

std::vector<int> SlotsSettledByGroup(const std::vector<CameraFeatureAttempts>& attempts) {
  std::vector<int> settled;
  for (const CameraFeatureAttempts& camera : attempts) {
    if (camera.attempts.result.registered && !camera.attempts.refused_refinement) settled.push_back(camera.slot);
  }
  return settled;
}

std::vector<CameraRegistration> CompleteGroupRegistration(const ConvertedGroup& group,
                                                          const std::vector<CameraFeatureAttempts>& attempts,
                                                          const CarriedMatrices& carried, RegistrationMode mode) {
  std::vector<CameraRegistration> registrations;
  if (mode == RegistrationMode::kExact) {
    for (std::size_t i = 0; i < group.cameras.size(); ++i) {
      const CameraPlanes& camera = group.cameras[i];
      const cv::Matx33d& start = carried.matrices[camera.slot];
      RegistrationResult result =
          CompleteFeatureRegistration(attempts.at(i).attempts, group.reference, camera.registration_plane, start);
      if (!result.registered)
        result = RegisterByArea(group.reference, camera.registration_plane, start, result.summary);
      registrations.push_back({camera.slot, result});
    }
    return registrations;
  }
  // Features detected once for the group's cameras, and only when some camera needs them.
  std::optional<ReferenceFeatures> reference;
  const auto features = [&]() -> const ReferenceFeatures& {
    if (!reference) reference = DetectReferenceFeatures(group.reference);
    return *reference;
  };
  for (const CameraPlanes& camera : group.cameras) {
    const cv::Matx33d& start = carried.matrices[camera.slot];
    if (carried.registered[camera.slot]) {
      const RegistrationResult area = RegisterByArea(group.reference, camera.registration_plane, start);
      if (area.registered) {
        registrations.push_back({camera.slot, area});
        continue;
      }
      // The same refinement would be refused again after the features fail: it is not repeated.
      RegistrationResult result = RegisterByFeatures(features(), camera.registration_plane, start);
      if (!result.registered) {
        const RegistrationSummary& refused = area.summary;
        result.summary.refined = true;
        result.summary.correlation = refused.correlation;
        result.summary.refinement_iterations = refused.refinement_iterations;
        result.summary.refined_residual_px = refused.refined_residual_px;
      }
      registrations.push_back({camera.slot, result});
      continue;
    }
    registrations.push_back({camera.slot, img_registration_high(features(), camera.registration_plane, start)});
  }
  return registrations;
}

std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group, const CarriedMatrices& carried,
                                                     RegistrationMode mode) {
  return CompleteGroupRegistration(group, FeatureAttemptsOfGroup(group, mode), carried, mode);
}

std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices) {
  CarriedMatrices carried;
  carried.matrices = slot_matrices;
  return RegisterCaptureGroup(group, carried, RegistrationMode::kExact);
}

int BandNearest761nm(int slot, ProductKind kind) {
  const CameraSlot& camera = kCameraSlots[slot];
  int nearest = camera.product_bands[0];
  for (int k = 1; k < camera.product_band_count; ++k) {
    const int band = camera.product_bands[k];
    if (std::abs(kBandWavelengths_nm[band] - 761) < std::abs(kBandWavelengths_nm[nearest] - 761)) nearest = band;
  }
  return kind.BandOf(nearest);
}

std::vector<double> ResidualMisalignmentPx(const std::vector<CameraRegistration>& registrations,
                                           const std::vector<cv::Mat>& band_stack) {
  const ProductKind kind = band_stack.size() == 8 ? ProductKind::EightBand() : ProductKind::ThreeBand();
  const cv::Mat& reference = band_stack[kind.BandOf(kCameraSlots[kReferenceSlot].product_bands[0])];
  std::vector<double> residuals;
  for (const CameraRegistration& registration : registrations) {
    const Misalignment left = MeasureMisalignment(band_stack[BandNearest761nm(registration.slot, kind)], reference);
    residuals.push_back(left.median_shift_px.value_or(-1));
  }
  return residuals;
}

void PlaceBands(const ConvertedGroup& group, const std::array<cv::Matx33d, 5>& slot_matrices,
                std::vector<cv::Mat>& band_stack) {
  const ProductKind kind = band_stack.size() == 8 ? ProductKind::EightBand() : ProductKind::ThreeBand();
  band_stack[kind.BandOf(kCameraSlots[kReferenceSlot].product_bands[0])] = AsDouble(group.reference);
  for (const CameraPlanes& camera : group.cameras) {
    for (const auto& [band, plane] : camera.bands) {
      band_stack[band] = AsDouble(WarpToReference(plane, slot_matrices[camera.slot]));
    }
  }
  for (cv::Mat& plane : band_stack) ClipInPlace(plane);
}

}  // namespace rzcal
