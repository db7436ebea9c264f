/*
 * Cuts band keys, capture names and output file names out of base names at fixed character
 * positions. Most cuts go through Slice, which clamps; Selector and IsUniformName index directly
 * after a length check. IsUniformName selects the longer cut for gray-board names, and the
 * product, SIF and raw 761 nm names are such a cut plus a fixed ending.
 */
#include "capture/naming.hpp"

#include <algorithm>

namespace rzcal {
namespace {

// Python-style slice [begin, end) with negative positions counted from the end, clamped to the name.
std::string Slice(std::string_view name, long begin, long end) {
  const long size = static_cast<long>(name.size());
  if (begin < 0) begin += size;
  if (end < 0) end += size;
  begin = std::clamp(begin, 0L, size);
  end = std::clamp(end, 0L, size);
  // An inverted range must stop here: its negative length would become a huge unsigned count, and
  // substr would return the rest of the name.
  if (end <= begin) return {};
  return std::string(name.substr(begin, end - begin));
}

std::string Head(std::string_view name, long count) { return Slice(name, 0, count); }

constexpr long kCaptureNameLength = 10;
constexpr long kUniformCaptureNameLength = 22;  // "RZ300_0001_(greyboard)"

}  // namespace

// Keys are compared whole, so "NIR02" finds slot 4 while the written suffix "VNIR02" finds none.
std::optional<int> SlotOfBandKey(std::string_view band_key) {
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    if (kCameraSlots[slot].band_key == band_key) return slot;
  }
  return std::nullopt;
}

// In the 20 characters of "RZ300_0001_761nm.tif" the cut runs from 11 to 16. For "a.tif" it is -4
// to 1, clamped to 0 to 1, which gives "a".
std::string BandKey(std::string_view base_name) { return Slice(base_name, -9, -4); }

char Selector(std::string_view base_name) { return base_name.size() < 5 ? '\0' : base_name[base_name.size() - 5]; }

bool IsUniformName(std::string_view base_name) { return base_name.size() > 11 && base_name[11] == '('; }

std::string CaptureName(std::string_view base_name) { return Head(base_name, kCaptureNameLength); }

std::string CaptureRowName(std::string_view base_name) { return Slice(base_name, 0, -10); }

// "RZ300_0001_" or "RZ300_0001_(greyboard)_": a gray-board capture named by its first 11 characters would
// be taken for capture 0001.
std::string CapturePrefix(std::string_view base_name) { return Head(base_name, IsUniformName(base_name) ? 23 : 11); }

std::string ProductName(std::string_view first_image_name) { return CapturePrefix(first_image_name) + "Multi.tif"; }

// The cut ends before the underscore that CapturePrefix keeps, so the ending has to bring its own.
std::string SifName(std::string_view product_name) {
  return Head(product_name, IsUniformName(product_name) ? kUniformCaptureNameLength : kCaptureNameLength) + "_SIF.tif";
}

std::string Raw761NameOfProduct(std::string_view product_name) {
  return Head(product_name, IsUniformName(product_name) ? kUniformCaptureNameLength : kCaptureNameLength) +
         "_761nm.tif";
}

std::string PositionListName(std::string_view first_image_name) { return CapturePrefix(first_image_name) + "SIF.tif"; }

}  // namespace rzcal
