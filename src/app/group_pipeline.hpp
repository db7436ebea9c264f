#pragma once

// The run's loop over capture groups: listing and grouping the raw images, the per-group steps (convert,
// register, place, write), the slot matrices carried in group order for a failed registration to fall back
// to, the error log and the position list. `cal_Image` and `cal_Image_F` are the run's calls into it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/group_stages.hpp"
#include "app/shards.hpp"
#include "core/run_report.hpp"
#include "products/exiftool.hpp"

namespace rzcal {

// What the image stage (cal_Image) is asked to make, and from what.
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
  // Threads for the capture groups, computed side by side (conversion, metadata, feature registration);
  // 1: one after the other on the calling thread, and no library threads either. The products are the
  // same for any number.
  int threads = 1;
  RegistrationMode registration_mode = RegistrationMode::kExact;
  // One shard of a run divided for a cluster: products of its range of the listed capture groups only.
  // The groups before the range are registered, without writing or logging anything of them, as far back
  // as the slot matrices a whole run would carry into the range depend on them.
  std::optional<ShardSpec> shard;
  // Where registration.csv and error.log go; none: the radiance folder.
  std::optional<std::filesystem::path> side_files_folder;
};

// What a call of the image stage did, for the run's summary.
struct ProductsSummary {
  int groups = 0;                     // capture groups listed
  GroupRange range;                   // the listed groups products were made of: all but in a shard
  int products_written = 0;           // radiance products
  std::vector<std::string> products;  // base names of the radiance products written, in group order
  std::vector<std::string> skipped;   // per skipped group: its capture and the cause
  // Per camera that kept an earlier matrix because its registration failed: "RZ300_0003 VNIR01".
  std::vector<std::string> fallbacks;
  // Uniform gray-board captures: nothing to register by, so their cameras keep their matrices, as meant.
  std::vector<std::string> gray_boards;
};

// The steps of a call, in the order they run for each capture group; kSetUp (NU matrix, calibration
// records, gray-board plane, copies) and kPositionList belong to no group.
enum class GroupStep {
  kSetUp,
  kConvert,
  kReadMetadata,
  kRegister,
  kPlace,
  kMeasureResidual,  // each camera's misalignment left, for the registration report
  kWriteRadiance,
  kWriteReflectance,
  kPositionList
};
std::string_view GroupStepName(GroupStep step);

// Told after every step: the group's index in the listing (-1 for kSetUp and kPositionList), the step and
// its wall time in seconds. For the flight benchmark; a run passes none.
using GroupStepHook = std::function<void(int group, GroupStep step, double seconds)>;

// Every capture group of the input folder into a radiance product (and a reflectance product when a
// reflectance folder is given), the error log of failed registrations, the position list, and
// "registration.csv" in the radiance folder: one row per product and registered camera. Reports
// progress per group. Every group must hold one image of each camera in slot order; a group that does not
// is refused before anything is written. Throws on the first group that cannot be finished (unless
// `keep_going`); products finished before it stay.
ProductsSummary RunGroupPipeline(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report,
                                 const GroupStepHook& hook = {});

// The run's image stage: RunGroupPipeline without a hook.
ProductsSummary cal_Image(const RadianceProductsRequest& request, ExifToolSession& exiftool, RunReport& report);

// Reflectance from radiance products made earlier: each product of `tif_input_path` divided band by band
// by the panel radiance and multiplied by the panel reflectance, unclipped, as 32-bit floats, with the
// product's tags copied onto it. `channel_num` is not consulted: each product's band count rules. Returns
// how many were written.
int cal_Image_F(const std::filesystem::path& tif_input_path, const std::filesystem::path& tif_output_path_f,
                int channel_num, const std::vector<double>& gray_L, const std::vector<double>& gray_f,
                ExifToolSession& exiftool, RunReport& report);

}  // namespace rzcal
