/*
 * Lists a folder's images by name, cuts a listing into capture groups and puts into words what is
 * missing or misplaced. The getFileName listers share ListFolder, which takes the sorted entry
 * names, drops folders and applies the suffix and the lister's own rule; they differ in that rule
 * alone. GroupCaptures goes purely by position, so it relies on this sorted order.
 * DescribeMisfiledGroup judges one group slot by slot, while DescribeIncompleteCaptures sorts a
 * whole listing by capture name and needs no grouping first.
 */
#include "capture/listing.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "capture/naming.hpp"
#include "core/errors.hpp"

namespace rzcal {
namespace {

bool EndsWith(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsRigImage(std::string_view name) { return name.starts_with(kModelPrefix); }

// The fifth character from the end tells the images apart: "RZ300_0001_761nm.tif" gives 'm' and
// "RZ300_0001_VNIR02.tif" gives '2'. A product such as "RZ300_0001_Multi.tif" gives 'i' and is
// left out.
bool IsRawImageName(std::string_view name) {
  const char selector = Selector(name);
  return IsRigImage(name) && (selector == 'm' || selector == '1' || selector == '2');
}

std::vector<std::string> SortedNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, and grouping by position needs a fixed one. '(' sorts
  // before the digits, so "RZ300_0001_(greyboard)_750nm.tif" comes before "RZ300_0001_750nm.tif".
  std::sort(names.begin(), names.end());
  return names;
}

template <typename Rule>
PathList ListFolder(const std::filesystem::path& folder, std::string_view suffix, Rule rule) {
  PathList paths;
  for (const std::string& name : SortedNames(folder)) {
    std::filesystem::path path = folder / name;
    // is_directory follows links, so a link to a folder is a folder too.
    std::error_code ignored;
    // With the error_code overload a failed query does not throw; it answers false, so an entry
    // whose type cannot be read stays in the listing.
    if (std::filesystem::is_directory(path, ignored)) continue;
    if (EndsWith(name, suffix) && rule(std::string_view(name))) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace

PathList getFileName(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view) { return true; });
}

bool IsUniformGrayBoardName(std::string_view name) {
  // The length test must come before substr, which throws when its start lies past the end of the
  // name.
  return IsRigImage(name) && name.size() >= 22 && name.substr(11, 11) == "(greyboard)";
}

PathList getFileName_uniform(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, IsUniformGrayBoardName);
}

PathList getFileName_RZ300(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, IsRawImageName);
}

PathList getFileName_RZ300_Multi(const std::filesystem::path& folder, std::string_view suffix) {
  return ListFolder(folder, suffix, [](std::string_view name) { return IsRigImage(name) && Selector(name) == 'i'; });
}

PathList getFileName_no_VK100(const std::filesystem::path& folder, std::string_view suffix) {
  // The 'N' test looks at the whole name, not just the band field, so a capital 'N' anywhere in it
  // excludes the image.
  return ListFolder(folder, suffix, [](std::string_view name) {
    return name.find('N') == std::string_view::npos && IsRigImage(name) && Selector(name) == 'm';
  });
}

std::vector<std::string> DescribeNonRegularRawImages(const std::filesystem::path& folder) {
  std::vector<std::string> problems;
  // Walks the plain names instead of calling ListFolder, which would drop a folder named like an
  // image before its cause could be asked for.
  for (const std::string& name : SortedNames(folder)) {
    if (!EndsWith(name, ".tif") || !IsRawImageName(name)) continue;
    if (const std::optional<std::string> cause = NotAnImageFileCause(folder / name)) {
      problems.push_back(name + ": " + *cause);
    }
  }
  return problems;
}

std::vector<CaptureGroup> GroupCaptures(const PathList& listing, int channel_num) {
  // A step of zero would keep the loop below from ever advancing.
  if (channel_num <= 0) throw std::invalid_argument("channel_num must be positive");
  std::vector<CaptureGroup> groups;
  // Seven images with channel_num 3 give the ranges 0 to 2, 3 to 5 and 6 alone; the min keeps the
  // last range inside the listing.
  for (std::size_t first = 0; first < listing.size(); first += channel_num) {
    const std::size_t last = std::min(listing.size(), first + channel_num);
    groups.push_back({static_cast<int>(groups.size()), PathList(listing.begin() + first, listing.begin() + last)});
  }
  return groups;
}

std::string CaptureStem(std::string_view base_name) {
  const std::size_t cut = base_name.rfind('_');
  return std::string(cut == std::string_view::npos ? base_name : base_name.substr(0, cut));
}

// The first image decides which capture the group stands for, and the others are measured against
// it. If RZ300_0001 lacks its 761 nm image, a group of three holds its 750 and 778 nm images and
// the next capture's 750 nm one: "RZ300_0001: no image of camera 761nm; images of another capture:
// RZ300_0002_750nm.tif".
std::optional<std::string> DescribeMisfiledGroup(const CaptureGroup& group, int channel_num) {
  const std::string stem = group.images.empty() ? std::string() : CaptureStem(group.images.front().filename().string());
  bool in_order = static_cast<int>(group.images.size()) == channel_num;
  for (std::size_t slot = 0; in_order && slot < group.images.size(); ++slot) {
    const std::string name = group.images[slot].filename().string();
    in_order = BandKey(name) == kCameraSlots[slot].band_key && CaptureStem(name) == stem;
  }
  if (in_order) return std::nullopt;

  std::vector<bool> present(channel_num, false);
  std::string foreign, unknown;
  for (const std::filesystem::path& image : group.images) {
    const std::string name = image.filename().string();
    const std::optional<int> slot = SlotOfBandKey(BandKey(name));
    if (CaptureStem(name) != stem) {
      foreign += (foreign.empty() ? "" : ", ") + name;
    } else if (!slot || *slot >= channel_num) {
      // A camera outside the group's slots lands here too: with channel_num 3, a VNIR01 image
      // (slot 3) is listed as naming no camera.
      unknown += (unknown.empty() ? "" : ", ") + name;
    } else {
      present[*slot] = true;
    }
  }
  std::string text = stem + ":";
  std::string missing;
  for (int slot = 0; slot < channel_num; ++slot) {
    if (!present[slot]) missing += " " + std::string(kCameraSlots[slot].band_suffix);
  }
  std::string separator = " ";
  if (!missing.empty()) text += " no image of camera" + missing, separator = "; ";
  if (!foreign.empty()) text += separator + "images of another capture: " + foreign, separator = "; ";
  if (!unknown.empty()) text += separator + "images that name no camera: " + unknown, separator = "; ";
  // The separator is still a blank only if none of the three lists had an entry: each camera is
  // present, but the order or the number of images is wrong.
  if (separator == " ") text += " images out of camera order";
  return text;
}

std::vector<std::string> DescribeIncompleteCaptures(const PathList& raw_images) {
  std::map<std::string, std::map<int, int>> cameras_of_capture;
  std::map<std::string, std::vector<std::string>> unknown_of_capture;
  for (const std::filesystem::path& image : raw_images) {
    const std::string name = image.filename().string();
    const std::optional<int> slot = SlotOfBandKey(BandKey(name));
    if (slot) {
      ++cameras_of_capture[CaptureStem(name)][*slot];
    } else {
      unknown_of_capture[CaptureStem(name)].push_back(name);
      // Creates the capture's entry without counting a camera. Otherwise a capture made up only of
      // unknown names would be missing from the loop below, which walks this map.
      cameras_of_capture[CaptureStem(name)];
    }
  }
  std::vector<std::string> problems;
  for (const auto& [capture, cameras] : cameras_of_capture) {
    std::string missing, twice;
    // Checks all five slots whatever product is planned, so a listing of narrowband images alone
    // reports VNIR01 and VNIR02 as missing for each capture.
    for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
      const auto found = cameras.find(slot);
      const int count = found == cameras.end() ? 0 : found->second;
      if (count == 0) missing += " " + std::string(kCameraSlots[slot].band_suffix);
      if (count > 1) twice += " " + std::string(kCameraSlots[slot].band_suffix);
    }
    std::string text;
    if (!missing.empty()) text += "no image of camera" + missing;
    if (!twice.empty()) text += (text.empty() ? "" : "; ") + std::string("more than one image of camera") + twice;
    for (const std::string& name : unknown_of_capture[capture]) {
      text += (text.empty() ? "" : "; ") + name + " names no camera";
    }
    if (!text.empty()) problems.push_back(capture + ": " + text);
  }
  return problems;
}

void create_directory(const std::filesystem::path& folder) { std::filesystem::create_directories(folder); }

}  // namespace rzcal
