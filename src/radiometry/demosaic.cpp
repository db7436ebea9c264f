#include "radiometry/demosaic.hpp"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace rzcal {
namespace {

// Widest reach of any kernel from its centre. Every row is stored with this many zeros on each side, so
// the zero continuation of the image costs no branches in the inner loops.
constexpr int kMargin = 3;

// One row with kMargin zeros on each side, which are never written; data() is its column 0.
class PaddedRow {
 public:
  explicit PaddedRow(int cols) : storage_(cols + 2 * kMargin, 0.0) {}
  double* data() { return storage_.data() + kMargin; }
  const double* data() const { return storage_.data() + kMargin; }

 private:
  std::vector<double> storage_;
};

// The few rows of a plane around the current output row, in a ring. Rows outside the image read as
// zeros. The output row y reads mosaic rows y-3 to y+4 (the last for the column gradient at y+2).
class RowRing {
 public:
  RowRing(int rows, int cols) : rows_(rows), slots_(kSlots, PaddedRow(cols)), zeros_(cols) {}

  const double* operator[](int y) const { return y < 0 || y >= rows_ ? zeros_.data() : slots_[y % kSlots].data(); }
  double* Slot(int y) { return slots_[y % kSlots].data(); }

 private:
  static constexpr int kSlots = 8;

  int rows_;
  std::vector<PaddedRow> slots_;
  PaddedRow zeros_;
};

// The per-row intermediates.
struct Scratch {
  explicit Scratch(int cols)
      : activity_sum(cols),
        weight(cols),
        pair(cols),
        cross(cols),
        green_row(cols),
        green_column(cols),
        cross_row(cols),
        cross_column(cols) {}

  PaddedRow activity_sum;  // gradient differences summed down the activity kernel's columns
  PaddedRow weight;        // w, the weight of the row estimates
  PaddedRow pair;          // the mosaic rows above plus below
  PaddedRow cross;         // the cross-colour kernel's outer taps applied down each column
  PaddedRow green_row, green_column;
  PaddedRow cross_row, cross_column;  // the outer taps' part of the cross-colour estimates, /16
};

// Row r of |row gradient| - |column gradient|, from mosaic rows r-2 to r+2.
void GradientDifference(const RowRing& m, int r, int cols, double* out) {
  const double* up = m[r - 2];
  const double* mid = m[r];
  const double* down = m[r + 2];
  for (int x = 0; x < cols; ++x) {
    out[x] = std::abs(2.0 * mid[x] - mid[x - 2] - mid[x + 2]) - std::abs(2.0 * mid[x] - up[x] - down[x]);
  }
}

// The activity kernel is 0.5 * (1,2,1) x (1,2,1) on even offsets, and w needs only the difference of the
// row and column activities, so both are filtered at once.
void Weights(const RowRing& difference, int y, int cols, Scratch& scratch) {
  const double* d0 = difference[y - 2];
  const double* d1 = difference[y];
  const double* d2 = difference[y + 2];
  double* s = scratch.activity_sum.data();
  for (int x = 0; x < cols; ++x) s[x] = d0[x] + 2.0 * d1[x] + d2[x];
  double* w = scratch.weight.data();
  for (int x = 0; x < cols; ++x) w[x] = 0.001 * (0.5 * (s[x - 2] + 2.0 * s[x] + s[x + 2]));
  // Three loops, so that the arithmetic around the exponential is vectorised.
  for (int x = 0; x < cols; ++x) w[x] = std::exp(w[x]);
  for (int x = 0; x < cols; ++x) w[x] = 1.0 / (1.0 + w[x]);
}

// The cross-colour kernel is the green kernel's row plus the same five outer taps on the rows above and
// below, and the green-site kernel's outer taps are those taps times -1/4. So with c, the outer taps
// applied to the pixel's two neighbouring rows (or columns), x = g + c/16 and s = M - c/16.
void Estimates(const RowRing& m, int y, int cols, Scratch& scratch) {
  const double* m0 = m[y];
  const double* u1 = m[y - 1];
  const double* d1 = m[y + 1];
  const double* u2 = m[y - 2];
  const double* d2 = m[y + 2];
  const double* u3 = m[y - 3];
  const double* d3 = m[y + 3];
  double* p = scratch.pair.data();
  double* c = scratch.cross.data();
  for (int x = 0; x < cols; ++x) {
    p[x] = u1[x] + d1[x];
    c[x] = 4.0 * p[x] - 2.0 * (u2[x] + d2[x]) - 4.0 * m0[x];
  }
  double* gr = scratch.green_row.data();
  double* gc = scratch.green_column.data();
  double* xr = scratch.cross_row.data();
  double* xc = scratch.cross_column.data();
  for (int x = 0; x < cols; ++x) {
    gr[x] =
        ((m0[x - 3] + m0[x + 3]) - 4.0 * (m0[x - 2] + m0[x + 2]) + 7.0 * (m0[x - 1] + m0[x + 1]) + 8.0 * m0[x]) / 16.0;
    gc[x] = ((u3[x] + d3[x]) - 4.0 * (u2[x] + d2[x]) + 7.0 * p[x] + 8.0 * m0[x]) / 16.0;
    xr[x] = (4.0 * (p[x - 1] + p[x + 1]) - 2.0 * (p[x - 2] + p[x + 2]) - 4.0 * p[x]) / 16.0;
    xc[x] = (c[x - 1] + c[x + 1]) / 16.0;
  }
}

double Blend(double w, double along_row, double along_column) { return w * along_row + (1.0 - w) * along_column; }

// Blue and red sites take green and the other colour from the green and cross-colour estimates; green
// sites take blue and red from a green estimate and a green-site estimate.
void Assemble(const double* m0, int y, int cols, const Scratch& scratch, DemosaicedPlanes& planes) {
  const double* w = scratch.weight.data();
  const double* gr = scratch.green_row.data();
  const double* gc = scratch.green_column.data();
  const double* xr = scratch.cross_row.data();
  const double* xc = scratch.cross_column.data();
  const bool blue_row = y % 2 == 0;
  double* own = (blue_row ? planes.B : planes.R).ptr<double>(y);    // the colour sampled on this row
  double* other = (blue_row ? planes.R : planes.B).ptr<double>(y);  // the colour sampled on the rows around
  double* g = planes.G.ptr<double>(y);
  for (int x = 0; x < cols; x += 2) {
    const int c = blue_row ? x : x + 1;  // blue or red site
    own[c] = m0[c];
    g[c] = Blend(w[c], gr[c], gc[c]);
    other[c] = Blend(w[c], gr[c] + xr[c], gc[c] + xc[c]);

    const int n = blue_row ? x + 1 : x;  // green site
    own[n] = Blend(w[n], gr[n], m0[n] - xc[n]);
    g[n] = m0[n];
    other[n] = Blend(w[n], m0[n] - xr[n], gc[n]);
  }
}

}  // namespace

DemosaicedPlanes HLD1(const cv::Mat& mosaic) {
  if (mosaic.empty() || mosaic.channels() != 1 || mosaic.rows % 2 != 0 || mosaic.cols % 2 != 0) {
    throw std::invalid_argument("HLD1 needs a one-channel mosaic of even, non-zero height and width");
  }
  const int rows = mosaic.rows;
  const int cols = mosaic.cols;

  RowRing m(rows, cols);           // the mosaic as double
  RowRing difference(rows, cols);  // |row gradient| - |column gradient|
  Scratch scratch(cols);
  auto load = [&](int y) {
    if (y >= rows) return;
    cv::Mat row(1, cols, CV_64F, m.Slot(y));
    mosaic.row(y).convertTo(row, CV_64F);
  };
  auto gradients = [&](int r) {
    if (r < rows) GradientDifference(m, r, cols, difference.Slot(r));
  };

  for (int y = 0; y < 4; ++y) load(y);
  for (int r = 0; r < 2; ++r) gradients(r);
  DemosaicedPlanes planes{cv::Mat(rows, cols, CV_64F), cv::Mat(rows, cols, CV_64F), cv::Mat(rows, cols, CV_64F)};
  for (int y = 0; y < rows; ++y) {
    load(y + 4);
    gradients(y + 2);
    Weights(difference, y, cols, scratch);
    Estimates(m, y, cols, scratch);
    Assemble(m[y], y, cols, scratch, planes);
  }
  return planes;
}

}  // namespace rzcal
