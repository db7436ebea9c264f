/*
 * Decides whether a folder can be used as input and words the feedback the operator gets.
 * CheckInputFolder returns at the first test that fails: images first, then the single .bin
 * matrix, then the gray-board images, whose absence asks for consent instead of refusing. A filled
 * selection in the result means acceptance; InputSummary takes that selection and lists the folder
 * again for its counts. DetectInputType picks the type where none was given.
 */
#include "app/input_selection.hpp"

#include <algorithm>
#include <exception>

#include "capture/listing.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "products/geotiff.hpp"

namespace rzcal {
namespace {

// Leaves selection empty, which is how a caller recognises a refusal. The callers pass true for
// keeps_earlier_selection when the image listing itself fails, and false once a later test does.
InputFolderCheck Refused(std::string warning, std::string detail, bool keeps_earlier_selection) {
  InputFolderCheck check;
  check.warning = std::move(warning);
  check.detail = std::move(detail);
  check.keeps_earlier_selection = keeps_earlier_selection;
  return check;
}

// Describes at most five incomplete captures and counts the others: with 7 of them, five lines are
// followed by "(2 more captures)".
std::string RawCountDetail(const std::filesystem::path& folder, const PathList& raw) {
  if (raw.empty()) return folder.string() + ": no raw images (RZ300_*_750nm.tif ... RZ300_*_VNIR02.tif)";
  std::string detail = folder.string() + ": " + std::to_string(raw.size()) + " raw images";
  const std::vector<std::string> incomplete = DescribeIncompleteCaptures(raw);
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < incomplete.size() && i < kShown; ++i) detail += "\n" + incomplete[i];
  if (incomplete.size() > kShown) detail += "\n(" + std::to_string(incomplete.size() - kShown) + " more captures)";
  return detail;
}

// What to do about a folder without raw images: the sub-folder that holds them, when one does (the
// folder of a flight, not its raw folder, is the usual slip).
std::string NoRawImagesDetail(const std::filesystem::path& folder) {
  // The error_code overload yields an end iterator when the folder cannot be opened, so the loop
  // is skipped and the general naming hint is returned.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_directory(error)) continue;
    std::error_code listing;
    // Opened just to learn whether the sub-folder can be listed; one that cannot is passed over,
    // so a single locked folder does not end the search.
    std::filesystem::directory_iterator probe(entry.path(), listing);
    if (listing) continue;
    if (!getFileName_RZ300(entry.path(), ".tif").empty()) {
      return Fill(tr("its sub-folder {0} holds raw images: choose that folder"), {entry.path().filename().string()});
    }
  }
  return tr("raw images are named RZ300_0001_750nm.tif ... RZ300_0001_VNIR02.tif, five per capture");
}

}  // namespace

InputFolderCheck CheckInputFolder(const std::filesystem::path& folder, InputType type) {
  InputSelection selection;
  selection.tif_input_path = folder;
  if (type == InputType::kRawCaptures) {
    // Before anything is opened: a FIFO named like an image would block the first read for good.
    if (const std::vector<std::string> odd = DescribeNonRegularRawImages(folder); !odd.empty()) {
      std::string detail = folder.string() + ":";
      for (const std::string& line : odd) detail += "\n" + line;
      return Refused(tr("Raw images must be regular files"), detail, true);
    }
    // Five cameras per capture whichever product is wanted.
    const PathList raw = getFileName_RZ300(folder, ".tif");
    // Needs its own test because 0 % 5 is 0, so an empty folder would pass the count check below.
    if (raw.empty())
      return Refused(Fill(tr("No raw images found in {0}"), {folder.string()}), NoRawImagesDetail(folder), true);
    // 12 images leave a remainder of 2 and are refused; 10 pass.
    if (raw.size() % 5 != 0) {
      return Refused("原始DN值影像不完整（影像数量需是5的倍数）！", RawCountDetail(folder, raw), true);
    }
  } else {
    const PathList products = getFileName_RZ300_Multi(folder, ".tif");
    if (products.empty()) return Refused("未找到辐亮度影像！", folder.string() + ": no RZ300_*Multi.tif", true);
    int bands = 0;
    std::string problem;
    try {
      // The first product stands for the folder; the band counts of the others are not read here.
      bands = GeoTiffBandCount(products.front());
      problem = products.front().filename().string() + ": " + std::to_string(bands) + " bands, 3 or 8 expected";
    } catch (const std::exception& error) {
      bands = 0;  // unreadable: refused like a wrong band count
      problem = error.what();
    }
    if (const std::optional<ProductKind> kind = ProductKind::OfBandCount(bands)) {
      selection.channel_num = kind->channel_num();
    } else {
      return Refused("辐亮度影像波段数量不匹配RZ300！", problem, false);
    }
  }

  // Both folder types need exactly one .bin, since nothing here could choose between two.
  const PathList bins = getFileName(folder, ".bin");
  if (bins.empty()) return Refused("未找到校正矩阵bin文件！", folder.string() + ": no file ending in \".bin\"", false);
  if (bins.size() > 1) {
    std::string names;
    for (const auto& bin : bins) names += (names.empty() ? "" : ", ") + bin.filename().string();
    return Refused("存在多个校正矩阵bin文件！", folder.string() + ": " + names, false);
  }
  if (const std::optional<std::string> cause = NotAnImageFileCause(bins.front())) {
    return Refused("校正矩阵bin文件错误！", bins.front().string() + ": " + *cause, false);
  }
  const NuMatrixCheck nu = CheckNuMatrixFile(bins.front());
  if (!nu.matrix) return Refused("校正矩阵bin文件错误！", nu.problem, false);
  selection.NU_input_path = bins.front();

  InputFolderCheck check;
  // A missing gray board still yields a selection, but with both gray paths left empty and the
  // consent flag raised, so the caller has to ask before taking it.
  const PathList boards = getFileName(folder, "(greyboard)_761nm.tif");
  if (boards.empty()) {
    check.needs_gray_board_consent = true;
    check.detail = folder.string() + ": no RZ300_*_(greyboard)_761nm.tif";
  } else {
    selection.NU_gray_path = boards.front();
    selection.uniform_gray_path = getFileName_uniform(folder, ".tif");
  }
  check.selection = std::move(selection);
  return check;
}

std::string InputSummary(const InputSelection& selection, InputType type, int channel_num) {
  // A channel_num that matches no product kind is reported with the eight-band count.
  const std::string bands =
      std::to_string(ProductKind::TryOfChannelNum(channel_num).value_or(ProductKind::EightBand()).band_count());
  if (type == InputType::kRadianceProducts) {
    return Fill(tr("Input: {0} radiance products of {1} bands in {2}"),
                {std::to_string(getFileName_RZ300_Multi(selection.tif_input_path, ".tif").size()), bands,
                 selection.tif_input_path.string()});
  }
  const PathList raw = getFileName_RZ300(selection.tif_input_path, ".tif");
  // Gray-board images are raw by name and so are counted in raw: 65 raw images, 5 of them
  // gray-board, give 65 / 5 - 1 = 12 capture groups.
  const std::size_t uniform = selection.uniform_gray_path.size() / 5;
  return Fill(
      tr("Input: {0} capture groups, {1} bands, NU matrix {2}, {3}"),
      {std::to_string(raw.size() / 5 - uniform), bands, selection.NU_input_path.filename().string(),
       selection.NU_gray_path ? tr("gray-board image found") : tr("no gray-board image, so no uniformity correction")});
}

std::string PanelImagesSummary(bool ground, std::size_t images, int channel_num) {
  // Integer division counts whole groups, so channel_num must not be zero: 10 images at 5 per
  // group give 2.
  return Fill(tr("{0} panel images: {1} images in {2} groups"),
              {ground ? tr("Ground") : tr("Airborne"), std::to_string(images),
               std::to_string(images / static_cast<std::size_t>(channel_num))});
}

std::string MarkingSummary(bool ground, int levels, std::size_t groups) {
  return Fill(tr("{0} panels: {1} level(s) marked in {2} group(s)"),
              {ground ? tr("Ground") : tr("Airborne"), std::to_string(levels), std::to_string(groups)});
}

InputType DetectInputType(const std::filesystem::path& folder) {
  // A run leaves the gray-board image it took beside its products: raw by name, but no capture.
  const PathList raw = getFileName_RZ300(folder, ".tif");
  // Also true for an empty list, so a folder with no raw image at all goes on to the product test
  // below; one holding neither kind comes out as raw captures.
  const bool no_capture = std::all_of(raw.begin(), raw.end(), [](const std::filesystem::path& image) {
    return IsUniformGrayBoardName(image.filename().string());
  });
  if (no_capture && !getFileName_RZ300_Multi(folder, ".tif").empty()) {
    return InputType::kRadianceProducts;
  }
  return InputType::kRawCaptures;
}

}  // namespace rzcal
