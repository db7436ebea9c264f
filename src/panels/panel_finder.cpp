#include "panels/panel_finder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "capture/metadata.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "core/messages.hpp"
#include "panels/panel_measurement.hpp"
#include "radiometry/correction.hpp"
#include "registration/registration.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;

constexpr int kLargestSample = 65535;

// The sensor's noise in one plane, measured on the plane itself: the windows of 15 x 15 pixels sorted by
// their radiance into ten parts, and in each the variance of pixel-to-pixel differences at its quietest
// 2 % of windows (texture only adds to it). Noise grows with the radiance no faster than shot noise, so a
// quiet part at radiance m bounds the variance at radiance M by its variance x max(1, M / m); the least of
// these bounds is the noise. A plane with nothing flat in it would pass its texture off as noise: the noise
// is taken at most `max_noise_cv` of the radiance.
class NoiseModel {
 public:
  NoiseModel(const cv::Mat& values, const cv::Mat& usable, const PanelFinderOptions& options)
      : max_cv_(options.max_noise_cv) {
    cv::Mat steps = cv::Mat::zeros(values.size(), CV_64F);
    const cv::Rect right(1, 0, values.cols - 1, values.rows), left(0, 0, values.cols - 1, values.rows);
    const cv::Mat difference = values(right) - values(left);
    const cv::Mat half_square = difference.mul(difference) * 0.5;
    half_square.copyTo(steps(left));
    cv::Mat variance, mean;
    cv::boxFilter(steps, variance, CV_64F, {15, 15}, {-1, -1}, true, cv::BORDER_REPLICATE);
    cv::boxFilter(values, mean, CV_64F, {15, 15}, {-1, -1}, true, cv::BORDER_REPLICATE);
    std::vector<std::pair<double, double>> windows;  // radiance, variance
    for (int row = 7; row + 7 < values.rows; row += 3) {
      for (int col = 7; col + 8 < values.cols; col += 3) {
        const double m = mean.at<double>(row, col);
        if (usable.at<std::uint8_t>(row, col) != 0 && m > 0) windows.emplace_back(m, variance.at<double>(row, col));
      }
    }
    std::sort(windows.begin(), windows.end());
    constexpr int kParts = 10;
    for (int part = 0; part < kParts; ++part) {
      const std::size_t from = windows.size() * part / kParts, to = windows.size() * (part + 1) / kParts;
      if (to - from < 10) continue;
      std::vector<double> variances;
      for (std::size_t i = from; i < to; ++i) variances.push_back(windows[i].second);
      const auto quiet = variances.begin() + static_cast<std::ptrdiff_t>(variances.size() / 50);
      std::nth_element(variances.begin(), quiet, variances.end());
      parts_.emplace_back(windows[(from + to) / 2].first, *quiet);
    }
  }
  // Relative noise (standard deviation over the radiance) at `radiance`.
  double Cv(double radiance) const {
    if (!(radiance > 0)) return HUGE_VAL;
    double variance = max_cv_ * max_cv_ * radiance * radiance;
    for (const auto& [m, v] : parts_) variance = std::min(variance, v * std::max(1.0, radiance / m));
    return std::sqrt(variance) / radiance;
  }

 private:
  double max_cv_;
  std::vector<std::pair<double, double>> parts_;  // radiance, variance
};

// Where, in every band of one camera, the window around a pixel varies by at most `max_window_cv` of its
// mean (more where the sensor's noise asks for it) and lies wholly within what the camera saw.
cv::Mat FlatPixels(const std::vector<cv::Mat>& planes, const std::vector<NoiseModel>& noise, const cv::Mat& usable,
                   int w, double max_noise_cv, const PanelFinderOptions& options) {
  cv::Mat flat(usable.size(), CV_8U, cv::Scalar(255));
  for (std::size_t p = 0; p < planes.size(); ++p) {
    cv::Mat values, mean, square;
    planes[p].convertTo(values, CV_64F);
    cv::boxFilter(values, mean, CV_64F, {w, w}, {-1, -1}, true, cv::BORDER_REPLICATE);
    cv::boxFilter(values.mul(values), square, CV_64F, {w, w}, {-1, -1}, true, cv::BORDER_REPLICATE);
    cv::Mat variance = cv::max(square - mean.mul(mean), 0.0);
    // variance <= (max_cv^2 + (k * noise)^2) * mean^2, which also turns away windows whose mean is not
    // positive.
    cv::Mat allowed(mean.size(), CV_64F);
    for (int row = 0; row < mean.rows; ++row) {
      const double* m = mean.ptr<double>(row);
      double* out = allowed.ptr<double>(row);
      for (int col = 0; col < mean.cols; ++col) {
        const double cv = std::hypot(options.max_window_cv,
                                     options.window_noise_factor * std::min(noise[p].Cv(m[col]), max_noise_cv));
        out[col] = m[col] > 0 ? cv * cv * m[col] * m[col] : -1;
      }
    }
    flat &= variance <= allowed;
  }
  // Noise now and then lifts a window of a panel over the limit; the holes it leaves would cut the largest
  // rectangle short. Gaps between two flat areas are a window wide and stay open.
  if (w >= 5) cv::morphologyEx(flat, flat, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {w - 2, w - 2}));
  // Specks of dirt leave holes a window wide; the spread inside the rectangle is robust to them.
  cv::Mat holes = flat == 0, labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(holes, labels, stats, centroids, 4, CV_32S);
  for (int label = 1; label < count; ++label) {
    const cv::Rect box(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                       stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
    const bool enclosed = box.x > 0 && box.y > 0 && box.br().x < flat.cols && box.br().y < flat.rows;
    if (enclosed && box.width <= 3 * w && box.height <= 3 * w) flat.setTo(255, labels == label);
  }
  cv::Mat inside_usable;
  cv::erode(usable, inside_usable, cv::getStructuringElement(cv::MORPH_RECT, {w, w}), {-1, -1}, 1, cv::BORDER_CONSTANT,
            cv::Scalar(0));
  return flat & inside_usable;
}

// The largest axis-parallel rectangle of nonzero pixels in `mask` (row by row, the largest rectangle under
// the histogram of run lengths).
cv::Rect LargestRectangle(const cv::Mat& mask) {
  std::vector<int> heights(mask.cols + 1, 0);
  std::vector<int> stack;
  cv::Rect best;
  for (int row = 0; row < mask.rows; ++row) {
    const std::uint8_t* in = mask.ptr<std::uint8_t>(row);
    for (int col = 0; col < mask.cols; ++col) heights[col] = in[col] != 0 ? heights[col] + 1 : 0;
    stack.clear();
    for (int col = 0; col <= mask.cols; ++col) {
      while (!stack.empty() && heights[stack.back()] >= heights[col]) {
        const int height = heights[stack.back()];
        stack.pop_back();
        const int left = stack.empty() ? 0 : stack.back() + 1;
        const int width = col - left;
        if (width * height > best.area()) best = cv::Rect(left, row - height + 1, width, height);
      }
      stack.push_back(col);
    }
  }
  return best;
}

// Values of `plane` at the pixels where `mask` is set.
std::vector<double> ValuesUnder(const cv::Mat& plane, const cv::Mat& mask) {
  std::vector<double> values;
  cv::Mat values64;
  plane.convertTo(values64, CV_64F);
  for (int row = 0; row < plane.rows; ++row) {
    const double* in = values64.ptr<double>(row);
    const std::uint8_t* use = mask.ptr<std::uint8_t>(row);
    for (int col = 0; col < plane.cols; ++col) {
      if (use[col] != 0) values.push_back(in[col]);
    }
  }
  return values;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

cv::Rect Grown(const cv::Rect& rect, int by) {
  return {rect.x - by, rect.y - by, rect.width + 2 * by, rect.height + 2 * by};
}

// How far a camera's own flat area may reach beyond the common one: farther than any registration error
// that would still let its rectangles agree, so that a camera seeing the panel elsewhere shows as such.
constexpr int kCameraShiftPx = 12;

// A camera's own flat area at a common one (`area`, with bounding box `box`): its flat regions that
// overlap it, cut to the box grown by `reach`, so a neighbour as bright in this camera alone adds little.
cv::Mat OwnFlatArea(const cv::Mat& flat, const cv::Mat& area, const cv::Rect& box, int reach) {
  cv::Mat labels;
  const int count = cv::connectedComponents(flat, labels, 8, CV_32S);
  std::vector<bool> overlaps(count, false);
  for (int row = 0; row < area.rows; ++row) {
    const std::uint8_t* in = area.ptr<std::uint8_t>(row);
    const int* label = labels.ptr<int>(row);
    for (int col = 0; col < area.cols; ++col) {
      if (in[col] != 0 && label[col] != 0) overlaps[label[col]] = true;
    }
  }
  cv::Mat own(flat.size(), CV_8U, cv::Scalar(0));
  const cv::Rect near = Grown(box, reach) & cv::Rect(cv::Point(), flat.size());
  for (int row = near.y; row < near.y + near.height; ++row) {
    const int* label = labels.ptr<int>(row);
    std::uint8_t* out = own.ptr<std::uint8_t>(row);
    for (int col = near.x; col < near.x + near.width; ++col) out[col] = overlaps[label[col]] ? 255 : 0;
  }
  return own;
}

// A flat area every camera sees, measured as a panel would be.
struct Candidate {
  FoundPanelLevel level;
  cv::Rect reference_rect;  // on the grid, 761 nm camera
  std::string turned_away;  // why it cannot be a panel; empty when it can
};

struct SlotMeasure {
  std::vector<double> mean;  // per plane
  double flat_ratio = 0;     // over the planes, the largest spread around the fitted plane over what is allowed
  double spread = 0;         // the largest spread around the fitted plane, over the mean
  double trend = 0;          // the largest change of a fitted plane across the rectangle, over the mean
  double contrast = 0;
};

double RobustSigma(std::vector<double> values) {
  const double centre = Median(values);
  for (double& value : values) value = std::abs(value - centre);
  return 1.4826 * Median(std::move(values));
}

// How a rectangle's radiance varies: around the plane fitted through it (the median absolute deviation as
// a standard deviation, over the mean), and along that plane from one side to the other.
struct Spread {
  double residual = HUGE_VAL;
  double trend = HUGE_VAL;
};
Spread SpreadInside(const cv::Mat& window) {
  cv::Mat values;
  window.convertTo(values, CV_64F);
  const int n = values.rows * values.cols;
  cv::Mat design(n, 3, CV_64F), z = values.clone().reshape(1, n);
  const double cx = (values.cols - 1) / 2.0, cy = (values.rows - 1) / 2.0;
  for (int i = 0; i < n; ++i) {
    design.at<double>(i, 0) = 1;
    design.at<double>(i, 1) = i % values.cols - cx;
    design.at<double>(i, 2) = i / values.cols - cy;
  }
  cv::Mat fit;
  cv::solve(design, z, fit, cv::DECOMP_QR);
  const double level = fit.at<double>(0);
  if (!(level > 0)) return {};
  const cv::Mat residuals = z - design * fit;
  Spread spread;
  spread.residual = RobustSigma(std::vector<double>(residuals.begin<double>(), residuals.end<double>())) / level;
  spread.trend = (std::abs(fit.at<double>(1)) * values.cols + std::abs(fit.at<double>(2)) * values.rows) / level;
  return spread;
}

// Means and flatness inside `rect`, contrast to `ring` (the pixels just outside the flat area, on the grid,
// within `ring_box`).
SlotMeasure MeasureSlot(const std::vector<cv::Mat>& planes, const std::vector<NoiseModel>& noise, const cv::Rect& rect,
                        const cv::Mat& ring, const cv::Rect& ring_box, const PanelFinderOptions& options) {
  SlotMeasure measure;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const cv::Mat& plane = planes[p];
    const double mean = cv::mean(plane(rect))[0];
    measure.mean.push_back(mean);
    const Spread spread = SpreadInside(plane(rect));
    const double allowed = std::hypot(options.noise_factor * noise[p].Cv(mean), options.max_texture);
    measure.flat_ratio = std::max(measure.flat_ratio, spread.residual / allowed);
    measure.spread = std::max(measure.spread, spread.residual);
    measure.trend = std::max(measure.trend, spread.trend);
    std::vector<double> differences = ValuesUnder(plane(ring_box), ring);
    for (double& value : differences) value = std::abs(value - mean) / mean;
    measure.contrast = std::max(measure.contrast, differences.empty() ? 0.0 : Median(std::move(differences)));
  }
  return measure;
}

// A rectangle a sixth shorter on every side, about its centre: worn or dirty edges left behind.
cv::Rect Shrunk(const cv::Rect& rect) {
  const int dx = rect.width / 6, dy = rect.height / 6;
  return {rect.x + dx, rect.y + dy, rect.width - 2 * dx, rect.height - 2 * dy};
}

// The share of the smaller of `a` and `b` that both cover once `b` is moved towards `a` by up to `slack`
// pixels in each direction (what registration leaves).
double Overlap(const cv::Rect& a, const cv::Rect& b, int slack) {
  const double smaller = std::min(a.area(), b.area());
  const auto towards = [slack](int from, int size_from, int to, int size_to) {
    return std::clamp(((2 * to + size_to) - (2 * from + size_from)) / 2, -slack, slack);
  };
  const cv::Point move(towards(b.x, b.width, a.x, a.width), towards(b.y, b.height, a.y, a.height));
  return smaller > 0 ? (a & (b + move)).area() / smaller : 0;
}

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%", 100 * share);
  return text;
}

std::string SizeText(const cv::Size& size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height) + " px";
}

// The cameras' flat pixels, where all of them are flat, and the edge of what all of them see (the grid's
// border included; clipped pixels inside a panel are no edge).
struct FlatPixelsOfGroup {
  std::vector<cv::Mat> per_camera;
  std::vector<std::vector<NoiseModel>> noise;  // [camera slot][plane]
  cv::Mat everywhere;
  cv::Mat unseen;
};
std::vector<std::vector<NoiseModel>> NoiseOf(const PanelGroupOnGrid& group, int slots,
                                             const PanelFinderOptions& options) {
  std::vector<std::vector<NoiseModel>> noise(slots);
  for (int k = 0; k < slots; ++k) {
    for (const cv::Mat& plane : group.planes[k]) {
      cv::Mat values;
      plane.convertTo(values, CV_64F);
      noise[k].emplace_back(values, group.usable[k], options);
    }
  }
  return noise;
}
FlatPixelsOfGroup FlatPixelsOf(const PanelGroupOnGrid& group, int slots, std::vector<std::vector<NoiseModel>> noise,
                               int window_px, double max_noise_cv, const PanelFinderOptions& options) {
  const cv::Size grid = group.usable.front().size();
  FlatPixelsOfGroup flat{{}, std::move(noise), cv::Mat(grid, CV_8U, cv::Scalar(255)), cv::Mat()};
  cv::Mat seen_by_all = flat.everywhere.clone();
  for (int k = 0; k < slots; ++k) {
    flat.per_camera.push_back(
        FlatPixels(group.planes[k], flat.noise[k], group.usable[k], window_px, max_noise_cv, options));
    flat.everywhere &= flat.per_camera.back();
    seen_by_all &= group.seen[k];
  }
  flat.unseen = seen_by_all == 0;
  cv::rectangle(flat.unseen, cv::Rect(cv::Point(), grid), cv::Scalar(255), 1);
  return flat;
}

// The window flatness is judged over, the pixels kept from the flat area's edge, the smallest rectangle,
// and how far a camera's own flat area may reach beyond the one all cameras share.
struct FlatScale {
  int window_px;
  int margin_px;
  cv::Size min_size;
  int camera_reach_px;
};

// The flat area `label` of `labels` (bounding box `box`) measured in every camera as a panel would be;
// nullopt when some camera's rectangle is smaller than the smallest allowed.
std::optional<Candidate> MeasureFlatArea(const PanelGroupOnGrid& group, ProductKind kind, const FlatPixelsOfGroup& flat,
                                         const cv::Mat& labels, int label, const cv::Rect& box, const FlatScale& scale,
                                         const PanelFinderOptions& options) {
  const int slots = kind.channel_num();
  const int reach = scale.window_px / 2 + 2;
  const cv::Rect around = Grown(box, scale.camera_reach_px + reach) & cv::Rect(cv::Point(), labels.size());
  const cv::Mat area = labels(around) == label;
  const cv::Rect grid(cv::Point(), labels.size());

  std::vector<cv::Rect> rects(slots);
  std::vector<double> in_camera_order;
  double flatness = 0, flat_ratio = 0, trend = 0, contrast = 0;
  for (int k = 0; k < slots; ++k) {
    const cv::Mat own_area = OwnFlatArea(flat.per_camera[k](around), area, box - around.tl(), scale.camera_reach_px);
    const cv::Rect own = LargestRectangle(own_area);
    const cv::Rect outline(own.x + around.x + scale.margin_px, own.y + around.y + scale.margin_px,
                           own.width - 2 * scale.margin_px, own.height - 2 * scale.margin_px);
    if (outline.width < scale.min_size.width || outline.height < scale.min_size.height) return std::nullopt;
    // The ring starts two pixels beyond the panel's edge, which lies half a window beyond the flat area.
    const int to_edge = scale.window_px / 2 + 2;
    const cv::Rect ring_box = Grown(around, to_edge + options.ring_px) & grid;
    cv::Mat area_in_box(ring_box.size(), CV_8U, cv::Scalar(0)), inner, ring;
    own_area.copyTo(area_in_box(around - ring_box.tl()));
    const auto square = [](int half) {
      return cv::getStructuringElement(cv::MORPH_RECT, {2 * half + 1, 2 * half + 1});
    };
    cv::dilate(area_in_box, inner, square(to_edge));
    cv::dilate(area_in_box, ring, square(to_edge + options.ring_px));
    ring &= (inner == 0) & group.usable[k](ring_box);
    cv::Rect rect = outline;
    SlotMeasure measure = MeasureSlot(group.planes[k], flat.noise[k], rect, ring, ring_box, options);
    // Worn or dirty edges: the middle of the panel may still be flat.
    for (int shrink = 0; shrink < 2 && measure.flat_ratio > 1; ++shrink) {
      const cv::Rect smaller = Shrunk(rect);
      if (smaller.width < scale.min_size.width || smaller.height < scale.min_size.height) break;
      SlotMeasure inside = MeasureSlot(group.planes[k], flat.noise[k], smaller, ring, ring_box, options);
      if (inside.flat_ratio >= measure.flat_ratio) break;
      rect = smaller;
      measure = std::move(inside);
    }
    rects[k] = rect;
    in_camera_order.insert(in_camera_order.end(), measure.mean.begin(), measure.mean.end());
    flatness = std::max(flatness, measure.spread);
    flat_ratio = std::max(flat_ratio, measure.flat_ratio);
    trend = std::max(trend, measure.trend);
    contrast = std::max(contrast, measure.contrast);
  }
  double agreement = 1;
  for (int k = 0; k < slots; ++k)
    agreement = std::min(agreement, Overlap(rects[kReferenceSlot], rects[k], options.misfit_px));
  const cv::Rect& reference = rects[kReferenceSlot];
  const double aspect =
      static_cast<double>(std::max(reference.width, reference.height)) / std::min(reference.width, reference.height);

  Candidate candidate;
  FoundPanelLevel& level = candidate.level;
  for (int k = 0; k < slots; ++k) level.rectangles.push_back(CompositeRectangle(rects[k], k, labels.cols));
  level.radiance = InBandOrder(in_camera_order, kind);
  for (const double value : level.radiance) level.brightness += value / level.radiance.size();
  level.confidence = {flatness, contrast, agreement};
  candidate.reference_rect = rects[kReferenceSlot];

  cv::Mat near_area;
  cv::dilate(area, near_area, cv::getStructuringElement(cv::MORPH_RECT, {2 * reach + 1, 2 * reach + 1}));
  if (cv::countNonZero(near_area & flat.unseen(around)) > 0) {
    candidate.turned_away = tr("reaches the edge of the image");
  } else if (flat_ratio > 1) {
    candidate.turned_away = Fill(tr("not uniform inside ({0})"), {Percent(flatness)});
  } else if (trend > options.max_trend) {
    candidate.turned_away = Fill(tr("its brightness changes by {0} from one side to the other"), {Percent(trend)});
  } else if (contrast < options.min_contrast) {
    candidate.turned_away = Fill(tr("as bright as its surround ({0})"), {Percent(contrast)});
  } else if (agreement < options.min_camera_agreement) {
    candidate.turned_away = tr("seen at different places by the cameras");
  } else if (aspect > options.max_aspect) {
    candidate.turned_away = Fill(tr("a strip ({0}), not the shape of a panel"), {SizeText(reference.size())});
  }
  return candidate;
}

// The flat areas at one scale, measured in every camera, leaving out those that touch `taken` (the areas
// a larger scale already measured) and marking the rest in it. `smallest`: the least bounding box of the
// area all cameras share.
// How many other flat areas of `labels`, of four pixels or more, lie within `reach` of the area `label`.
int FlatNeighbours(const cv::Mat& labels, const cv::Mat& stats, int label, const cv::Rect& box, int reach) {
  const cv::Rect near = Grown(box, reach) & cv::Rect(cv::Point(), labels.size());
  cv::Mat within;
  cv::dilate(labels(near) == label, within, cv::getStructuringElement(cv::MORPH_RECT, {2 * reach + 1, 2 * reach + 1}));
  std::vector<int> neighbours;
  for (int row = 0; row < near.height; ++row) {
    const int* in = labels(near).ptr<int>(row);
    const std::uint8_t* use = within.ptr<std::uint8_t>(row);
    for (int col = 0; col < near.width; ++col) {
      if (use[col] != 0 && in[col] != 0 && in[col] != label && stats.at<int>(in[col], cv::CC_STAT_AREA) >= 4) {
        neighbours.push_back(in[col]);
      }
    }
  }
  std::sort(neighbours.begin(), neighbours.end());
  return static_cast<int>(std::unique(neighbours.begin(), neighbours.end()) - neighbours.begin());
}

void FlatAreasAt(const PanelGroupOnGrid& group, ProductKind kind, const FlatPixelsOfGroup& flat, const FlatScale& scale,
                 cv::Size smallest, const PanelFinderOptions& options, cv::Mat& taken,
                 std::vector<Candidate>& candidates) {
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(flat.everywhere, labels, stats, centroids, 8, CV_32S);
  cv::Mat near_taken;
  cv::dilate(taken, near_taken,
             cv::getStructuringElement(cv::MORPH_RECT, {2 * scale.window_px + 1, 2 * scale.window_px + 1}));
  for (int label = 1; label < count; ++label) {
    const cv::Rect box(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                       stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
    if (box.width < smallest.width || box.height < smallest.height) continue;
    const cv::Mat area = labels(box) == label;
    if (cv::countNonZero(area & near_taken(box)) > 0) continue;
    if (std::optional<Candidate> candidate = MeasureFlatArea(group, kind, flat, labels, label, box, scale, options)) {
      // At the small window the cells of a printed code are flat too, each beside several others; a small
      // board has at most the two of its set beside it.
      if (scale.window_px < options.window_px && candidate->turned_away.empty()) {
        const int neighbours = FlatNeighbours(labels, stats, label, box, scale.window_px / 2 + 2 + options.ring_px);
        if (neighbours > options.max_flat_neighbours) {
          candidate->turned_away =
              Fill(tr("one of {0} small uniform patches side by side: a printed pattern, not a panel"),
                   {std::to_string(neighbours + 1)});
        }
      }
      candidates.push_back(std::move(*candidate));
      taken(box).setTo(255, area);
    }
  }
}

// Every flat area large enough to be a panel, measured in every camera: with the larger window first, then,
// when it found no panel, with the smaller one for panels too small for it.
std::vector<Candidate> FlatAreas(const PanelGroupOnGrid& group, ProductKind kind, const PanelFinderOptions& options) {
  const int slots = kind.channel_num();
  std::vector<std::vector<NoiseModel>> noise = NoiseOf(group, slots, options);
  const FlatScale large{options.window_px, options.margin_px, options.min_size, kCameraShiftPx};
  // A small panel's flat area is hardly larger than what the cameras may be apart: a camera seeing it
  // elsewhere leaves no area they share, and one reaching farther only takes in the field around it.
  const FlatScale small{options.small_window_px, options.small_margin_px, options.small_min_size,
                        2 * options.misfit_px};
  cv::Mat taken(group.usable.front().size(), CV_8U, cv::Scalar(0));
  std::vector<Candidate> candidates;
  FlatAreasAt(group, kind, FlatPixelsOf(group, slots, noise, large.window_px, options.max_noise_cv, options), large,
              {large.min_size.width + 2 * large.margin_px, large.min_size.height + 2 * large.margin_px}, options, taken,
              candidates);
  // The panels of one set are of one size: beside a panel found, a small flat area is a part of something
  // else (the cells of a printed code).
  if (std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.turned_away.empty(); })) {
    return candidates;
  }
  // The cameras' own flat areas of a small panel may sit up to twice the misfit apart: the area they share
  // may be much smaller than any of them.
  FlatAreasAt(group, kind,
              FlatPixelsOf(group, slots, std::move(noise), small.window_px, options.small_max_noise_cv, options), small,
              {2, 2}, options, taken, candidates);
  return candidates;
}

double Mean(const std::vector<double>& row) {
  double sum = 0;
  for (const double value : row) sum += value;
  return sum / row.size();
}

// The reflectance rows reduced to the product's bands, the brighter first.
std::optional<BandRows> ProductReflectances(const std::optional<BandRows>& reflectances, ProductKind kind) {
  if (!reflectances || reflectances->size() != 2) return std::nullopt;
  BandRows rows;
  for (const std::vector<double>& row : *reflectances) {
    if (row.size() != static_cast<std::size_t>(ProductKind::EightBand().band_count())) return std::nullopt;
    std::vector<double>& kept = rows.emplace_back();
    for (int band = 0; band < ProductKind::EightBand().band_count(); ++band) {
      if (kind.HeldBandOf(band)) {
        // A table never filled in (zeros) says nothing about the panels.
        if (!(row[band] > 0)) return std::nullopt;
        kept.push_back(row[band]);
      }
    }
  }
  if (Mean(rows[0]) < Mean(rows[1])) std::swap(rows[0], rows[1]);
  return rows;
}

struct PairMeasure {
  bool panels = false;
  double spread = 0;         // largest band ratio / smallest
  double misfit = HUGE_VAL;  // how badly the pair fits the reflectances (0 without them)
  double mismatch = 0;       // largest share by which a band's ratio misses the reflectances'
  double largest_path = 0;   // largest path radiance over the darker panel's radiance
};

// Whether `bright` and `dark` can be two gray boards: clearly different and, at the ground, their ratio the
// same in every band and, with the reflectances known, that of the boards. From the air, with the
// reflectances known, every band's path radiance from the pair lies between 0 and the darker panel's
// radiance, and the pair fits the less path radiance it needs.
PairMeasure MeasurePair(const FoundPanelLevel& bright, const FoundPanelLevel& dark,
                        const std::optional<BandRows>& reflectances, const PanelFinderOptions& options) {
  PairMeasure pair;
  if (bright.brightness < options.min_brightness_ratio * dark.brightness) return pair;
  double smallest = HUGE_VAL, largest = 0, mismatch = 0, path = 0;
  bool physical = true;
  for (std::size_t b = 0; b < bright.radiance.size(); ++b) {
    const double ratio = bright.radiance[b] / dark.radiance[b];
    smallest = std::min(smallest, ratio);
    largest = std::max(largest, ratio);
    if (!reflectances) continue;
    const double high = (*reflectances)[0][b], low = (*reflectances)[1][b];
    mismatch = std::max(mismatch, std::abs(ratio / (high / low) - 1));
    // L = a * reflectance + c for both panels.
    const double a = (bright.radiance[b] - dark.radiance[b]) / (high - low);
    const double c = dark.radiance[b] - a * low;
    physical = physical && a > 0 && c >= -options.path_radiance_tolerance * dark.radiance[b] && c < dark.radiance[b];
    path += std::max(c, 0.0) / dark.radiance[b] / bright.radiance.size();
    pair.largest_path = std::max(pair.largest_path, std::max(c, 0.0) / dark.radiance[b]);
  }
  pair.mismatch = mismatch;
  pair.spread = largest / smallest;
  if (options.airborne && reflectances) {
    pair.panels = physical;
    pair.misfit = path;
  } else {
    pair.panels = pair.spread <= options.max_ratio_spread && mismatch <= options.max_reflectance_mismatch;
    pair.misfit = reflectances ? mismatch : 0;
  }
  return pair;
}

bool SameBrightness(const FoundPanelLevel& a, const FoundPanelLevel& b, const PanelFinderOptions& options) {
  const double ratio = a.brightness > b.brightness ? a.brightness / b.brightness : b.brightness / a.brightness;
  return ratio < options.min_brightness_ratio;
}

std::string Where(const Candidate& candidate) {
  const cv::Rect& r = candidate.reference_rect;
  return "(" + std::to_string(r.x + r.width / 2) + ", " + std::to_string(r.y + r.height / 2) + ")";
}

std::string SameBrightnessRefusal(const Candidate& a, const Candidate& b) {
  return Fill(tr("two candidates of the same brightness, at {0} and {1} on the 761 nm image: cannot tell which is "
                 "the panel"),
              {Where(a), Where(b)});
}

PanelProposal Refusal(std::string reason) {
  PanelProposal proposal;
  proposal.refusal = std::move(reason);
  return proposal;
}

std::string NoPanelArea(const PanelFinderOptions& options, const std::vector<std::string>& turned_away) {
  if (turned_away.empty()) {
    const auto square = [](int side) { return SizeText({side, side}); };
    return Fill(tr("no uniform area of at least {0}: a panel smaller than {1} on the 761 nm image ({2} when turned "
                   "in it) is too small to measure (mark it by hand, or fly lower)"),
                {SizeText(options.small_min_size), square(options.smallest_panel_px),
                 square(options.smallest_turned_panel_px)});
  }
  std::string areas;
  for (const std::string& why : turned_away) areas += (areas.empty() ? "" : "; ") + why;
  return Fill(tr("no uniform area of at least {0} that could be a panel; flat areas turned away: {1}"),
              {SizeText(options.small_min_size), areas});
}

// Two of the fit areas (indices, the brighter first) that could be the two boards.
struct BoardPair {
  std::size_t bright, dark;
  PairMeasure measure;
};
std::vector<BoardPair> PairsOfBoards(const std::vector<Candidate>& fit, const std::optional<BandRows>& reflectances,
                                     const PanelFinderOptions& options) {
  std::vector<BoardPair> pairs;
  for (std::size_t i = 0; i < fit.size(); ++i) {
    for (std::size_t j = i + 1; j < fit.size(); ++j) {
      const PairMeasure pair = MeasurePair(fit[i].level, fit[j].level, reflectances, options);
      if (pair.panels) pairs.push_back({i, j, pair});
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const BoardPair& a, const BoardPair& b) { return a.measure.misfit < b.measure.misfit; });
  return pairs;
}

PanelProposal Proposed(const std::vector<Candidate>& fit, const BoardPair& pair, bool known,
                       const PanelFinderOptions& options) {
  PanelProposal proposal;
  proposal.levels = {fit[pair.bright].level, fit[pair.dark].level};
  proposal.ratio_spread = pair.measure.spread;
  proposal.path_radiance_rule = options.airborne && known;
  proposal.path_radiance = pair.measure.largest_path;
  if (known) proposal.reflectance_mismatch = pair.measure.mismatch;
  return proposal;
}

// From the fit areas (the brightest first) and the pairs among them (the best fit first): the one pair, or
// the pair that fits the reflectances clearly best (a set of three or more boards), else the one area, else
// the reason there is no telling.
PanelProposal ChooseLevels(const std::vector<Candidate>& fit, const std::vector<BoardPair>& pairs,
                           const std::optional<BandRows>& rows, const PanelFinderOptions& options) {
  const bool known = rows.has_value();
  // A table of two panels of different reflectance: a lone area could be either of them, or a white roof.
  const bool two_levels = known && Mean((*rows)[0]) >= options.min_brightness_ratio * Mean((*rows)[1]);
  if (pairs.size() == 1) return Proposed(fit, pairs[0], known, options);
  if (pairs.size() > 1 && known && pairs[1].measure.misfit >= pairs[0].measure.misfit + options.min_pair_margin) {
    return Proposed(fit, pairs[0], known, options);
  }
  if (pairs.size() > 1) {
    // Two pairs share a board or hold two areas alike in brightness; either way another area could be one
    // of the panels.
    for (const BoardPair& p : pairs) {
      for (const BoardPair& q : pairs) {
        for (const std::size_t a : {p.bright, p.dark}) {
          for (const std::size_t b : {q.bright, q.dark}) {
            if (a != b && SameBrightness(fit[a].level, fit[b].level, options)) {
              return Refusal(SameBrightnessRefusal(fit[a], fit[b]));
            }
          }
        }
      }
    }
    return Refusal(Fill(tr("{0} pairs of uniform areas could be the two panels"), {std::to_string(pairs.size())}));
  }
  if (fit.size() == 1 && two_levels) {
    return Refusal(Fill(tr("one uniform area at {0}, but the reflectance table gives two panels: cannot tell which "
                           "of them it is, or whether it is a panel (for a single panel set panel 2's reflectances "
                           "to 0, or mark it by hand)"),
                        {Where(fit[0])}));
  }
  if (fit.size() == 1) {
    PanelProposal proposal;
    proposal.levels = {fit[0].level};
    return proposal;
  }
  for (std::size_t i = 0; i + 1 < fit.size(); ++i) {
    if (SameBrightness(fit[i].level, fit[i + 1].level, options)) {
      return Refusal(SameBrightnessRefusal(fit[i], fit[i + 1]));
    }
  }
  const std::string pattern =
      options.airborne && known
          ? tr("{0} uniform areas, but no two of them are panels of the table's reflectances seen through the same "
               "path radiance: cannot tell which is the panel")
          : tr("{0} uniform areas, but no two of them are panels of different brightness with the same ratio in every "
               "band: cannot tell which is the panel");
  return Refusal(Fill(pattern, {std::to_string(fit.size())}));
}

}  // namespace

PanelProposal FindPanels(const PanelGroupOnGrid& group, ProductKind kind, const std::optional<BandRows>& reflectances,
                         const PanelFinderOptions& options) {
  if (static_cast<int>(group.planes.size()) < kind.channel_num() || group.seen.size() != group.planes.size() ||
      group.usable.size() != group.planes.size()) {
    throw std::invalid_argument("FindPanels: one set of planes and masks per camera of the product expected");
  }
  const std::vector<Candidate> all = FlatAreas(group, kind, options);
  std::vector<Candidate> fit;
  std::vector<std::string> turned_away;
  for (const Candidate& candidate : all) {
    if (candidate.turned_away.empty()) {
      fit.push_back(candidate);
    } else {
      turned_away.push_back(Where(candidate) + " " + candidate.turned_away);
    }
  }
  std::sort(fit.begin(), fit.end(),
            [](const Candidate& a, const Candidate& b) { return a.level.brightness > b.level.brightness; });
  if (fit.empty()) return Refusal(NoPanelArea(options, turned_away));
  const std::optional<BandRows> rows = ProductReflectances(reflectances, kind);
  PanelProposal proposal = ChooseLevels(fit, PairsOfBoards(fit, rows, options), rows, options);
  if (proposal.found()) proposal.other_flat_areas = static_cast<int>(all.size() - proposal.levels.size());
  return proposal;
}

PanelGroupOnGrid PanelGroupRadianceOnGrid(const std::vector<fs::path>& images, int group_start, ProductKind kind,
                                          const std::vector<std::optional<cv::Matx33d>>& homographies,
                                          const cv::Mat& nu_matrix) {
  const cv::Mat nu = nu_matrix.empty() ? cv::Mat(kNuMatrixRows, kNuMatrixCols, CV_32F, cv::Scalar(1)) : nu_matrix;
  PanelGroupOnGrid group;
  for (int k = 0; k < kind.channel_num(); ++k) {
    const fs::path& image = images.at(group_start + k);
    const CameraConversion conversion = PrepareCameraConversion(image, getInfo(image), k, nu.size());
    group.planes.push_back(CameraPlanesOnGrid(image, k, conversion, nu, homographies.at(k), cv::Mat()));
    // A clipped sample spoils the demosaiced pixels around it too.
    cv::Mat clipped = ReadRawSamples(image) >= kLargestSample;
    if (kCameraSlots[k].type == CameraType::kBayer) cv::dilate(clipped, clipped, cv::Mat::ones(5, 5, CV_8U));
    cv::Mat seen(clipped.size(), CV_32F, cv::Scalar(1)), unclipped;
    cv::Mat(clipped == 0).convertTo(unclipped, CV_32F, 1.0 / 255);
    if (k != kReferenceSlot) {
      seen = WarpToReference(seen, homographies.at(k).value());
      unclipped = WarpToReference(unclipped, homographies.at(k).value());
    }
    // Pixels that mix in anything unseen or clipped are left out.
    group.seen.push_back(seen >= 0.999f);
    group.usable.push_back(unclipped >= 0.999f);
  }
  return group;
}

std::vector<std::vector<PanelRectangle>> ProposalRectangles(const PanelProposal& proposal, int channel_num) {
  std::vector<std::vector<PanelRectangle>> table(gray_number_max, std::vector<PanelRectangle>(channel_num));
  for (std::size_t level = 0; level < proposal.levels.size() && level < table.size(); ++level) {
    table[level] = proposal.levels[level].rectangles;
  }
  return table;
}

std::vector<std::string> DescribeProposal(const PanelProposal& proposal) {
  if (!proposal.found()) return {Fill(tr("no panels proposed: {0}"), {proposal.refusal})};
  std::vector<std::string> lines;
  const bool two = proposal.levels.size() == 2;
  for (std::size_t level = 0; level < proposal.levels.size(); ++level) {
    const FoundPanelLevel& found = proposal.levels[level];
    const cv::Rect r = CameraRectangle(found.rectangles.at(kReferenceSlot), kReferenceSlot, kNuMatrixCols);
    const std::string number = std::to_string(level + 1);
    const std::string name = !two         ? Fill(tr("panel {0}"), {number})
                             : level == 0 ? Fill(tr("panel {0} (brighter)"), {number})
                                          : Fill(tr("panel {0} (darker)"), {number});
    char agreement[16];
    std::snprintf(agreement, sizeof agreement, "%.0f %%", 100 * found.confidence.camera_agreement);
    lines.push_back(Fill(tr("{0}: columns {1}-{2}, rows {3}-{4} of the 761 nm image ({5}); flatness {6}, contrast to "
                            "the surround {7}, cameras agree {8}"),
                         {name, std::to_string(r.x), std::to_string(r.x + r.width - 1), std::to_string(r.y),
                          std::to_string(r.y + r.height - 1), SizeText({r.width, r.height}),
                          Percent(found.confidence.flatness_cv), Percent(found.confidence.contrast), agreement}));
  }
  if (two && proposal.path_radiance_rule) {
    lines.push_back(Fill(tr("the two panels fit the table's reflectances through one path radiance per band, at most "
                            "{0} of the darker panel's radiance"),
                         {Percent(proposal.path_radiance)}));
  } else if (two && proposal.reflectance_mismatch) {
    lines.push_back(Fill(tr("brightness ratio the same in every band within {0}, and within {1} of the ratio of the "
                            "table's reflectances"),
                         {Percent(proposal.ratio_spread - 1), Percent(*proposal.reflectance_mismatch)}));
  } else if (two) {
    lines.push_back(
        Fill(tr("brightness ratio the same in every band within {0}"), {Percent(proposal.ratio_spread - 1)}));
  }
  return lines;
}

}  // namespace rzcal
