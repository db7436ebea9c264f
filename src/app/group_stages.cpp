/*
 * Turns the raw images of one capture group into a stack of co-registered band planes. Camera
 * conversions are prepared once from the first group; ConvertCaptureGroup then yields a reference
 * plane plus the planes of the other cameras, registration finds a matrix from camera to reference
 * for them, and PlaceBands warps them into the stack, which ResidualMisalignmentPx can then
 * measure. Registration is split in two: StartGroupRegistration needs no carried matrices, while
 * CompleteGroupRegistration does and so depends on the groups before. In the fast mode, starting
 * matrices pass between groups through RegistrationSeeds, whose state is shared by threads under a
 * mutex.
 */
#include "app/group_stages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/ordered_parallel.hpp"
#include "radiometry/correction.hpp"
#include "radiometry/repair.hpp"
#include "registration/default_homography.hpp"
#include "registration/misalignment.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

// Limits values to 0..1 in place: 1.2 becomes 1 and -0.1 becomes 0. The plane must be
// single-channel CV_64F, since the rows are read as doubles without a check.
void ClipInPlace(cv::Mat& plane) {
  for (int row = 0; row < plane.rows; ++row) {
    double* value = plane.ptr<double>(row);
    // NaN fails both comparisons and becomes 0.
    for (int col = 0; col < plane.cols; ++col) value[col] = value[col] > 0 ? (value[col] < 1 ? value[col] : 1) : 0;
  }
}

}  // namespace

// Builds one line of text from the result's summary. Residuals below zero count as not measured
// and are left out, so the parts present vary from camera to camera.
std::string RegistrationDetail(const std::string& product, int slot, const RegistrationResult& result) {
  const RegistrationSummary& s = result.summary;
  std::string text = product + " " + std::string(kCameraSlots[slot].band_suffix) + ": " +
                     std::string(FallbackText(s.fallback)) + ", matches per quarter " +
                     std::to_string(s.matches_per_cell[0]) + "/" + std::to_string(s.matches_per_cell[1]) + "/" +
                     std::to_string(s.matches_per_cell[2]) + "/" + std::to_string(s.matches_per_cell[3]) +
                     ", inliers " + std::to_string(s.inliers);
  // Three decimals: 0.45678 becomes 456.78, rounds to 457 and prints as 0.457.
  const auto rounded = [](double value) { return FormatDecimal(std::round(value * 1000) / 1000); };
  const bool by_features = ByFeatures(s.attempt);
  if (result.registered && by_features) {
    text += ", RMS " + rounded(s.rms_reprojection_px) + " px";
    if (s.attempt == RegistrationAttempt::kRobustMaximum) text += ", on copies scaled by the robust maximum";
  }
  if (result.registered && s.attempt == RegistrationAttempt::kStretched) text += ", on copies stretched to percentiles";
  if (s.feature_fit_residual_px >= 0) text += ", feature fit " + rounded(s.feature_fit_residual_px) + " px off";
  // The checks run in order and the last match wins. The text starts as refused, the attempt that
  // succeeded replaces it, and a registration that ended on features overrides both, because the
  // refinement ran but its matrix was not the one taken.
  if (s.refined) {
    std::string verdict = ", area refinement refused";
    if (s.attempt == RegistrationAttempt::kAreaRefinement) verdict = ", refined by area";
    if (s.attempt == RegistrationAttempt::kRefinedFeatureFit) verdict = ", feature fit refined by area";
    if (s.attempt == RegistrationAttempt::kStretched) verdict = ", refined by area";
    if (s.attempt == RegistrationAttempt::kGlobalShift) verdict = ", whole-frame shift refined by area";
    if (result.registered && by_features) verdict = ", area refinement not kept";
    text += verdict + ": correlation " + rounded(s.correlation) + ", " + std::to_string(s.refinement_iterations) +
            " iterations";
    if (s.refined_residual_px >= 0) text += ", residual " + rounded(s.refined_residual_px) + " px";
  }
  return text;
}

// Image i of the first group is taken as the camera of slot i, so that group must be in slot
// order; its metadata then serves for the conversion of later groups too. More images than the
// kind needs are tolerated here, whereas ConvertCaptureGroup demands the exact number.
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
  // Has to follow the loop: the gray plane is converted with the reference camera's conversion and
  // the NU matrix stored above.
  if (gray_board_761nm) AddUniformGrayPlane(conversions, *gray_board_761nm);
  return conversions;
}

// Needs the reference slot's conversion to be filled in already and to be a narrowband one;
// std::get throws otherwise. The board image goes through the same NU correction as the 761 nm
// captures, so that the two can be divided pixel by pixel.
void AddUniformGrayPlane(ProductConversions& conversions, const fs::path& gray_board_761nm) {
  const CameraConversion& reference = *conversions.cameras[kReferenceSlot];
  const cv::Mat radiance = ConvertCameraImage(gray_board_761nm, reference, conversions.nu_matrix).bands.front();
  conversions.uniform_gray = UniformGrayPlaneForProducts(radiance, std::get<NarrowbandConversion>(reference).record);
}

// The reference image is found by its position, the others by the band key in their file names. An
// image whose key is unknown, repeats the reference or is not used by this product kind goes to
// `skipped` instead of failing the group, so `cameras` can hold fewer entries than the group has
// images, and its index is not a slot number.
ConvertedGroup ConvertCaptureGroup(const CaptureGroup& group, const ProductConversions& conversions) {
  const ProductKind kind = conversions.kind;
  if (static_cast<int>(group.images.size()) != kind.channel_num()) {
    throw std::invalid_argument("capture group " + std::to_string(group.index) + " is incomplete");
  }
  const fs::path& image_761 = group.images[kReferenceSlot];
  // The position alone proves nothing: with one image missing and another one extra, the count
  // would still fit while a different camera sat in the reference place, and the other cameras
  // would be registered to it.
  if (BandKey(image_761.filename().string()) != kCameraSlots[kReferenceSlot].band_key) {
    throw CaptureError(image_761, "",
                       "the second image of a capture group must be the 761 nm image; is a camera's image missing?");
  }
  ConvertedGroup converted;
  converted.reference =
      ConvertCameraImage(image_761, *conversions.cameras[kReferenceSlot], conversions.nu_matrix).bands.front();
  // Divided before the repair, so that the repair works on the values that go into the product.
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
      // Copying a cv::Mat copies only its header, so the registration plane and the band share the
      // same pixels. The repair comes first so that both refer to the repaired plane.
      planes.registration_plane = plane;
      planes.bands.emplace_back(kind.BandsOfSlot(*slot).front(), plane);
    } else {
      const std::vector<int> bands = kind.BandsOfSlot(*slot);
      // Band numbers and radiance planes are paired by index, so BandsOfSlot and
      // ConvertCameraImage must list a camera's bands in the same order.
      for (std::size_t k = 0; k < bands.size(); ++k) {
        radiance_repair(radiance.bands[k]);
        planes.bands.emplace_back(bands[k], radiance.bands[k]);
      }
      // The green plane is in colour units and is matched as it is, unrepaired.
      planes.registration_plane = radiance.green;
    }
    converted.cameras.push_back(std::move(planes));
  }
  return converted;
}

// Slots without a default homography get the identity, so all five entries are usable as a
// starting matrix.
std::array<cv::Matx33d, 5> DefaultSlotMatrices() {
  std::array<cv::Matx33d, 5> matrices;
  for (int slot = 0; slot < 5; ++slot) matrices[slot] = DefaultHomography(slot).value_or(cv::Matx33d::eye());
  return matrices;
}

// Takes over the matrix of failed registrations as well, whatever their result holds. Slots that
// are not in the list keep the matrix they had.
void CarriedMatrices::Carry(const std::vector<CameraRegistration>& registrations) {
  for (const CameraRegistration& registration : registrations) {
    matrices[registration.slot] = registration.result.reference_from_camera;
  }
}

// The first success wins: a slot registered in groups 2 and 4 keeps the matrix of group 2. Failed
// registrations never become seeds, unlike in Carry, so callers must add groups in ascending
// order.
void AddSeeds(SlotSeeds& seeds, const std::vector<CameraRegistration>& registrations) {
  for (const CameraRegistration& registration : registrations) {
    if (registration.result.registered && !seeds[registration.slot]) {
      seeds[registration.slot] = registration.result.reference_from_camera;
    }
  }
}

RegistrationSeeds::RegistrationSeeds(int groups) : groups_(static_cast<std::size_t>(std::max(groups, 0))) {}

// Must be called for a group even when it fails, with an empty list if need be, because For waits
// on earlier groups without a timeout. The lock is released before the notification so that woken
// threads can take it at once.
void RegistrationSeeds::Report(int group, const std::vector<CameraRegistration>& registrations) {
  {
    const std::lock_guard lock(mutex_);
    // A later report (a group that failed after it reported) changes nothing: groups after it may have
    // taken their seeds from the first already.
    std::optional<std::vector<CameraRegistration>>& reported = groups_.at(static_cast<std::size_t>(group));
    if (!reported) reported = registrations;
  }
  reported_.notify_all();
}

// Collects seeds from earlier groups in listing order, not in order of completion, so the outcome
// does not depend on thread timing. It stops as soon as the requested slots are filled: for group
// 5 and slots 0 and 2, if group 0 registered slot 0 and group 1 slot 2, groups 2 to 4 are not
// waited for. Group 0 returns without seeds, and an empty slot list returns at once.
SlotSeeds RegistrationSeeds::For(int group, const std::vector<int>& slots) const {
  SlotSeeds seeds;
  const auto decided = [&] {
    return std::all_of(slots.begin(), slots.end(), [&](int slot) { return seeds[slot].has_value(); });
  };
  std::unique_lock lock(mutex_);
  for (int earlier = 0; earlier < group && !decided(); ++earlier) {
    const auto& reported = groups_.at(static_cast<std::size_t>(earlier));
    // Waiting gives up the mutex, which Report needs to get in, and holds it again on return. The
    // reference stays valid meanwhile because `groups_` is not resized after construction and a
    // first report is never replaced.
    reported_.wait(lock, [&] { return reported.has_value(); });
    AddSeeds(seeds, *reported);
  }
  return seeds;
}

namespace {

// The fast mode for one camera with a seed: the seed refined by area from close by; when the gate refuses
// that, features, and the refused refinement's figures when they fail too.
RegistrationResult RegisterFromSeed(const GroupReference& reference, const cv::Mat& plane, const cv::Matx33d& seed) {
  const RegistrationResult area = RegisterByArea(reference, plane, seed, {}, CloseStartRefinement());
  if (area.registered) return area;
  // The seed is still passed on to the feature attempt, although refinement from it was refused.
  const RegistrationResult result = RegisterByFeatures(reference, plane, seed);
  if (result.registered) return result;
  // The same refinement would be refused again after the features fail: it is not repeated.
  return RegisterWhenAllFailed(reference, plane, seed, WithRefinementFigures(result, area.summary));
}

// The fast mode for one camera: from its seed, or, without one, as the exact mode from the default matrix,
// which is what the slot carries while no group has registered it.
RegistrationResult RegisterFast(const GroupReference& reference, const CameraPlanes& camera, const SlotSeeds& seeds) {
  if (const std::optional<cv::Matx33d>& seed = seeds[camera.slot]) {
    return RegisterFromSeed(reference, camera.registration_plane, *seed);
  }
  return img_registration_high(reference, camera.registration_plane, DefaultSlotMatrices()[camera.slot]);
}

}  // namespace

// Returns one entry per camera in the order of `group.cameras`, which CompleteGroupRegistration
// relies on. The exact mode makes only the feature attempt here and ignores seeds and threads; the
// fast mode runs its whole chain, fallbacks included.
std::vector<PendingRegistration> StartGroupRegistration(const ConvertedGroup& group, const GroupReference& reference,
                                                        RegistrationMode mode, const SlotSeeds& seeds, int threads) {
  std::vector<PendingRegistration> pending;
  if (mode == RegistrationMode::kExact) {
    for (const CameraPlanes& camera : group.cameras) {
      pending.push_back({camera.slot, RegisterByFeaturesAlone(reference, camera.registration_plane)});
    }
    return pending;
  }
  const bool seeds_missing = std::any_of(group.cameras.begin(), group.cameras.end(),
                                         [&](const CameraPlanes& camera) { return !seeds[camera.slot]; });
  const int cameras = static_cast<int>(group.cameras.size());
  // Threads are used only while some camera lacks a seed and takes the longer path: with 8 threads
  // and 4 cameras that gives 4, and with all cameras seeded 1.
  RunOrdered<RegistrationResult>(
      cameras, {.threads = seeds_missing ? std::min(threads, cameras) : 1, .window = cameras},
      [&](int i) { return RegisterFast(reference, group.cameras[i], seeds); },
      [&](int i, ItemOutcome<RegistrationResult>&& outcome) {
        if (outcome.error) std::rethrow_exception(outcome.error);
        pending.push_back({group.cameras[i].slot, {*outcome.value, std::nullopt}});
      });
  return pending;
}

// Lists the slots that can be counted on before the carried matrices are known. A camera
// registered with a refused refinement on record is left out, since its outcome is still open
// until CompleteGroupRegistration.
std::vector<int> SlotsSettledByGroup(const std::vector<PendingRegistration>& pending) {
  std::vector<int> settled;
  for (const PendingRegistration& camera : pending) {
    if (camera.attempts.result.registered && !camera.attempts.refused_refinement) settled.push_back(camera.slot);
  }
  return settled;
}

// `carried` must hold the matrices left by the groups before this one, so groups are completed in
// order even if they were started side by side. `pending` must come from the same group, as it is
// matched to the cameras by index; a shorter list throws.
std::vector<CameraRegistration> CompleteGroupRegistration(const ConvertedGroup& group, const GroupReference& reference,
                                                          const std::vector<PendingRegistration>& pending,
                                                          const CarriedMatrices& carried, RegistrationMode mode) {
  std::vector<CameraRegistration> registrations;
  for (std::size_t i = 0; i < group.cameras.size(); ++i) {
    const CameraPlanes& camera = group.cameras[i];
    const cv::Matx33d& start = carried.matrices[camera.slot];
    RegistrationResult result =
        CompleteFeatureRegistration(pending.at(i).attempts, reference, camera.registration_plane, start);
    // Only the exact mode goes on to area registration from the carried matrix, and then to the
    // last resort. The fast mode has already been through its own fallbacks in
    // StartGroupRegistration, so its failure stands.
    if (!result.registered && mode == RegistrationMode::kExact) {
      result = RegisterByArea(reference, camera.registration_plane, start, result.summary);
      if (!result.registered) result = RegisterWhenAllFailed(reference, camera.registration_plane, start, result);
    }
    registrations.push_back({camera.slot, result});
  }
  return registrations;
}

std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group, const CarriedMatrices& carried,
                                                     RegistrationMode mode, const SlotSeeds& seeds) {
  // Built once and used by both halves, so the reference plane is prepared a single time for all
  // cameras.
  const GroupReference reference(group.reference);
  return CompleteGroupRegistration(group, reference, StartGroupRegistration(group, reference, mode, seeds), carried,
                                   mode);
}

std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices) {
  CarriedMatrices carried;
  carried.matrices = slot_matrices;
  return RegisterCaptureGroup(group, carried, RegistrationMode::kExact);
}

// On a tie the earlier band stays, because the comparison is strict. Bands at 720 and 800 nm would
// lie 41 and 39 nm away, giving the second. The slot must have at least one band in this kind, as
// front() is read unchecked.
int BandNearest761nm(int slot, ProductKind kind) {
  const std::vector<int> bands = kind.BandsOfSlot(slot);
  int nearest = bands.front();
  for (const int band : bands) {
    if (std::abs(kind.Wavelength_nm(band) - 761) < std::abs(kind.Wavelength_nm(nearest) - 761)) nearest = band;
  }
  return nearest;
}

// Measures on the placed stack, so PlaceBands must have filled it. Returns one value per
// registration in the same order, with -1 where no shift could be measured. Cameras with several
// bands are judged by the one nearest the reference wavelength.
std::vector<double> ResidualMisalignmentPx(const std::vector<CameraRegistration>& registrations,
                                           const std::vector<cv::Mat>& band_stack, int threads) {
  const ProductKind kind = ProductKind::OfBandCount(static_cast<int>(band_stack.size())).value_or(ProductKind::ThreeBand());
  const MisalignmentReference reference =
      PrepareMisalignmentReference(band_stack[kind.BandsOfSlot(kReferenceSlot).front()]);
  std::vector<double> residuals;
  const int count = static_cast<int>(registrations.size());
  RunOrdered<double>(
      count, {.threads = std::min(threads, count), .window = std::max(count, 1)},
      [&](int i) {
        const int band = BandNearest761nm(registrations[i].slot, kind);
        return MeasureMisalignment(band_stack[band], reference).median_shift_px.value_or(-1);
      },
      [&](int, ItemOutcome<double>&& outcome) {
        if (outcome.error) std::rethrow_exception(outcome.error);
        residuals.push_back(*outcome.value);
      });
  return residuals;
}

// The stack must already have its final number of planes, since that number selects the product
// kind and the planes are indexed by band. Bands of skipped images are not touched and keep what
// they held before.
void PlaceBands(const ConvertedGroup& group, const std::array<cv::Matx33d, 5>& slot_matrices,
                std::vector<cv::Mat>& band_stack, int threads) {
  const ProductKind kind = ProductKind::OfBandCount(static_cast<int>(band_stack.size())).value_or(ProductKind::ThreeBand());
  // Holds pointers into the group and the matrices, which outlive the call to RunOrdered. The loop
  // below binds the planes by reference for the same reason: a copy would leave a dangling
  // address.
  struct Placing {
    int band;
    const cv::Mat* plane;
    const cv::Matx33d* matrix;  // none: the reference, on the grid already
  };
  std::vector<Placing> placings{{kind.BandsOfSlot(kReferenceSlot).front(), &group.reference, nullptr}};
  for (const CameraPlanes& camera : group.cameras) {
    for (const auto& [band, plane] : camera.bands) placings.push_back({band, &plane, &slot_matrices[camera.slot]});
  }
  // Each band into the stack's own plane, so that its memory serves group after group. Bands placed
  // earlier are in 0..1 already.
  const int count = static_cast<int>(placings.size());
  RunOrdered<bool>(
      count, {.threads = std::min(threads, count), .window = count},
      [&](int i) {
        const Placing& placing = placings[i];
        cv::Mat& target = band_stack[placing.band];
        if (placing.matrix) {
          WarpToReference(*placing.plane, *placing.matrix).convertTo(target, CV_64F);
        } else {
          placing.plane->convertTo(target, CV_64F);
        }
        // Has to follow the conversion to CV_64F, the only type ClipInPlace can read, and the
        // warp, so that the values actually stored are limited.
        ClipInPlace(target);
        return true;
      },
      [](int, ItemOutcome<bool>&& outcome) {
        // After an error, other bands may already have been overwritten, so the stack can mix
        // planes of two groups and must not be written out.
        if (outcome.error) std::rethrow_exception(outcome.error);
      });
}

}  // namespace rzcal
