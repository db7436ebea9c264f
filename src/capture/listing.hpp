#pragma once

// Listers select a folder's files by name. Each takes a folder and a suffix and returns the paths
// (folder joined with the base name) of the entries that are not folders, whose base names end in the
// suffix (case counts) and pass the lister's rule, in ascending byte order of base name. Ascending order
// keeps the images of one capture together in slot order (750nm, 761nm, 778nm, VNIR01, VNIR02) and puts a
// uniform gray-board capture right before the ordinary capture with the same capture field.
//
// A folder that cannot be read throws std::filesystem::filesystem_error; the caller decides.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rzcal {

using PathList = std::vector<std::filesystem::path>;

// No rule beyond the suffix (".bin" for the NU matrix file, "(greyboard)_761nm.tif").
PathList getFileName(const std::filesystem::path& folder, std::string_view suffix);
// Uniform gray-board images: "RZ300" prefix and "(greyboard)" at characters 11 to 21.
bool IsUniformGrayBoardName(std::string_view name);
PathList getFileName_uniform(const std::filesystem::path& folder, std::string_view suffix);
// Raw images of all five cameras: "RZ300" prefix, fifth-last character 'm', '1' or '2'.
PathList getFileName_RZ300(const std::filesystem::path& folder, std::string_view suffix);
// Products: "RZ300" prefix, fifth-last character 'i' ("Multi.tif").
PathList getFileName_RZ300_Multi(const std::filesystem::path& folder, std::string_view suffix);
// Narrowband raw images only: no capital 'N', "RZ300" prefix, fifth-last character 'm'.
PathList getFileName_no_VK100(const std::filesystem::path& folder, std::string_view suffix);

// The entries of `folder` named like raw images that are no regular file ("RZ300_0002_761nm.tif: not a
// regular file (a FIFO)"), decided without opening them; the listers skip folders and keep the rest.
std::vector<std::string> DescribeNonRegularRawImages(const std::filesystem::path& folder);

// `channel_num` consecutive entries of a raw-image listing; images[slot] is the image of camera slot.
struct CaptureGroup {
  int index = 0;
  PathList images;
};

// Groups a listing into capture groups of `channel_num` images. A trailing remainder shorter than
// `channel_num` comes back as a last, incomplete group so that callers can report it instead of
// silently dropping files.
std::vector<CaptureGroup> GroupCaptures(const PathList& listing, int channel_num);

// The capture an image belongs to: its base name up to the last "_" ("RZ300_0001",
// "RZ300_0001_(greyboard)"). Images of one capture share it whatever their camera.
std::string CaptureStem(std::string_view base_name);

// Why a capture group does not hold one image of each camera in slot order, or nullopt when it does.
// Groups are cut by position in the listing, so one missing image hands every later group the wrong
// cameras; the text names the capture, the missing cameras and the images that belong elsewhere.
std::optional<std::string> DescribeMisfiledGroup(const CaptureGroup& group, int channel_num);

// The captures of a raw listing that lack a camera or hold a camera twice, as "RZ300_0002: no VNIR01"
// lines; empty when every capture is complete. For refusals that must say which file is missing.
std::vector<std::string> DescribeIncompleteCaptures(const PathList& raw_images);

// Makes the folder and every missing parent; nothing when it exists. Call it qualified
// (rzcal::create_directory): with a path argument, unqualified lookup also finds
// std::filesystem::create_directory, which makes no parents.
void create_directory(const std::filesystem::path& folder);

}  // namespace rzcal
