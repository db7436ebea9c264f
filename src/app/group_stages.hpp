#pragma once

// The steps that make one capture group's band stack: convert every camera's raw image to radiance,
// register each camera onto the 761 nm plane, and place the warped bands on the 761 nm grid. Each is
// pure over its inputs, so groups can be converted side by side; carried from group to group are each
// camera slot's matrix, which a failed registration falls back to, and in the fast mode the matrices the
// refinements start from.

#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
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
  // A camera is registered by features until a group registers it (normally the first group); every
  // later group refines that group's matrix by area (its seed) and falls back to features only when that
  // refinement's gate refuses it: the rig is rigid, so the matrix changes little from capture to capture,
  // and refining it costs a fraction of matching features. No group refines from the group just before
  // it, so groups register side by side.
  kFast,
};

// The slot matrices at the start of every call: the default table (the 761 nm slot is the identity).
std::array<cv::Matx33d, 5> DefaultSlotMatrices();

// What a group whose registration of a camera fails falls back to: the matrix the slot held after the
// group before it, in both modes; and, in the exact mode, what the area attempt refines. Carried through
// the groups in group order.
struct CarriedMatrices {
  std::array<cv::Matx33d, 5> matrices = DefaultSlotMatrices();

  // Takes in one group's results, the next group's starting point: every returned matrix (a fallback
  // returns the carried one).
  void Carry(const std::vector<CameraRegistration>& registrations);
};

// The fast mode's starting matrices by camera slot: the matrix of the first group of the call that
// registered the slot, none before.
using SlotSeeds = std::array<std::optional<cv::Matx33d>, 5>;

// Adds the slots that `registrations` registered and `seeds` does not hold yet.
void AddSeeds(SlotSeeds& seeds, const std::vector<CameraRegistration>& registrations);

// The seeds of groups computed side by side. Each group reports its registrations once, whatever the
// order the groups finish in; asking for a group's seeds waits for the groups before it, in order, only
// until each slot asked for has its seed (normally the first group decides all). So a group's seeds do
// not depend on the number of threads. Safe to share between threads.
class RegistrationSeeds {
 public:
  explicit RegistrationSeeds(int groups);
  // Once per group, a group that failed included (with no registrations); only the first report counts.
  void Report(int group, const std::vector<CameraRegistration>& registrations);
  // The seeds of `slots` from the groups before `group`. Blocks until those groups that decide them have
  // reported; every group before `group` must report eventually.
  SlotSeeds For(int group, const std::vector<int>& slots) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable reported_;
  std::vector<std::optional<std::vector<CameraRegistration>>> groups_;
};

// A camera's registration as far as its own group decides it: the part that needs no earlier group.
struct PendingRegistration {
  int slot = 0;
  FeatureAttempts attempts;
};

// The part of each camera's registration that no group before decides, so that groups can run it side by
// side: in the exact mode the feature attempts; in the fast mode all of it, from `seeds` (ignored in the
// exact mode). In the fast mode a group with a camera without a seed (normally the first) registers its
// cameras on up to `threads` threads at once: the groups after it wait for its seeds meanwhile.
std::vector<PendingRegistration> StartGroupRegistration(const ConvertedGroup& group, const GroupReference& reference,
                                                        RegistrationMode mode, const SlotSeeds& seeds = {},
                                                        int threads = 1);
// The rest, in group order: a camera that failed falls back to the carried matrix (in the exact mode after
// the area refinement of that matrix).
std::vector<CameraRegistration> CompleteGroupRegistration(const ConvertedGroup& group, const GroupReference& reference,
                                                          const std::vector<PendingRegistration>& pending,
                                                          const CarriedMatrices& carried, RegistrationMode mode);
// Where a run that starts partway through a flight (a shard) can pick up the matrices carried into it:
// the slots whose matrix after a group owes nothing to the groups before it but the fast mode's seeds,
// known from the group's own part of the registration: the cameras it registered without a refinement
// left to the carried matrix.
std::vector<int> SlotsSettledByGroup(const std::vector<PendingRegistration>& pending);
// Both parts at once.
std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group, const CarriedMatrices& carried,
                                                     RegistrationMode mode, const SlotSeeds& seeds = {});
// The exact mode, starting from (and falling back to) `slot_matrices`.
std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices);

// Puts the reference and every camera's bands, warped with its slot's matrix, into the band stack
// (product band order, CV_64F, 800 x 600), clipped to 0..1, on up to `threads` threads. Planes of cameras
// missing from the group keep their earlier values.
void PlaceBands(const ConvertedGroup& group, const std::array<cv::Matx33d, 5>& slot_matrices,
                std::vector<cv::Mat>& band_stack, int threads = 1);

// One line for a camera's registration: matches per quarter, inliers, RMS, the attempt that succeeded,
// and the area refinement's correlation and residual when it ran.
std::string RegistrationDetail(const std::string& product, int slot, const RegistrationResult& result);

// The product band of a camera nearest 761 nm, on which its residual misalignment is judged: the band
// with the most in common with the reference.
int BandNearest761nm(int slot, ProductKind kind);

// The misalignment left between each camera's band nearest 761 nm and the 761 nm band of a placed band
// stack (see PlaceBands), in pixels; -1 where it cannot be measured (no textured tile accepted). The
// cameras on up to `threads` threads.
std::vector<double> ResidualMisalignmentPx(const std::vector<CameraRegistration>& registrations,
                                           const std::vector<cv::Mat>& band_stack, int threads = 1);

}  // namespace rzcal
