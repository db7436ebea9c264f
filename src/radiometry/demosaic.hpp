#pragma once

// Directional demosaicing of the Bayer cameras' mosaics. Phases: blue at (even row, even column), G1 at
// (even, odd), G2 at (odd, even), red at (odd, odd).

#include <opencv2/core/mat.hpp>

namespace rzcal {

struct DemosaicedPlanes {
  cv::Mat B, G, R;  // CV_64F, the mosaic's size
};

// Each missing colour is estimated along the row and along the column; the two estimates are blended
// with a per-pixel weight that favours the direction in which the mosaic varies less. The mosaic may hold
// any numeric type, one channel, even height and width; outside its border it continues with zeros.
// Throws std::invalid_argument for another shape.
DemosaicedPlanes HLD1(const cv::Mat& mosaic);

}  // namespace rzcal
