#pragma once

// One product on disk: the stored values of a radiance or reflectance band stack, the metadata taken from
// a capture group's 761 nm image, and the GeoTIFF written under a temporary name, tagged by ExifTool and
// only then given its name.

#include <filesystem>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "capture/metadata.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"

namespace rzcal {

// ExifTool refused a command for one product, most often a tag value taken from the group's 761 nm
// image. Only that product's capture group is affected.
class ProductTagError : public FileError {
 public:
  ProductTagError(const std::filesystem::path& product, const std::string& cause)
      : FileError(product, product.filename().string() + ": " + cause) {}
};

// Clipped radiance times 65535, rounded to nearest with ties to even, as unsigned 16-bit.
cv::Mat QuantiseRadiance(const cv::Mat& clipped_plane);

// Clipped radiance / panel radiance * panel reflectance as 32-bit floats, clipped to 0..1.
cv::Mat ClippedReflectance(const cv::Mat& clipped_plane, double gray_L, double gray_f);

// Tag write and DLS write values from the group's 761 nm image.
struct ProductMetadata {
  ProductTags tags;
  DlsTags dls;
};
ProductMetadata ReadProductMetadata(const std::filesystem::path& image_761nm, ProductKind kind);
// The tag write's values found in `info` (a raw image's or a product's), all but the image description.
// Throws CaptureError when the position is missing.
ProductTags ProductTagsOf(const MetadataDictionary& info);
// A tag's value as ExifTool text.
std::string TagText(const TagValue& value);

// Writes `bands` under a temporary name beside `target`, tags it with ExifTool, and only then renames it
// onto `target`; on any failure nothing appears under `target`. A failed write throws OutputError
// (saying "no space left on device" when that is why); a command ExifTool refuses throws ProductTagError
// naming the product and ExifTool's message.
// `commands` gives the ExifTool commands for the file as written under its temporary name.
using ExifToolCommands = std::function<std::vector<std::vector<std::string>>(const std::filesystem::path& written)>;
void WriteTaggedProduct(const std::filesystem::path& target, const std::vector<NamedPlane>& bands, SampleType type,
                        const ExifToolCommands& commands, ExifToolSession& exiftool);

// Copies `file` into `folder` under its own name (complete or not at all); nothing when it is already
// there. Throws OutputError when it cannot be written.
void CopyIntoFolder(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace rzcal
