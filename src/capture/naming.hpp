#pragma once

// The rig's file naming scheme: every stage finds its files by name alone, so the fixed character
// positions that names are cut at live here and nowhere else.
//
//   RZ300_0001_761nm.tif               raw narrowband image (20 characters)
//   RZ300_0001_VNIR02.tif              raw Bayer image (21 characters)
//   RZ300_0001_(greyboard)_761nm.tif   uniform gray-board capture: "(" at character 11
//   RZ300_0001_Multi.tif               radiance or reflectance product of a capture group
//
// All cuts take a base name (no folder) and behave like slices: a name too short for a cut yields
// what there is, never an error.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace rzcal {

inline constexpr std::string_view kModelPrefix = "RZ300";

enum class CameraType {
  kNarrowband,  // RZ300: 750, 761 and 778 nm
  kBayer,       // VK100: RGB Bayer cameras VNIR01 and VNIR02
};

// Images per capture group (`channel_num`): 3 for a 3-band product, 5 for an 8-band product.
inline constexpr int kChannelNum3Band = 3;
inline constexpr int kChannelNum8Band = 5;

struct CameraSlot {
  std::string_view band_suffix;  // written after the capture field: "750nm", ..., "VNIR02"
  std::string_view band_key;     // the five characters before ".tif": "750nm", ..., "NIR02"
  CameraType type;
  std::array<int, 3> product_bands;  // bands of the 8-band product this camera delivers
  int product_band_count;
};

// Camera slot = position of an image within its capture group. Slot 1 (761 nm) is the reference
// geometry and the only camera with an NU matrix.
inline constexpr int kReferenceSlot = 1;
inline constexpr std::array<CameraSlot, 5> kCameraSlots = {{
    {"750nm", "750nm", CameraType::kNarrowband, {4}, 1},
    {"761nm", "761nm", CameraType::kNarrowband, {5}, 1},
    {"778nm", "778nm", CameraType::kNarrowband, {6}, 1},
    {"VNIR01", "NIR01", CameraType::kBayer, {0, 3}, 2},  // third unmixed band unused
    {"VNIR02", "NIR02", CameraType::kBayer, {1, 2, 7}, 3},
}};

// Wavelengths of the 8-band product's bands 0 to 7. A 3-band product holds bands 4 to 6 of it.
inline constexpr std::array<int, 8> kBandWavelengths_nm = {450, 555, 660, 720, 750, 761, 778, 840};
inline constexpr int kFirstNarrowbandBand = 4;
inline constexpr int kNarrowbandBandCount = 3;

// Where the bands arrive in camera-slot order (750, 761, 778, 450, 720, 555, 660, 840 nm) go in the
// 8-band product.
inline constexpr std::array<int, 8> kProductBandOfArrival = {4, 5, 6, 0, 3, 1, 2, 7};

// Slot of a raw image's camera from its band key; nullopt for a name of no camera.
std::optional<int> SlotOfBandKey(std::string_view band_key);

// The five characters before ".tif" (ninth-last to fifth-last): "761nm", "NIR01".
std::string BandKey(std::string_view base_name);
// The fifth character from the end: 'm' narrowband raw, '1' VNIR01, '2' VNIR02, 'i' product; '\0' for a
// name shorter than five characters.
char Selector(std::string_view base_name);
// A uniform gray-board capture has "(" at character 11.
bool IsUniformName(std::string_view base_name);
// The first 10 characters: "RZ300_0001". Names SIF images, panel windows and date errors.
std::string CaptureName(std::string_view base_name);
// The base name without its last 10 characters: "RZ300_0001" for a narrowband image,
// "RZ300_0001_(greyboard)" for a gray-board one. Row names of the irradiance workbook.
std::string CaptureRowName(std::string_view base_name);
// The first 11 characters, "RZ300_0001_", or 23 for a gray-board capture, "RZ300_0001_(greyboard)_".
// Registration-log entries.
std::string CapturePrefix(std::string_view base_name);

// Product of a capture group, from the base name of its first image: "RZ300_0001_Multi.tif",
// "RZ300_0001_(greyboard)_Multi.tif".
std::string ProductName(std::string_view first_image_name);
// SIF image of a product: "RZ300_0001_SIF.tif", "RZ300_0001_(greyboard)_SIF.tif".
std::string SifName(std::string_view product_name);
// The raw 761 nm image a product was made from: "RZ300_0001_761nm.tif".
std::string Raw761NameOfProduct(std::string_view product_name);
// Position-list entry of a capture group: its capture prefix + "SIF.tif", the name of its SIF image.
std::string PositionListName(std::string_view first_image_name);

}  // namespace rzcal
