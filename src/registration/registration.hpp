#pragma once

// Band registration: the homography that carries a camera's pixel positions (x = column, y = row) onto
// the 761 nm reference grid, estimated from SIFT features matched between the camera's plane and the
// reference plane.

#include <array>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "registration/area_refinement.hpp"
#include "registration/misalignment.hpp"

namespace rzcal {

// Why a registration kept the caller's matrix.
enum class RegistrationFallback {
  kNone,             // registered
  kNoDescriptors,    // one of the planes yielded no SIFT descriptor
  kTooFewPairs,      // fewer match pairs than the variant's minimum (one per reference keypoint)
  kSingleNeighbour,  // the plane to register yielded a single descriptor, so no ratio test is possible
  kTooFewSelected,   // fewer than the fit needs: 4 for a homography (5 in the panel variant)
  kNoHomography,     // a RANSAC fit returned no matrix
  kTooFewInliers,    // the first fit left too few inliers to trust a second one
};

// One line of text for the run's error log.
std::string_view FallbackText(RegistrationFallback reason);

// Feature registration works on 8-bit copies of both planes. The first attempt scales each plane by its
// maximum; when it falls back, a second one scales by the robust maximum, since a single hot pixel taken as
// the maximum leaves too few grey levels for SIFT. When both fall back, a third attempt refines the caller's
// matrix by area (area_refinement.hpp), for bands whose features do not match at all; it is accepted only
// through its gate. When all fall back, the summary is the first attempt's, with the refinement's figures.
// A feature fit that the misalignment measure finds 0.3 px or more off is refined the same way from its own
// matrix, and the closer of the two by the measure is kept.
// Which attempt registered a camera; the numbers are those registration.csv shows.
enum class RegistrationAttempt {
  kNone = 0,               // none did: the matrix is the one the caller gave
  kMaximum = 1,            // features on copies scaled by the plane's maximum
  kRobustMaximum = 2,      // features on copies scaled by a robust maximum
  kAreaRefinement = 3,     // the caller's matrix refined by area
  kRefinedFeatureFit = 4,  // a feature fit (1 or 2) refined by area from its own matrix, closer by the measure
  // Only when 1 to 3 all refused the camera, each through the gate:
  kStretched = 5,    // features on copies stretched between each plane's own percentiles
  kGlobalShift = 6,  // the caller's matrix moved by a whole-frame shift of the gradients, then refined by area
};

struct RegistrationSummary {
  std::array<int, 4> matches_per_cell{};  // kept per cell: upper left, upper right, lower left, lower right
  int first_fit_inliers = 0;
  int inliers = 0;                 // inliers of the second fit, the one that gives the matrix
  double rms_reprojection_px = 0;  // of those inliers under the returned matrix, reference pixels
  RegistrationFallback fallback = RegistrationFallback::kNone;
  RegistrationAttempt attempt = RegistrationAttempt::kNone;  // the one that registered
  bool refined = false;                                      // an area refinement ran, registered or not
  double correlation = 0;  // its final correlation coefficient (0..1 when it converged)
  int refinement_iterations = 0;
  double refined_residual_px = -1;  // misalignment its gate measured; -1 when unmeasured
  // Misalignment measured on the feature fit when it was far enough off to be refined as well; -1 otherwise.
  double feature_fit_residual_px = -1;

  bool operator==(const RegistrationSummary&) const = default;
};

struct RegistrationResult {
  cv::Matx33d reference_from_camera;  // exactly the caller's matrix when `registered` is false
  bool registered = false;
  RegistrationSummary summary;
};

// Whether `attempt` is one of the two feature attempts, whose fit has a reprojection error.
bool ByFeatures(RegistrationAttempt attempt);

// `result` with the area refinement's figures of `refined` (marked refined; its correlation, iterations and
// residual), everything else as it was: for a registration that keeps another attempt's matrix.
RegistrationResult WithRefinementFigures(RegistrationResult result, const RegistrationSummary& refined);

// The reference plane's keypoints and descriptors of one feature attempt. The plane itself is kept (a
// shared header, not a copy) for the second attempt; empty: no second attempt.
struct ReferenceFeatures {
  cv::Size size;  // of the reference plane, which places the cells
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;  // CV_32F, one row per keypoint; empty when the plane yields none
  cv::Mat plane;        // empty: no second attempt
};

// The 8-bit copy that features are detected on: each value divided by the plane's maximum, times 255,
// truncated. Negative and non-finite values count as 0; a plane without a positive value gives all 0.
// Takes one channel of any depth.
cv::Mat WorkingCopy8Bit(const cv::Mat& plane);

// The 99.9th percentile (nearest rank) of the plane's finite positive values; 0 when there are none.
// Up to one value in a thousand (stuck pixels, small glints), however large, leaves it where the rest put it.
double RobustMaximum(const cv::Mat& plane);

// As WorkingCopy8Bit, scaled by RobustMaximum instead and clipped at 255.
cv::Mat RobustWorkingCopy8Bit(const cv::Mat& plane);

// The plane's finite positive values stretched from their 0.5th percentile (0) to their 99.5th (255),
// clipped, other values 0: a dim or low-contrast band spread over all grey levels.
cv::Mat StretchedWorkingCopy8Bit(const cv::Mat& plane);

ReferenceFeatures DetectReferenceFeatures(const cv::Mat& ref_tif);

// A capture group's 761 nm plane with what the registrations of its cameras share, each part made the
// first time it is asked for: the features of both attempts, the area refinement's half and the
// misalignment measure's half. They depend on the plane alone, so the four cameras of a group, also on
// several threads at once, share one. The plane must not change while it is in use.
class GroupReference {
 public:
  explicit GroupReference(cv::Mat plane);
  // From features already detected. Without their plane only the first attempt runs: nothing else can be
  // detected, refined or measured.
  explicit GroupReference(ReferenceFeatures features);
  GroupReference(const GroupReference&) = delete;
  GroupReference& operator=(const GroupReference&) = delete;

  const cv::Mat& plane() const { return plane_; }
  const ReferenceFeatures& Features() const;        // on copies scaled by the maximum (first attempt)
  const ReferenceFeatures& RobustFeatures() const;  // by the robust maximum (second attempt)
  const ReferenceFeatures& StretchedFeatures() const;  // stretched to the percentiles
  const AreaReference& Area() const;                // for the default refinement settings and fewer levels
  const MisalignmentReference& Misalignment() const;

 private:
  cv::Mat plane_;
  mutable std::once_flag features_once_, robust_once_, stretched_once_, area_once_, misalignment_once_;
  mutable ReferenceFeatures features_, robust_, stretched_;
  mutable AreaReference area_;
  mutable MisalignmentReference misalignment_;
};

// The product variant. Matches are selected per quarter of the reference with the loosest ratio test
// that keeps more than 30 of them, then two RANSAC fits (2 px) follow; more than 30 inliers of the first
// are needed for the second. When both feature attempts fail, `homography_all` is refined by area; when
// that is refused too, `homography_all` is returned unchanged with `registered` false. Without the
// reference plane, only the first attempt runs.
RegistrationResult img_registration_high(const cv::Mat& ref_tif, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all);
RegistrationResult img_registration_high(const ReferenceFeatures& reference, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all);
RegistrationResult img_registration_high(const GroupReference& reference, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all);

// The two feature attempts: they depend on the group's planes only, not on `homography_all` beyond
// handing it back on failure, and refining it when a fit that registered is found plainly off, a full
// pixel and more, by the misalignment measure (chance matches): the fit is then refined by area from its
// own matrix, else from `homography_all`, and replaced by the first refinement that passes the gate.
// A fit 0.3 px or more off is refined from its own matrix and replaced when the refinement passes the
// gate and measures closer (attempt 4); closer fits are kept as the features gave them.
RegistrationResult RegisterByFeatures(const GroupReference& reference, const cv::Mat& cor_tif,
                                      const cv::Matx33d& homography_all);

// RegisterByFeatures in two parts, so that the part that needs no matrix can run before the caller knows
// `homography_all` (capture groups computed side by side learn it in group order).
struct FeatureAttempts {
  RegistrationResult result;  // as far as the planes decide it; on failure the matrix is a placeholder
  // A fit found plainly off whose refinement from its own matrix was refused: the refinement from the
  // caller's matrix decides, and failing that this (the fit with the refused refinement's figures) stands.
  std::optional<RegistrationResult> refused_refinement;
};
FeatureAttempts RegisterByFeaturesAlone(const GroupReference& reference, const cv::Mat& cor_tif);
RegistrationResult CompleteFeatureRegistration(const FeatureAttempts& attempts, const GroupReference& reference,
                                               const cv::Mat& cor_tif, const cv::Matx33d& homography_all);

// The third attempt: `homography_all` refined by area and judged by the gate. Registered (attempt 3) when
// the gate passes; otherwise `homography_all` with `registered` false and `summary` as given, plus the
// refinement's figures.
RegistrationResult RegisterByArea(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& homography_all,
                                  RegistrationSummary summary = {}, const AreaRefinementOptions& options = {});
RegistrationResult RegisterByArea(const GroupReference& reference, const cv::Mat& cor_tif,
                                  const cv::Matx33d& homography_all, RegistrationSummary summary = {},
                                  const AreaRefinementOptions& options = {});

// For a camera that every attempt above refused (`failed`): features on stretched copies, then the
// whole-frame shift search from `homography_all`, each accepted only through the gate; `failed` with the
// caller's matrix when both are refused too.
RegistrationResult RegisterWhenAllFailed(const GroupReference& reference, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all, const RegistrationResult& failed);

// The product variant's decisions on features already detected: the camera's keypoints (x = column,
// y = row) and their descriptors, one row each. img_registration_high detects them and calls this.
RegistrationResult RegisterFeatures(const ReferenceFeatures& reference, const std::vector<cv::KeyPoint>& keypoints,
                                    const cv::Mat& descriptors, const cv::Matx33d& homography_all);

struct PanelRegistration {
  cv::Matx33d reference_from_camera;
  cv::Mat warped;  // cor_tif warped to the size of ref_tif, with cor_tif's element type
  RegistrationAttempt attempt = RegistrationAttempt::kNone;  // kNone: the default was used
};

// The panel variant: one ratio test at 0.5 over all pairs; when both feature attempts fail, the 750 nm
// default refined by area, and the default itself when the refinement's gate refuses it.
PanelRegistration img_registration(const cv::Mat& ref_tif, const cv::Mat& cor_tif);

// `plane` on the 600 x 800 reference grid: bilinear, 0 where the source position leaves the plane.
cv::Mat WarpToReference(const cv::Mat& plane, const cv::Matx33d& reference_from_camera);

}  // namespace rzcal
