#pragma once

// The steps that make one capture group's band stack: convert every camera's raw image to radiance,
// register each camera onto the 761 nm plane, and place the warped bands on the 761 nm grid. Each is
// pure over its inputs, so groups can be converted side by side; the only state carried from group to
// group is each camera slot's matrix, which a failed registration falls back to.

#include <array>
#include <filesystem>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/listing.hpp"
#include "capture/product_kind.hpp"
#include "radiometry/camera_radiance.hpp"
#include "registration/registration.hpp"

namespace rzcal {

// What every group of a call is converted with: read once, from the first capture group.
struct ProductConversions {
  ProductKind kind = ProductKind::EightBand();
  cv::Mat nu_matrix;     // 800 x 600 CV_32F
  cv::Mat uniform_gray;  // divides every 761 nm plane; empty without a gray-board image
  std::array<std::optional<CameraConversion>, 5> cameras;  // by camera slot; the slots the product uses
};

ProductConversions PrepareProductConversions(const CaptureGroup& first_group, const cv::Mat& nu_matrix,
                                             const std::optional<std::filesystem::path>& gray_board_761nm,
                                             ProductKind kind);

// Adds the uniform gray-board plane, made from the gray-board 761 nm image with the 761 nm conversion.
void AddUniformGrayPlane(ProductConversions& conversions, const std::filesystem::path& gray_board_761nm);

// One camera's planes on its own grid.
struct CameraPlanes {
  int slot = 0;
  cv::Mat registration_plane;                  // what is matched against the reference
  std::vector<std::pair<int, cv::Mat>> bands;  // product band index -> repaired radiance plane
};

struct ConvertedGroup {
  cv::Mat reference;                           // the repaired 761 nm plane, CV_32F or CV_64F, 800 x 600
  std::vector<CameraPlanes> cameras;           // the other cameras, in the group's image order
  std::vector<std::filesystem::path> skipped;  // images whose band key names no other camera
};

// Radiance of every camera of the group. Throws CaptureError naming the image that cannot be converted,
// including a group whose second image is not a 761 nm image (a missing camera shifts every later slot).
ConvertedGroup ConvertCaptureGroup(const CaptureGroup& group, const ProductConversions& conversions);

struct CameraRegistration {
  int slot = 0;
  RegistrationResult result;
};

// How the cameras of each capture group are registered.
enum class RegistrationMode {
  // Features in every group; the area refinement of the slot's matrix only when both feature attempts fail.
  kExact,
  // Once a camera has registered in a group, each later group refines its previous matrix by area and
  // falls back to features only when the refinement's gate refuses it: the rig is rigid, so the matrix
  // changes little from capture to capture, and refining it costs a fraction of matching features.
  kFast,
};

// The slot matrices at the start of every call: the default table (the 761 nm slot is the identity).
std::array<cv::Matx33d, 5> DefaultSlotMatrices();

// All that one capture group's registration takes from the groups before it. In both modes a camera
// falls back to, and the area attempt refines, the slot's matrix; in the fast mode a slot registered
// before is refined first. Every other step of a group is free of earlier groups, so groups may be
// converted and feature-registered side by side as long as this is carried through them in group order.
struct CarriedMatrices {
  std::array<cv::Matx33d, 5> matrices = DefaultSlotMatrices();
  std::array<bool, 5> registered{};  // an earlier group of the call registered the slot

  // Takes in one group's results, the next group's starting point: every returned matrix (a fallback
  // returns the carried one), and which slots registered.
  void Carry(const std::vector<CameraRegistration>& registrations);
};

// Registers each camera onto the reference, from what the earlier groups left in `carried`.
std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group, const CarriedMatrices& carried,
                                                     RegistrationMode mode);

// RegisterCaptureGroup in two parts. The first depends on the group's own planes (the exact mode's
// feature attempts; nothing in the fast mode), so groups can run it side by side; the second takes
// `carried` and must run in group order.
struct CameraFeatureAttempts {
  int slot = 0;
  FeatureAttempts attempts;
};
std::vector<CameraFeatureAttempts> FeatureAttemptsOfGroup(const ConvertedGroup& group, RegistrationMode mode);
std::vector<CameraRegistration> CompleteGroupRegistration(const ConvertedGroup& group,
                                                          const std::vector<CameraFeatureAttempts>& attempts,
                                                          const CarriedMatrices& carried, RegistrationMode mode);
// Where a run that starts partway through a flight (a shard) can pick up the slot matrices: the slots
// whose matrix after a group owes nothing to the groups before it, known from the group's own feature
// attempts. In the exact mode those are the cameras registered by features without a refused refinement;
// in the fast mode every refinement starts from the matrix before it, so no group settles a slot and only
// the whole chain from the first group gives the matrices.
bool SlotsCanSettle(RegistrationMode mode);
std::vector<int> SlotsSettledByGroup(const std::vector<CameraFeatureAttempts>& attempts);
// The exact mode, starting from (and falling back to) `slot_matrices`.
std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices);

// Puts the reference and every camera's bands, warped with its slot's matrix, into the band stack
// (product band order, CV_64F, 800 x 600), then clips it to 0..1. Planes of cameras missing from the
// group keep their earlier values.
void PlaceBands(const ConvertedGroup& group, const std::array<cv::Matx33d, 5>& slot_matrices,
                std::vector<cv::Mat>& band_stack);

// One line for a camera's registration: matches per quarter, inliers, RMS, the attempt that succeeded,
// and the area refinement's correlation and residual when it ran.
std::string RegistrationDetail(const std::string& product, int slot, const RegistrationResult& result);

// The product band of a camera nearest 761 nm, on which its residual misalignment is judged: the band
// with the most in common with the reference.
int BandNearest761nm(int slot, ProductKind kind);

// The misalignment left between each camera's band nearest 761 nm and the 761 nm band of a placed band
// stack (see PlaceBands), in pixels; -1 where it cannot be measured (no textured tile accepted).
std::vector<double> ResidualMisalignmentPx(const std::vector<CameraRegistration>& registrations,
                                           const std::vector<cv::Mat>& band_stack);

}  // namespace rzcal
