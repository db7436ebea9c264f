/*
 * Finds the matrix that carries a camera plane onto a reference plane, trying SIFT matches with
 * RANSAC first and area refinement after them. A plane becomes an 8-bit copy, then keypoints,
 * ratio-tested matches and two RANSAC fits; a fit that measures too far off is refined by area and
 * replaced only by a closer one. When the first two copies and the area refinement fail, a
 * stretched copy and then a whole-frame shift are tried, and a group registration that still fails
 * returns the caller's matrix with registered false. GroupReference holds what is derived from the
 * reference plane and computes each part once, on first use, so cameras registered against it
 * share the work. The summary travels through the steps and is rewritten whenever another step
 * supplies the matrix.
 */
#include "registration/registration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "capture/nu_matrix.hpp"
#include "registration/area_refinement.hpp"
#include "registration/default_homography.hpp"
#include "registration/kept_entries.hpp"
#include "registration/kept_matches.hpp"
#include "registration/misalignment.hpp"
#include "registration/sift_features.hpp"

namespace rzcal {

// True only for a matrix that came straight from features on the first two copies. A refined
// feature fit, a stretched fit and the area attempts all answer false.
bool ByFeatures(RegistrationAttempt attempt) {
  return attempt == RegistrationAttempt::kMaximum || attempt == RegistrationAttempt::kRobustMaximum;
}

// Copies only the refinement's own figures. The matrix, the attempt, the match counts and the
// registered flag stay those of `result`, so a fit whose refinement was refused can still report
// how that refinement went.
RegistrationResult WithRefinementFigures(RegistrationResult result, const RegistrationSummary& refined) {
  result.summary.refined = true;
  result.summary.correlation = refined.correlation;
  result.summary.refinement_iterations = refined.refinement_iterations;
  result.summary.refined_residual_px = refined.refined_residual_px;
  return result;
}

namespace {

// Pairs are counted before the ratio test, one per reference descriptor, so this limit bounds the
// reference's descriptors and not the good matches.
constexpr int kMinPairsHigh = 20;
constexpr int kMinPairsPanel = 10;
constexpr int kCellTarget = 30;                // a cell stops at the first ratio that keeps more matches
constexpr int kRatioSteps[] = {1, 6, 11, 16};  // ratio thresholds in tenths
constexpr double kPanelRatio = 0.5;
constexpr int kMinSelectedPanel = 5;
// Compared with less-than against the first RANSAC fit: 31 inliers pass, 30 fall back.
constexpr int kMinInliersHigh = 31;
constexpr int kMinInliersPanel = 21;
constexpr double kRansacThresholdPx = 2.0;
// A homography has eight degrees of freedom and each point pair fixes two of them.
constexpr int kHomographyPoints = 4;

// Which 8-bit copies an attempt detects features on; the value is the attempt's number.
// The two feature attempts.
using Attempt = RegistrationAttempt;

// Finite positive values as they are, every other value 0 (NaN fails the comparison too); CV_64F.
cv::Mat UsableValues(const cv::Mat& plane) {
  // More channels would break the loops below, which step through a row one double per column.
  if (plane.channels() != 1) throw std::invalid_argument("registration takes single-channel planes");
  cv::Mat values;
  plane.convertTo(values, CV_64F);
  for (int row = 0; row < values.rows; ++row) {
    double* value = values.ptr<double>(row);
    for (int col = 0; col < values.cols; ++col) {
      // Written as a negated comparison so that NaN lands here as well. Infinity passes the
      // comparison and needs the second test; left in, it would become the full scale and turn
      // every finite pixel to 0.
      if (!(value[col] > 0) || !std::isfinite(value[col])) value[col] = 0;
    }
  }
  return values;
}

// Zeros mark pixels without a usable value, so they are left out of the ranks; otherwise a wide
// empty border would drag the percentiles down.
std::vector<double> PositiveValues(const cv::Mat& values) {
  std::vector<double> positive;
  for (int row = 0; row < values.rows; ++row) {
    const double* value = values.ptr<double>(row);
    for (int col = 0; col < values.cols; ++col) {
      if (value[col] > 0) positive.push_back(value[col]);
    }
  }
  return positive;
}

// Takes the output of UsableValues, or 0 when no pixel is positive, which Scaled8Bit turns into a
// blank copy. With 2000 positive values the rank is (1998000 + 999) / 1000 = 1998, so the two
// largest are passed over. Below 1000 values the rank equals the count and the result is the plain
// maximum.
double RobustMaximumOfUsable(const cv::Mat& values) {
  std::vector<double> positive = PositiveValues(values);
  if (positive.empty()) return 0;
  // Nearest rank: the smallest value that at least 99.9 % of the values do not exceed, in integers so
  // that no rounding moves the rank.
  const std::size_t rank = (999 * positive.size() + 999) / 1000;
  // The rank counts from 1 and the iterator from 0. A single value gives rank 1, so the
  // subtraction cannot go below the start.
  const auto at = positive.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(positive.begin(), at, positive.end());
  return *at;
}

// value / full_scale * 255, truncated; values above full scale clip to 255.
cv::Mat Scaled8Bit(const cv::Mat& values, double full_scale) {
  cv::Mat copy = cv::Mat::zeros(values.size(), CV_8U);
  // Covers a plane with no usable pixel and keeps the division below away from zero.
  if (full_scale <= 0) return copy;
  for (int row = 0; row < values.rows; ++row) {
    const double* value = values.ptr<double>(row);
    std::uint8_t* out = copy.ptr<std::uint8_t>(row);
    for (int col = 0; col < values.cols; ++col) {
      // Clipping comes before the cast because converting a double beyond the range of the byte
      // type is undefined. Half of full scale gives 127.5 and is stored as 127.
      out[col] = static_cast<std::uint8_t>(std::min(value[col] / full_scale * 255.0, 255.0));
    }
  }
  return copy;
}

using Features = SiftFeatures;

// Both planes of a match must go through the same attempt, so that their descriptors come from
// copies scaled by the same rule. Any attempt other than the first two gets the stretched copy.
Features DetectFeatures(const cv::Mat& plane, Attempt attempt) {
  const cv::Mat copy = attempt == Attempt::kMaximum         ? WorkingCopy8Bit(plane)
                       : attempt == Attempt::kRobustMaximum ? RobustWorkingCopy8Bit(plane)
                                                            : StretchedWorkingCopy8Bit(plane);
  // A blank copy has no extrema; skipping it also keeps SIFT away from empty input.
  if (copy.empty() || cv::countNonZero(copy) == 0) return {};
  return FindSiftFeatures(copy, FeatureFolderFromEnvironment());
}

// One entry per reference keypoint: nearest and second-nearest descriptor of the other plane.
std::vector<std::vector<cv::DMatch>> MatchPairs(const cv::Mat& reference_descriptors,
                                                const cv::Mat& camera_descriptors) {
  // The reference is the query side, so in every match queryIdx points into the reference
  // keypoints and trainIdx into the camera's. PointsOf and SelectInCell rely on this order.
  return FindNearestTwoDescriptors(reference_descriptors, camera_descriptors, FeatureFolderFromEnvironment());
}

// A pair without a second neighbour fails. The comparison is strict, so two neighbours both at
// distance 0 fail at any ratio. At ratios above 1 every pair with a second distance above 0
// passes, since the nearest is never the farther one.
bool PassesRatio(const std::vector<cv::DMatch>& pair, double ratio) {
  return pair.size() == 2 && static_cast<double>(pair[0].distance) < ratio * static_cast<double>(pair[1].distance);
}

// Parallel lists: entry i of one belongs to entry i of the other, so they must grow together.
struct Correspondences {
  std::vector<cv::Point2f> camera, reference;
};

// Both keypoint lists must be the ones the matched descriptors were computed from, as the indices
// are used unchecked.
Correspondences PointsOf(const std::vector<cv::DMatch>& matches, const std::vector<cv::KeyPoint>& reference,
                         const std::vector<cv::KeyPoint>& camera) {
  Correspondences points;
  for (const cv::DMatch& m : matches) {
    points.camera.push_back(camera[m.trainIdx].pt);
    points.reference.push_back(reference[m.queryIdx].pt);
  }
  return points;
}

struct Fit {
  cv::Mat homography;  // CV_64F 3 x 3; empty when RANSAC found none
  Correspondences inliers;
};

// Camera points are the source and reference points the destination, so the matrix maps camera
// pixels to reference pixels and the threshold is in reference pixels. Callers make sure of at
// least four correspondences first.
Fit RansacFit(const Correspondences& points) {
  Fit fit;
  std::vector<std::uint8_t> mask;
  fit.homography = cv::findHomography(points.camera, points.reference, cv::RANSAC, kRansacThresholdPx, mask);
  if (fit.homography.empty()) return fit;
  // The mask has one entry per input correspondence in input order; copying the marked ones gives
  // the input of the second fit.
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    fit.inliers.camera.push_back(points.camera[i]);
    fit.inliers.reference.push_back(points.reference[i]);
  }
  return fit;
}

// Root mean square distance in reference pixels between the mapped camera points and their
// partners. A single point off by 3 in x and 4 in y gives 5. No points give 0 instead of a
// division by zero.
double RmsReprojectionPx(const cv::Matx33d& h, const Correspondences& points) {
  if (points.camera.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < points.camera.size(); ++i) {
    const cv::Vec3d p = h * cv::Vec3d(points.camera[i].x, points.camera[i].y, 1.0);
    // Dividing by the third coordinate brings the projected point back to pixels; without it any
    // perspective term would distort the distance.
    const double dx = p[0] / p[2] - points.reference[i].x;
    const double dy = p[1] / p[2] - points.reference[i].y;
    sum += dx * dx + dy * dy;
  }
  return std::sqrt(sum / static_cast<double>(points.camera.size()));
}

// Cells are the quarters of the reference; a keypoint on a bound belongs to none.
std::vector<cv::DMatch> SelectInCell(const std::vector<std::vector<cv::DMatch>>& pairs,
                                     const std::vector<cv::KeyPoint>& reference, const cv::Rect2d& cell) {
  std::vector<cv::DMatch> kept;
  for (const int step : kRatioSteps) {
    const double ratio = step * 0.1;
    // Each ratio starts afresh, so the result belongs to one threshold and holds no match twice.
    // If 0.1 keeps 4 matches and 0.6 keeps 45, the 45 are returned; if no ratio keeps more than
    // 30, the result of the last one is.
    kept.clear();
    for (const std::vector<cv::DMatch>& pair : pairs) {
      if (!PassesRatio(pair, ratio)) continue;
      const cv::Point2f& p = reference[pair[0].queryIdx].pt;
      if (p.x > cell.x && p.x < cell.x + cell.width && p.y > cell.y && p.y < cell.y + cell.height) {
        kept.push_back(pair[0]);
      }
    }
    if (static_cast<int>(kept.size()) > kCellTarget) break;
  }
  return kept;
}

// The summary arrives by value with whatever figures were gathered so far, so the caller can see
// how far the attempt came before it gave up.
RegistrationResult Fallback(const cv::Matx33d& homography_all, RegistrationSummary summary,
                            RegistrationFallback reason) {
  summary.fallback = reason;
  return {homography_all, false, summary};
}

// The plane goes along with its features because the area refinement and the misalignment measure
// work on pixels, not on keypoints.
ReferenceFeatures DetectReferenceFeatures(const cv::Mat& ref_tif, Attempt attempt) {
  Features features = DetectFeatures(ref_tif, attempt);
  return {ref_tif.size(), std::move(features.keypoints), std::move(features.descriptors), ref_tif};
}

RegistrationResult HighAttempt(const ReferenceFeatures& reference, const cv::Mat& cor_tif,
                               const cv::Matx33d& homography_all, Attempt attempt) {
  // Checked before the camera's plane is touched, which saves a SIFT run that could not lead to a
  // match.
  if (reference.descriptors.empty()) {
    return Fallback(homography_all, RegistrationSummary{}, RegistrationFallback::kNoDescriptors);
  }
  const Features camera = DetectFeatures(cor_tif, attempt);
  RegistrationResult result = RegisterFeatures(reference, camera.keypoints, camera.descriptors, homography_all);
  // RegisterFeatures marks each success as kMaximum, since it cannot know which copy the keypoints
  // came from; the true attempt is written here.
  if (result.registered) result.summary.attempt = attempt;
  return result;
}

// A feature fit this far off by the misalignment measure is refined by area as well, from its own matrix,
// and the closer of the two kept. Real bands of unlike contrast (red or green against near infrared)
// leave feature fits 0.5 to 0.6 px off; clean simulated flights put every fit near 0.15 px.
constexpr double kRefineFitPx = 0.3;
// A feature fit that is plainly wrong: a full pixel and more off by the misalignment measure. A repeated
// pattern can give RANSAC a consensus tens of pixels off (seen on a clean simulated flight); when its own
// refinement is refused, the caller's matrix is refined too.
constexpr double kPlainlyOffPx = 1.0;
// The whole-frame search smooths more than the other refinements: grass blades finer than a pixel give
// each camera gradients of its own, tufts a few pixels wide the same in all (the simulated grass field's
// green camera against 761 nm correlates 0.42 with 1.5 px, 0.46 to 0.49 with 2.5 px).
constexpr double kGlobalShiftSigmaPx = 2.5;

// A feature fit can rest on chance matches, or on edges that bands of unlike contrast place differently,
// and land off. Where the misalignment measure puts it 0.3 px or more off, it is refined by area from its
// own matrix and replaced when the refinement passes the gate and measures closer; a fit plainly off whose
// refinement is refused is refined from the caller's matrix on completion. Closer fits are kept as the
// features gave them.
FeatureAttempts CheckedFit(const GroupReference& reference, const cv::Mat& cor_tif, RegistrationResult fit) {
  cv::Mat warped;
  cv::warpPerspective(cor_tif, warped, fit.reference_from_camera, reference.plane().size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  const Misalignment left = MeasureMisalignment(warped, reference.Misalignment());
  // A fit that cannot be measured is kept, as there is no figure to hold against it.
  if (!left.median_shift_px || *left.median_shift_px < kRefineFitPx) return {fit, std::nullopt};
  const double fit_px = *left.median_shift_px;
  fit.summary.feature_fit_residual_px = fit_px;
  RegistrationResult refined = RegisterByArea(reference, cor_tif, fit.reference_from_camera, fit.summary);
  // Passing the gate is not enough: a fit measured at 0.4 px stays when its refinement lands at
  // 0.45 px. From 0.4 to 0.2 px the refined matrix takes over.
  if (refined.registered && refined.summary.refined_residual_px < fit_px) {
    // The fit's matches and inliers describe where the refinement started; its reprojection error does not
    // describe the refined matrix.
    refined.summary = WithRefinementFigures(fit, refined.summary).summary;
    refined.summary.rms_reprojection_px = 0;
    refined.summary.attempt = RegistrationAttempt::kRefinedFeatureFit;
    return {refined, std::nullopt};
  }
  fit = WithRefinementFigures(fit, refined.summary);
  if (fit_px < kPlainlyOffPx) return {fit, std::nullopt};
  // The second member asks CompleteFeatureRegistration to refine from the caller's matrix, which
  // is not known here, and is also the result to return if that is refused. A fit 0.6 px off
  // returns above without it; one 1.4 px off gets here.
  return {fit, fit};
}

}  // namespace

// Selecting matches per quarter lets weakly textured parts of the frame loosen their own ratio, so
// that one rich quarter does not decide the matrix alone. Each early return hands back the
// caller's matrix and the reason. The keypoints and descriptors must correspond row by row.
RegistrationResult RegisterFeatures(const ReferenceFeatures& reference, const std::vector<cv::KeyPoint>& keypoints,
                                    const cv::Mat& descriptors, const cv::Matx33d& homography_all) {
  RegistrationSummary summary;
  if (reference.descriptors.empty() || descriptors.empty()) {
    return Fallback(homography_all, summary, RegistrationFallback::kNoDescriptors);
  }
  const Features camera{keypoints, descriptors};

  const std::vector<std::vector<cv::DMatch>> pairs = MatchPairs(reference.descriptors, camera.descriptors);
  if (static_cast<int>(pairs.size()) < kMinPairsHigh) {
    return Fallback(homography_all, summary, RegistrationFallback::kTooFewPairs);
  }
  // The number of neighbours depends only on how many camera descriptors there are, so the first
  // pair speaks for all of them. The size check above guarantees that it exists.
  if (pairs[0].size() < 2) return Fallback(homography_all, summary, RegistrationFallback::kSingleNeighbour);

  const double half_width = reference.size.width / 2.0;
  const double half_height = reference.size.height / 2.0;
  std::vector<cv::DMatch> joined;
  for (int cell = 0; cell < 4; ++cell) {
    // Cells run row by row: 0 is top left, 1 top right, 2 bottom left, 3 bottom right. Cell 2
    // gives column 2 % 2 = 0 and row 2 / 2 = 1.
    const cv::Rect2d bounds((cell % 2) * half_width, (cell / 2) * half_height, half_width, half_height);
    const std::vector<cv::DMatch> kept = SelectInCell(pairs, reference.keypoints, bounds);
    summary.matches_per_cell[cell] = static_cast<int>(kept.size());
    joined.insert(joined.end(), kept.begin(), kept.end());
  }
  if (static_cast<int>(joined.size()) < kHomographyPoints) {
    return Fallback(homography_all, summary, RegistrationFallback::kTooFewSelected);
  }

  const Fit first = RansacFit(PointsOf(joined, reference.keypoints, camera.keypoints));
  if (first.homography.empty()) return Fallback(homography_all, summary, RegistrationFallback::kNoHomography);
  summary.first_fit_inliers = static_cast<int>(first.inliers.camera.size());
  if (summary.first_fit_inliers < kMinInliersHigh) {
    return Fallback(homography_all, summary, RegistrationFallback::kTooFewInliers);
  }
  // Fitting again on the inliers alone keeps the rejected matches out of the final matrix. The
  // inlier limit applies to the first fit; the count of the second is only recorded.
  const Fit second = RansacFit(first.inliers);
  if (second.homography.empty()) return Fallback(homography_all, summary, RegistrationFallback::kNoHomography);
  const cv::Matx33d reference_from_camera(second.homography);
  summary.inliers = static_cast<int>(second.inliers.camera.size());
  summary.rms_reprojection_px = RmsReprojectionPx(reference_from_camera, second.inliers);
  summary.attempt = RegistrationAttempt::kMaximum;
  return {reference_from_camera, true, summary};
}

namespace {

// Unlike RegisterFeatures, this selects over the whole frame with one fixed ratio and reports no
// reason for failing. The ratio is stricter and the limits are lower: 10 pairs, 5 selected matches
// and 21 inliers.
std::optional<cv::Matx33d> PanelAttempt(const cv::Mat& ref_tif, const cv::Mat& cor_tif, Attempt attempt) {
  const Features reference = DetectFeatures(ref_tif, attempt);
  const Features camera = DetectFeatures(cor_tif, attempt);
  if (reference.descriptors.empty() || camera.descriptors.empty()) return std::nullopt;
  const std::vector<std::vector<cv::DMatch>> pairs = MatchPairs(reference.descriptors, camera.descriptors);
  if (static_cast<int>(pairs.size()) < kMinPairsPanel || pairs[0].size() < 2) return std::nullopt;
  std::vector<cv::DMatch> kept;
  for (const std::vector<cv::DMatch>& pair : pairs) {
    if (PassesRatio(pair, kPanelRatio)) kept.push_back(pair[0]);
  }
  if (static_cast<int>(kept.size()) < kMinSelectedPanel) return std::nullopt;
  const Fit first = RansacFit(PointsOf(kept, reference.keypoints, camera.keypoints));
  if (first.homography.empty() || static_cast<int>(first.inliers.camera.size()) < kMinInliersPanel) {
    return std::nullopt;
  }
  const Fit second = RansacFit(first.inliers);
  if (second.homography.empty()) return std::nullopt;
  return cv::Matx33d(second.homography);
}

}  // namespace

// The texts are string literals, so the returned view stays valid for the whole run. A value
// outside the enumeration falls through to the last return.
std::string_view FallbackText(RegistrationFallback reason) {
  switch (reason) {
    case RegistrationFallback::kNone:
      return "registered";
    case RegistrationFallback::kNoDescriptors:
      return "no SIFT descriptors in one of the planes";
    case RegistrationFallback::kTooFewPairs:
      return "too few match pairs";
    case RegistrationFallback::kSingleNeighbour:
      return "the plane to register has a single descriptor";
    case RegistrationFallback::kTooFewSelected:
      return "too few matches selected for a homography";
    case RegistrationFallback::kNoHomography:
      return "RANSAC found no homography";
    case RegistrationFallback::kTooFewInliers:
      return "too few RANSAC inliers";
  }
  return "unknown";
}

// The largest value sets the scale, so one very bright pixel darkens all the others: with a
// maximum of 10, a scene around 1 ends up near 25 of 255. RobustWorkingCopy8Bit is the second try
// for such planes.
cv::Mat WorkingCopy8Bit(const cv::Mat& plane) {
  const cv::Mat values = UsableValues(plane);
  double maximum = 0;
  cv::minMaxLoc(values, nullptr, &maximum);
  return Scaled8Bit(values, maximum);
}

double RobustMaximum(const cv::Mat& plane) { return RobustMaximumOfUsable(UsableValues(plane)); }

// Values above the robust maximum saturate at 255, which leaves the full range to the rest of the
// scene.
cv::Mat RobustWorkingCopy8Bit(const cv::Mat& plane) {
  const cv::Mat values = UsableValues(plane);
  return Scaled8Bit(values, RobustMaximumOfUsable(values));
}

// Spreads the range between the 0.5 and 99.5 percent ranks over all 255 levels, which also lifts
// contrast sitting on a high base level. With bounds 10 and 30, a value of 20 becomes 127. Pixels
// without a usable value stay 0, as do those at or below the lower bound.
cv::Mat StretchedWorkingCopy8Bit(const cv::Mat& plane) {
  const cv::Mat values = UsableValues(plane);
  std::vector<double> positive = PositiveValues(values);
  cv::Mat copy = cv::Mat::zeros(values.size(), CV_8U);
  if (positive.empty()) return copy;
  const auto at = [&](std::size_t per_mille) {
    // With 1001 positive values, 5 per mille is index 5 and 995 per mille index 995. Each call
    // reorders the list, which does no harm because a rank does not depend on the order.
    const auto nth = positive.begin() + static_cast<std::ptrdiff_t>(per_mille * (positive.size() - 1) / 1000);
    std::nth_element(positive.begin(), nth, positive.end());
    return *nth;
  };
  const double low = at(5), high = at(995);
  // A flat plane has equal bounds and would divide by zero; it gives a blank copy, on which no
  // features are detected.
  if (!(high > low)) return copy;
  for (int row = 0; row < values.rows; ++row) {
    const double* value = values.ptr<double>(row);
    std::uint8_t* out = copy.ptr<std::uint8_t>(row);
    for (int col = 0; col < values.cols; ++col) {
      if (value[col] > 0)
        out[col] = static_cast<std::uint8_t>(std::clamp((value[col] - low) / (high - low), 0.0, 1.0) * 255);
    }
  }
  return copy;
}

ReferenceFeatures DetectReferenceFeatures(const cv::Mat& ref_tif) {
  return DetectReferenceFeatures(ref_tif, Attempt::kMaximum);
}

GroupReference::GroupReference(cv::Mat plane) : plane_(std::move(plane)) {}

GroupReference::GroupReference(ReferenceFeatures features) : plane_(features.plane), features_(std::move(features)) {
  // Spends the flag on an empty call, so that Features() returns the features handed in and does
  // not detect them again.
  std::call_once(features_once_, [] {});
}

// The first caller computes while concurrent callers wait; if the computation throws, the flag
// stays open and the next call tries again. The reference is valid as long as this object. The
// accessors below work the same way, so a costly part is only computed for groups that need it.
const ReferenceFeatures& GroupReference::Features() const {
  std::call_once(features_once_, [this] { features_ = DetectReferenceFeatures(plane_, Attempt::kMaximum); });
  return features_;
}

const ReferenceFeatures& GroupReference::RobustFeatures() const {
  std::call_once(robust_once_, [this] { robust_ = DetectReferenceFeatures(plane_, Attempt::kRobustMaximum); });
  return robust_;
}

const ReferenceFeatures& GroupReference::StretchedFeatures() const {
  std::call_once(stretched_once_, [this] { stretched_ = DetectReferenceFeatures(plane_, Attempt::kStretched); });
  return stretched_;
}

const AreaReference& GroupReference::Area() const {
  std::call_once(area_once_, [this] { area_ = PrepareAreaReference(plane_); });
  return area_;
}

const MisalignmentReference& GroupReference::Misalignment() const {
  std::call_once(misalignment_once_, [this] { misalignment_ = PrepareMisalignmentReference(plane_); });
  return misalignment_;
}

RegistrationResult img_registration_high(const cv::Mat& ref_tif, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all) {
  // The temporary group lives until the end of this full expression, which covers the whole
  // registration. Nothing derived from the reference is kept for the next camera.
  return img_registration_high(GroupReference(ref_tif), cor_tif, homography_all);
}

RegistrationResult img_registration_high(const ReferenceFeatures& reference, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all) {
  return img_registration_high(GroupReference(reference), cor_tif, homography_all);
}

// Needs no starting matrix, so it can run before the caller's is known. An unregistered result
// carries the identity and must pass through CompleteFeatureRegistration before its matrix is
// used. When both attempts fail, the first one's reason is reported.
FeatureAttempts RegisterByFeaturesAlone(const GroupReference& reference, const cv::Mat& cor_tif) {
  const cv::Matx33d placeholder = cv::Matx33d::eye();
  RegistrationResult first = HighAttempt(reference.Features(), cor_tif, placeholder, Attempt::kMaximum);
  // Without pixels there is nothing to detect on a second copy or to measure a fit against, so the
  // first attempt stands as it is.
  if (reference.plane().empty()) return {first, std::nullopt};
  if (first.registered) return CheckedFit(reference, cor_tif, first);
  RegistrationResult second = HighAttempt(reference.RobustFeatures(), cor_tif, placeholder, Attempt::kRobustMaximum);
  return second.registered ? CheckedFit(reference, cor_tif, second) : FeatureAttempts{first, std::nullopt};
}

RegistrationResult CompleteFeatureRegistration(const FeatureAttempts& attempts, const GroupReference& reference,
                                               const cv::Mat& cor_tif, const cv::Matx33d& homography_all) {
  RegistrationResult result = attempts.result;
  if (!result.registered) {
    result.reference_from_camera = homography_all;
    return result;
  }
  if (!attempts.refused_refinement) return result;
  // Starts from the caller's matrix because the feature fit was plainly off and its own refinement
  // did not help. If this is refused too, the feature fit is still returned as registered, with
  // the figures of its refused refinement.
  RegistrationResult from_callers = RegisterByArea(reference, cor_tif, homography_all, result.summary);
  return from_callers.registered ? from_callers : *attempts.refused_refinement;
}

RegistrationResult RegisterByFeatures(const GroupReference& reference, const cv::Mat& cor_tif,
                                      const cv::Matx33d& homography_all) {
  return CompleteFeatureRegistration(RegisterByFeaturesAlone(reference, cor_tif), reference, cor_tif, homography_all);
}

namespace {

// Turns a gated refinement into a result. The refinement's figures are written before the verdict
// is looked at, so a refused attempt still shows its correlation and residual next to the
// features' reason for failing.
RegistrationResult ByArea(const AreaAttempt& area, const cv::Matx33d& homography_all, RegistrationSummary summary) {
  summary.refined = true;
  summary.correlation = area.refinement.correlation;
  summary.refinement_iterations = area.refinement.iterations;
  summary.refined_residual_px = area.residual_px;
  if (!area.accepted) return {homography_all, false, summary};
  // The features' figures describe attempts that did not give this matrix.
  summary.matches_per_cell = {};
  summary.first_fit_inliers = 0;
  summary.inliers = 0;
  summary.rms_reprojection_px = 0;
  summary.fallback = RegistrationFallback::kNone;
  summary.attempt = RegistrationAttempt::kAreaRefinement;
  return {area.refinement.reference_from_camera, true, summary};
}

}  // namespace

RegistrationResult RegisterByArea(const cv::Mat& ref_tif, const cv::Mat& cor_tif, const cv::Matx33d& homography_all,
                                  RegistrationSummary summary, const AreaRefinementOptions& options) {
  return ByArea(RefineAndGate(ref_tif, cor_tif, homography_all, AreaGateOptions{}, options), homography_all, summary);
}

RegistrationResult RegisterByArea(const GroupReference& reference, const cv::Mat& cor_tif,
                                  const cv::Matx33d& homography_all, RegistrationSummary summary,
                                  const AreaRefinementOptions& options) {
  // The group's prepared references cannot be built from an empty plane, so this case goes to the
  // overload that takes planes.
  if (reference.plane().empty()) return RegisterByArea(reference.plane(), cor_tif, homography_all, summary, options);
  const AreaAttempt area =
      RefineAndGate(reference.Area(), reference.Misalignment(), cor_tif, homography_all, AreaGateOptions{}, options);
  return ByArea(area, homography_all, summary);
}

namespace {

// A fit on stretched copies stands only through the gate: refined by area from its own matrix when the
// refinement passes, else as it is when the misalignment measure puts it within the gate's residual on
// enough tiles.
std::optional<RegistrationResult> GatedStretchedFit(const GroupReference& reference, const cv::Mat& cor_tif,
                                                    RegistrationResult fit) {
  fit.summary.attempt = RegistrationAttempt::kStretched;
  RegistrationResult refined = RegisterByArea(reference, cor_tif, fit.reference_from_camera, fit.summary);
  // The summary comes from the fit, so the attempt stays kStretched and the match counts survive.
  // The reprojection error is zeroed because it was measured with the matrix before refinement.
  if (refined.registered) {
    refined.summary = WithRefinementFigures(fit, refined.summary).summary;
    refined.summary.rms_reprojection_px = 0;
    return refined;
  }
  cv::Mat warped;
  cv::warpPerspective(cor_tif, warped, fit.reference_from_camera, reference.plane().size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  const Misalignment left = MeasureMisalignment(warped, reference.Misalignment());
  const AreaGateOptions gate;
  // The negated comparison also turns away a residual that is NaN. Too few accepted tiles refuse
  // the fit however small its median is.
  if (!left.median_shift_px || left.accepted_tiles < gate.min_accepted_tiles ||
      !(*left.median_shift_px < gate.max_residual_px)) {
    return std::nullopt;
  }
  return fit;
}

}  // namespace

// The last resort, in two steps: features on stretched copies, then a shift searched over the
// whole frame and refined from there. Either counts only after passing the gate. If both fail,
// `failed` is returned with its own summary and the caller's matrix.
RegistrationResult RegisterWhenAllFailed(const GroupReference& reference, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all, const RegistrationResult& failed) {
  if (reference.plane().empty()) return failed;
  const RegistrationResult stretched =
      HighAttempt(reference.StretchedFeatures(), cor_tif, homography_all, Attempt::kStretched);
  if (stretched.registered) {
    if (std::optional<RegistrationResult> gated = GatedStretchedFit(reference, cor_tif, stretched)) return *gated;
  }
  AreaRefinementOptions from_shift;
  // GlobalShiftStart supplies the shift, so the refinement's own coarse search is switched off.
  from_shift.coarse_shift = false;
  from_shift.gradient_sigma_px = kGlobalShiftSigmaPx;
  // The group's cached area reference was prepared with the default smoothing and cannot serve
  // here. Levels and sigma are taken from the same options that go to RefineAndGate, so reference
  // and refinement agree.
  const AreaReference area = PrepareAreaReference(reference.plane(), from_shift.levels, from_shift.gradient_sigma_px);
  const cv::Matx33d shifted = GlobalShiftStart(area, cor_tif, homography_all);
  const AreaAttempt refined =
      RefineAndGate(area, reference.Misalignment(), cor_tif, shifted, AreaGateOptions{}, from_shift);
  // Passes the caller's matrix and not the shifted one, so an ungated shift never leaves this
  // function.
  RegistrationResult global = ByArea(refined, homography_all, failed.summary);
  if (global.registered) {
    global.summary.attempt = RegistrationAttempt::kGlobalShift;
    return global;
  }
  RegistrationResult kept = failed;
  kept.reference_from_camera = homography_all;
  return kept;
}

// Runs from the cheapest evidence to the last resort and stops at the first success. The area
// attempt inherits the features' summary, so a final failure reports both the features' reason and
// the refinement's figures.
RegistrationResult img_registration_high(const GroupReference& reference, const cv::Mat& cor_tif,
                                         const cv::Matx33d& homography_all) {
  RegistrationResult features = RegisterByFeatures(reference, cor_tif, homography_all);
  if (features.registered || reference.plane().empty()) return features;
  const RegistrationResult area = RegisterByArea(reference, cor_tif, homography_all, features.summary);
  return area.registered ? area : RegisterWhenAllFailed(reference, cor_tif, homography_all, area);
}

// Returns a warped plane whether or not anything matched: if the two feature attempts and the area
// refinement all fail, the default matrix is used and the attempt stays kNone, which is how a
// caller can tell.
PanelRegistration img_registration(const cv::Mat& ref_tif, const cv::Mat& cor_tif) {
  PanelRegistration result{kDefaultHomography750nm, {}, RegistrationAttempt::kNone};
  for (const Attempt attempt : {Attempt::kMaximum, Attempt::kRobustMaximum}) {
    if (const std::optional<cv::Matx33d> found = PanelAttempt(ref_tif, cor_tif, attempt)) {
      result.reference_from_camera = *found;
      result.attempt = attempt;
      break;
    }
  }
  if (result.attempt == RegistrationAttempt::kNone) {
    if (const AreaAttempt area = RefineAndGate(ref_tif, cor_tif, kDefaultHomography750nm); area.accepted) {
      result.reference_from_camera = area.refinement.reference_from_camera;
      result.attempt = RegistrationAttempt::kAreaRefinement;
    }
  }
  cv::warpPerspective(cor_tif, result.warped, result.reference_from_camera, ref_tif.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  return result;
}

// The output has the fixed size of the NU matrix, whatever the size of the input, and cv::Size
// takes columns first. Pixels that no camera pixel reaches become 0, the value the working copies
// treat as unusable.
cv::Mat WarpToReference(const cv::Mat& plane, const cv::Matx33d& reference_from_camera) {
  cv::Mat warped;
  cv::warpPerspective(plane, warped, reference_from_camera, cv::Size(kNuMatrixCols, kNuMatrixRows), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar(0));
  return warped;
}

}  // namespace rzcal
