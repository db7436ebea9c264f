#include "app/group_stages.hpp"

#include <cmath>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/repair.hpp"
#include "registration/default_homography.hpp"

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
  if (result.registered) {
    text += ", RMS " + FormatDecimal(std::round(s.rms_reprojection_px * 1000) / 1000) + " px";
    if (s.attempt == 2) text += ", on copies scaled by the robust maximum";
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

std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices) {
  const ReferenceFeatures reference = DetectReferenceFeatures(group.reference);
  std::vector<CameraRegistration> registrations;
  for (const CameraPlanes& camera : group.cameras) {
    registrations.push_back(
        {camera.slot, img_registration_high(reference, camera.registration_plane, slot_matrices[camera.slot])});
  }
  return registrations;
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
