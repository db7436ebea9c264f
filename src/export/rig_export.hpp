#pragma once

// A run's products as photogrammetry tools take a multispectral rig: one single-band TIFF per capture
// and band, tagged with the band, the rig camera and the capture it belongs to, so that structure from
// motion groups the bands of one capture and mosaics each band.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/product_kind.hpp"

namespace rzcal {

class ExifToolSession;

// One band of the rig as the exported images name it.
struct RigBand {
  int wavelength_nm;
  const char* band_name;  // unique, letters first: readers sanitise names to letters and digits
  double fwhm_nm;
  int rig_camera_index;  // 0 for the 761 nm band, the grid every band is registered to
};

// The bands of a product of `kind`, in product band order.
std::vector<RigBand> RigBandsOf(ProductKind kind);

inline constexpr const char* kRigName = "RZ300-MULTI";
// The camera namespace multispectral readers know the band and rig tags by.
inline constexpr const char* kCameraNamespace = "http://pix4d.com/camera/1.0/";
// The record of an export that a later export into the same folder recognises.
inline constexpr const char* kExportManifestName = "rzcal-export.json";

// The export's own name for a capture's band: "RZ300_0001_NIR840.tif", so a listing sorts by capture.
std::string ExportFileName(const std::string& capture, const RigBand& band);

// The capture's identifier: the same for all its bands and for every export of the same products
// (a name-based UUID of the capture's name, time and position, as 32 hexadecimal digits).
std::string CaptureUuid(const std::string& capture, const std::string& date_time, const std::string& position);

// The nodata sample of 16-bit images of floating-point bands that have nodata or values that are not
// numbers.
inline constexpr double kExportNodata16 = 65535;

struct ExportOptions {
  std::filesystem::path run_output;  // a run's output folder
  std::filesystem::path destination;
  bool radiance = false;       // the radiance products instead of the reflectance ones
  bool float_samples = false;  // 32-bit float samples instead of 16-bit with scale and offset
  int threads = 0;             // reading and writing beside the ExifTool session; 0: up to 4, one per core
};

struct ExportResult {
  std::filesystem::path products_folder;
  int captures = 0;      // products exported
  int files = 0;         // single-band images written
  int left_out = 0;      // gray-board products, calibration images and not flight images
  std::vector<std::string> unreadable;  // "name: cause" of products skipped
};

// Why an export did not start; nothing was written.
class ExportRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the folders (throws ExportRefusal before writing anything), then writes every product's bands
// into the destination, each under a temporary name until tagged. `progress(done, total)` is called
// after each product. Throws OutputError when the destination cannot be written.
ExportResult ExportRig(const ExportOptions& options, ExifToolSession& exiftool,
                       const std::function<void(int, int)>& progress = {});

}  // namespace rzcal
