// rzcal list FOLDER [--bands 3|8]: what a raw capture folder holds, as a run would see it.

#include <cstdint>
#include <filesystem>
#include <iomanip>

#include "capture/listing.hpp"
#include "capture/naming.hpp"
#include "capture/nu_matrix.hpp"
#include "capture/product_kind.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"

namespace rzcal::cli {
namespace {

void PrintNuMatrix(const std::filesystem::path& folder, std::ostream& out) {
  const PathList files = getFileName(folder, ".bin");
  if (files.empty()) {
    out << "NU matrix file: none (a raw folder needs exactly one \".bin\" file)\n";
    return;
  }
  for (const auto& file : files) {
    out << "NU matrix file: " << file.filename().string();
    // Each file is checked even when there are several, so the output tells which of them read as
    // a matrix.
    const NuMatrixCheck check = CheckNuMatrixFile(file);
    if (check.matrix) {
      out << "  reads as a " << kNuMatrixRows << " x " << kNuMatrixCols << " matrix\n";
    } else {
      out << "  REFUSED: " << check.problem << "\n";
    }
  }
  if (files.size() > 1) out << "  (" << files.size() << " \".bin\" files: a raw folder needs exactly one)\n";
}

void PrintUniformImages(const std::filesystem::path& folder, std::ostream& out) {
  const PathList images = getFileName_uniform(folder, ".tif");
  out << "Uniform gray-board images: " << images.size() << "\n";
  for (const auto& image : images) out << "  " << image.filename().string() << "\n";
}

void PrintGroups(const std::vector<CaptureGroup>& groups, ProductKind kind, std::ostream& out) {
  const int channel_num = kind.channel_num();
  out << "Capture groups (" << kind.band_count() << "-band product, " << channel_num
      << " images each): " << groups.size() << "\n";
  if (groups.empty()) return;
  // Starts at 4, the length of the heading "file", so that the column is not narrower than its
  // heading. The loop widens it to the longest name, counted in bytes.
  std::size_t name_width = 4;
  for (const auto& group : groups) {
    for (const auto& image : group.images) name_width = std::max(name_width, image.filename().string().size());
  }
  out << "  group  slot  " << std::left << std::setw(static_cast<int>(name_width)) << "file"
      << "  band key\n";
  for (const auto& group : groups) {
    for (std::size_t slot = 0; slot < group.images.size(); ++slot) {
      const std::string name = group.images[slot].filename().string();
      const std::string key = BandKey(name);
      // setw applies to the next item alone, while left and right stay in force, so each row
      // switches them: numbers to the right in widths 5 and 4, matching "group" and "slot", and
      // the name to the left.
      out << "  " << std::right << std::setw(5) << group.index << "  " << std::setw(4) << slot << "  " << std::left
          << std::setw(static_cast<int>(name_width)) << name << "  " << key;
      // Slots are positions in the listing, so a missing image shifts every later camera.
      if (key != kCameraSlots[slot].band_key) out << "  <- slot " << slot << " expects " << kCameraSlots[slot].band_key;
      out << "\n";
    }
    // With five images expected, a group of three prints "3 of 5 images". The cast keeps the
    // comparison between signed values.
    if (static_cast<int>(group.images.size()) < channel_num) {
      out << "  group " << group.index << " is incomplete: " << group.images.size() << " of " << channel_num
          << " images\n";
    }
    // The check gives a reason or nothing. The reason is printed and the loop goes on, so one bad
    // group does not hide the later ones.
    if (const std::optional<std::string> misfiled = DescribeMisfiledGroup(group, channel_num)) {
      out << "  group " << group.index << " would be refused by a run: " << *misfiled << "\n";
    }
  }
}

}  // namespace

int RunList(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app("List the capture groups, NU matrix file and uniform gray-board images of a raw capture folder.",
               "rzcal list");
  std::filesystem::path folder;
  int bands = 8;
  app.add_option("FOLDER", folder, "Folder of raw captures")->required()->check(CLI::ExistingDirectory);
  app.add_option("--bands", bands, "Product bands: 8 groups all five cameras, 3 the narrowband cameras only")
      ->check(CLI::IsMember({3, 8}))
      ->default_val(8);
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;

  try {
    // The option check limits bands to 3 or 8, and this unchecked dereference relies on that.
    // Allowing another number there needs a product kind to match.
    const ProductKind kind = *ProductKind::OfBandCount(bands);
    out << "Folder: " << folder.string() << "\n";
    PrintNuMatrix(folder, out);
    PrintUniformImages(folder, out);
    for (const std::string& problem : DescribeNonRegularRawImages(folder)) {
      out << "Not an image, a run refuses the folder: " << problem << "\n";
    }
    // Grouping comes last, so if listing or grouping throws, the lines above have already been
    // printed.
    PrintGroups(GroupCaptures(kind.ListRawImages(folder), kind.channel_num()), kind, out);
  } catch (const std::exception& error) {
    err << "rzcal list: " << error.what() << "\n";
    return kExitFailed;
  }
  // Success means that the listing finished, not that a run would accept the folder: problems
  // printed above do not change the exit code.
  return kExitOk;
}

}  // namespace rzcal::cli
