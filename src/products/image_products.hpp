#pragma once

// Radiance and reflectance products: one registered band stack per capture group on the 761 nm grid,
// written as a GeoTIFF and tagged with the metadata of the group's 761 nm image.
//
// The per-group work is split into pure steps (convert, register, place, write) so that groups can later
// be converted side by side; the only state carried from group to group is each camera's matrix, which a
// failed registration falls back to.

#include <array>
#include <filesystem>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/listing.hpp"
#include "capture/run_report.hpp"
#include "products/exiftool.hpp"
#include "products/geotiff.hpp"
#include "radiometry/bayer.hpp"
#include "radiometry/narrowband.hpp"
#include "registration/registration.hpp"

namespace rzcal {

// The radiance products' parameters, in the order the product writer has always taken them.
struct RadianceProductsRequest {
  std::filesystem::path tif_input_path;                    // raw captures
  std::filesystem::path tif_output_path_L;                 // radiance folder, made when missing
  std::optional<std::filesystem::path> tif_output_path_f;  // reflectance folder; none: radiance only
  std::filesystem::path NU_input_path;                     // the 761 nm camera's NU matrix file
  std::optional<std::filesystem::path> NU_gray_path;       // uniform gray-board 761 nm image
  int channel_num = 5;                                     // 3 or 5 images per capture group
  std::vector<double> gray_L;                              // panel radiance per product band
  std::vector<double> gray_f;                              // panel reflectance per product band
  std::filesystem::path position_list_folder;              // the run's output folder, where gps.txt goes
  // Skip a capture group whose images cannot be read, converted or tagged, with a line and an error-log
  // entry, instead of stopping at it. A write failure (full disk) stops the call all the same.
  bool keep_going = false;
};

// What a call of the product writer did, for the run's summary.
struct ProductsSummary {
  int groups = 0;                    // capture groups listed
  int products_written = 0;          // radiance products
  std::vector<std::string> skipped;  // per skipped group: its capture and the cause
};

// ExifTool refused a command for one product, most often a tag value taken from the group's 761 nm
// image. Only that group is affected.
class ProductTagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What every group of a call is converted with: read once, from the first capture group.
struct ProductConversions {
  int channel_num = 5;
  cv::Mat nu_matrix;     // 800 x 600 CV_32F
  cv::Mat uniform_gray;  // divides every 761 nm plane; empty without a gray-board image
  std::array<std::optional<NarrowbandConversion>, 3> narrowband;  // slots 0 to 2
  std::array<std::optional<BayerConversion>, 2> bayer;            // slots 3 and 4
};

ProductConversions PrepareProductConversions(const CaptureGroup& first_group, const cv::Mat& nu_matrix,
                                             const std::optional<std::filesystem::path>& gray_board_761nm,
                                             int channel_num);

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

// Registers each camera onto the reference, starting from (and falling back to) `slot_matrices`.
std::vector<CameraRegistration> RegisterCaptureGroup(const ConvertedGroup& group,
                                                     const std::array<cv::Matx33d, 5>& slot_matrices);

// The slot matrices at the start of every call: the default table (the 761 nm slot is the identity).
std::array<cv::Matx33d, 5> DefaultSlotMatrices();

// Puts the reference and every camera's bands, warped with its slot's matrix, into the band stack
// (product band order, CV_64F, 800 x 600), then clips it to 0..1. Planes of cameras missing from the
// group keep their earlier values.
void PlaceBands(const ConvertedGroup& group, const std::array<cv::Matx33d, 5>& slot_matrices,
                std::vector<cv::Mat>& band_stack);

// Clipped radiance times 65535, rounded to nearest with ties to even, as unsigned 16-bit.
cv::Mat QuantiseRadiance(const cv::Mat& clipped_plane);

// Clipped radiance / panel radiance * panel reflectance as 32-bit floats, clipped to 0..1.
cv::Mat ClippedReflectance(const cv::Mat& clipped_plane, double gray_L, double gray_f);

// Bands of the product of `channel_num` images per group: 8 for 5, 3 for 3.
int ProductBandCount(int channel_num);

// Band descriptions of a product: "450nm", ... or "750nm", "761nm", "778nm".
std::vector<std::string> ProductBandNames(int band_count);

// Tag write and DLS write values from the group's 761 nm image.
struct ProductMetadata {
  ProductTags tags;
  DlsTags dls;
};
ProductMetadata ReadProductMetadata(const std::filesystem::path& image_761nm, int channel_num);

// Writes `bands` under a temporary name beside `target`, tags it with ExifTool, and only then renames it
// onto `target`; on any failure nothing appears under `target`. A failed write throws OutputError
// (saying "no space left on device" when that is why); a command ExifTool refuses throws ProductTagError
// naming the product and ExifTool's message.
// `commands` gives the ExifTool commands for the file as written under its temporary name.
using ExifToolCommands = std::function<std::vector<std::vector<std::string>>(const std::filesystem::path& written)>;
void WriteTaggedProduct(const std::filesystem::path& target, const std::vector<NamedPlane>& bands, SampleType type,
                        const ExifToolCommands& commands, ExifToolSession& exiftool);

// The product writer: every capture group of the input folder into a radiance product (and a reflectance
// product when a reflectance folder is given), the error log of failed registrations, and the position
// list. Reports progress per group. Every group must hold one image of each camera in slot order; a
// group that does not is refused before anything is written. Throws on the first group that cannot be
// finished (unless `keep_going`); products finished before it stay.
ProductsSummary cal_Image(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report);

// Reflectance from radiance products made earlier: each product of `tif_input_path` divided band by band
// by the panel radiance and multiplied by the panel reflectance, unclipped, as 32-bit floats, with the
// product's tags copied onto it. `channel_num` is not consulted: each product's band count rules.
void cal_Image_F(const std::filesystem::path& tif_input_path, const std::filesystem::path& tif_output_path_f,
                 int channel_num, const std::vector<double>& gray_L, const std::vector<double>& gray_f,
                 ExifToolSession& exiftool, RunReport& report);

}  // namespace rzcal
