#include "app/panel_stage.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/refusal.hpp"
#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "core/decimal.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "panels/panel_measurement.hpp"
#include "panels/panel_radiance.hpp"
#include "radiometry/correction.hpp"

namespace rzcal {
namespace {

struct SetRadiance {
  PanelRadiance radiance;
  BandRows gray_L_nocorrect;
  PanelValues gray_L_all_nocorrect;
};

const char* SetName(PanelSetId id) { return id == PanelSetId::kGround ? "ground" : "airborne"; }
// The set's name in the operator's language, for the messages of this stage.
std::string SetWord(PanelSetId id) { return id == PanelSetId::kGround ? tr("ground") : tr("airborne"); }

// The radiance as measured: the path radiance added back, in copies the atmospheric line does not reach.
SetRadiance WithUncorrected(PanelRadiance radiance) {
  SetRadiance set{std::move(radiance), {}, {}};
  const std::vector<double>& path = set.radiance.path_radiance;
  set.gray_L_nocorrect = set.radiance.gray_L;
  for (std::vector<double>& level : set.gray_L_nocorrect) {
    for (std::size_t b = 0; b < level.size(); ++b) level[b] += path[b];
  }
  set.gray_L_all_nocorrect = set.radiance.gray_L_all;
  for (auto& level : set.gray_L_all_nocorrect) {
    for (std::vector<double>& group : level) {
      for (std::size_t b = 0; b < group.size(); ++b) group[b] += path[b];
    }
  }
  return set;
}

// A panel reflectance the fits divide by or draw a line through: 0 or below makes every product 0 or
// infinite in that band, above 1 is no surface's. Only the rows of the levels marked and the product's
// bands are used, so only those are judged. Empty when every value used is possible.
std::string ImpossibleReflectance(const RunSettings& settings, ProductKind kind, const bool has_images[2]) {
  int rows = 0;
  for (int set = 0; set < 2; ++set) {
    if (has_images[set]) rows = std::max(rows, settings.gray_number[set]);
  }
  const int first_band = kind.BandOf8(0);
  for (int row = 0; row < rows && row < static_cast<int>(settings.f_all.f_all.size()); ++row) {
    const ReflectanceRow& entries = settings.f_all.f_all[row];
    for (int band = first_band; band < first_band + kind.band_count() && band < static_cast<int>(entries.size());
         ++band) {
      const double value = entries[band].value;
      if (std::isfinite(value) && value > 0 && value <= 1) continue;
      return settings.f_all_source + ": panel " + std::to_string(row + 1) + ", " + ReflectanceBandLabel(band) +
             ": the reflectance " + (std::isfinite(value) ? ReflectanceText(entries[band]) : std::to_string(value)) +
             " is impossible (a panel reflects above 0 and at most 1 of the light)";
    }
  }
  return {};
}

// A homography that would warp a panel image off the grid its rectangles are measured on. The images'
// sizes come from their headers. Empty when every matrix given is usable.
std::string UnusableHomography(const PanelSet& set, PanelSetId id, int channel_num) {
  if (!set.homographies) return {};  // found from the images by the panel stage itself
  const char* key = id == PanelSetId::kGround ? "ground_homographies" : "airborne_homographies";
  const PanelHomographies& homographies = *set.homographies;
  for (std::size_t g = 0; g < homographies.size(); ++g) {
    for (std::size_t slot = 0; slot < homographies[g].size(); ++slot) {
      const std::optional<cv::Matx33d>& matrix = homographies[g][slot];
      const std::size_t image = g * channel_num + slot;
      if (!matrix || image >= set.images.size()) continue;
      const std::string problem = HomographyProblem(*matrix, ReadRawImageSize(set.images[image]));
      if (problem.empty()) continue;
      return std::string(key) + "[" + std::to_string(g) + "][" + std::to_string(slot) + "] (" + SetName(id) +
             " panel group " + std::to_string(g + 1) + ", " + std::string(kCameraSlots[slot].band_suffix) + ", " +
             set.images[image].filename().string() + "): " + problem;
    }
  }
  return {};
}

// Panel images chosen for the other product's band layout: the Bayer cameras' images in a 3-band run, or
// narrowband images alone in an 8-band one. Empty when the layout fits the product.
std::optional<Refusal> OtherBandLayout(const PanelSet& set, PanelSetId id, ProductKind kind) {
  const auto bayer = std::find_if(set.images.begin(), set.images.end(), [](const std::filesystem::path& image) {
    const std::optional<int> slot = SlotOfBandKey(BandKey(image.filename().string()));
    return slot && kCameraSlots[*slot].type == CameraType::kBayer;
  });
  if (kind.NarrowbandOnly() && bayer != set.images.end()) {
    return Refusal{"请保证灰板影像与波段数量保持一致！",
                   Fill(tr("{0} panel set: its images include the Bayer cameras' ({1}), as the panel groups of the "
                           "8-band product do, but this run makes the 3-band product, of 3 narrowband images per "
                           "group"),
                        {SetWord(id), bayer->filename().string()}),
                   tr("make the 8-band product (八波段产品, --bands 8), or choose only the 750nm, 761nm and 778nm "
                      "images of each panel group")};
  }
  if (!kind.NarrowbandOnly() && !set.images.empty() && bayer == set.images.end() &&
      set.images.size() % ProductKind::ThreeBand().channel_num() == 0) {
    return Refusal{"请保证灰板影像与波段数量保持一致！",
                   Fill(tr("{0} panel set: its images are narrowband ones alone, as the panel groups of the 3-band "
                           "product hold, but this run makes the 8-band product, of all 5 cameras per group"),
                        {SetWord(id)}),
                   tr("make the 3-band product (三波段产品, --bands 3), or choose all five images of each panel "
                      "group")};
  }
  return std::nullopt;
}

// The checks before anything is read or written, in the order the operator meets them.
std::optional<Refusal> CheckPanelChoices(const RunSettings& settings, ProductKind kind) {
  const PanelSet* sets[2] = {&settings.ground, &settings.airborne};
  const bool has_images[2] = {!settings.ground.images.empty(), !settings.airborne.images.empty()};
  const std::string add_images =
      tr("add the ground or airborne panel images first: 添加地面灰板影像, 添加空中灰板影像");
  const std::string mark_panels = tr("mark the panels first: 选取地面灰板范围, 选取空中灰板范围");
  const std::string mark_again = tr("mark the panels of that set again: 选取地面灰板范围 or 选取空中灰板范围");

  if (!has_images[0] && !has_images[1] && settings.uniform_gray_path.empty()) {
    return Refusal{"请添加灰板影像！", "", add_images};
  }
  if (!FirstRectangleMarked(settings.ground.gray_area) && !FirstRectangleMarked(settings.airborne.gray_area)) {
    return Refusal{"请框选灰板范围！", "", mark_panels};
  }
  for (const PanelSetId id : {PanelSetId::kGround, PanelSetId::kAirborne}) {
    if (std::optional<Refusal> refusal = OtherBandLayout(*sets[static_cast<int>(id)], id, kind)) return refusal;
  }
  for (const PanelSetId id : {PanelSetId::kGround, PanelSetId::kAirborne}) {
    const PanelSet& set = *sets[static_cast<int>(id)];
    const std::size_t groups = set.images.size() / static_cast<std::size_t>(settings.channel_num);
    if (!set.images.empty() && set.gray_area.size() != groups) {
      return Refusal{
          "请保证灰板影像与波段数量保持一致！",
          Fill(tr("{0} panel set: {1} images make {2} panel groups of {3}, but rectangles are marked for {4}"),
               {SetWord(id), std::to_string(set.images.size()), std::to_string(groups),
                std::to_string(settings.channel_num), std::to_string(set.gray_area.size())}),
          mark_again};
    }
  }
  // A uniform gray-board capture passes the first check but is no panel set, and a set whose images were
  // never marked has no level to average: either would leave the later stages without panel values.
  if (!has_images[0] && !has_images[1]) {
    return Refusal{"请添加灰板影像！", tr("only a uniform gray-board capture: choose ground or airborne panel images"),
                   add_images};
  }
  for (const PanelSetId id : {PanelSetId::kGround, PanelSetId::kAirborne}) {
    const int levels = settings.gray_number[static_cast<int>(id)];
    if (has_images[static_cast<int>(id)] && (levels < 1 || levels > gray_number_max)) {
      return Refusal{"请框选灰板范围！",
                     Fill(tr("{0} panel images are chosen but their level count is {1} (1 or 2 after marking)"),
                          {SetWord(id), std::to_string(levels)}),
                     mark_again};
    }
  }
  // Values that would make every product of a band wrong.
  if (const std::string problem = ImpossibleReflectance(settings, kind, has_images); !problem.empty()) {
    return Refusal{tr("Impossible panel reflectance"), problem,
                   tr("enter each panel's reflectance, a fraction of one, in the table")};
  }
  for (const PanelSetId id : {PanelSetId::kGround, PanelSetId::kAirborne}) {
    if (!has_images[static_cast<int>(id)]) continue;
    const std::string problem = UnusableHomography(*sets[static_cast<int>(id)], id, settings.channel_num);
    if (!problem.empty()) return Refusal{tr("Unusable panel homography"), problem, mark_again};
  }
  return std::nullopt;
}

}  // namespace

PanelSetId ChoosePanelSet(bool ground_images, int ground_levels, bool airborne_images, int airborne_levels) {
  if (airborne_images && airborne_levels > 1) return PanelSetId::kAirborne;
  if (ground_images && ground_levels > 1) return PanelSetId::kGround;
  if (airborne_images) return PanelSetId::kAirborne;
  return PanelSetId::kGround;
}

std::optional<ChosenPanels> RunPanelStage(const RunSettings& settings, RunReport& report) {
  const ProductKind kind = ProductKind::OfChannelNum(settings.channel_num);
  const PanelSet* sets[2] = {&settings.ground, &settings.airborne};
  const bool has_images[2] = {!settings.ground.images.empty(), !settings.airborne.images.empty()};
  if (const std::optional<Refusal> refusal = CheckPanelChoices(settings, kind)) {
    Refuse(report, *refusal);
    return std::nullopt;
  }

  report.Line("-> 灰板影像提取中...");
  if (settings.reflectance_table_file) {
    const std::filesystem::path& table_file = *settings.reflectance_table_file;
    try {
      if (const auto aside = SaveReflectanceTableKeepingMalformed(settings.f_all, table_file)) {
        report.Line("-> " + Fill(tr("{0} was not readable as a reflectance table; kept as {1}"),
                                 {table_file.string(), aside->string()}));
      }
    } catch (const OutputError& error) {
      // The table is only remembered for the next start; the run has what it needs.
      report.Line("-> 灰板反射率未保存: " + table_file.string() + ": " + error.cause());
    } catch (const std::exception& error) {
      report.Line("-> 灰板反射率未保存: " + table_file.string() + ": " + error.what());
    }
  }

  std::optional<SetRadiance> radiance[2];
  std::optional<BandRows> atmospheric;
  try {
    for (const PanelSetId id : {PanelSetId::kGround, PanelSetId::kAirborne}) {
      const int index = static_cast<int>(id);
      if (!has_images[index]) continue;
      radiance[index] =
          WithUncorrected(cal_gray_L(*sets[index], settings.f_all, *settings.NU_input_path, settings.NU_gray_path, kind,
                                     settings.gray_number[index], SetName(id)));
    }
    if (has_images[0] && has_images[1] && settings.gray_number[0] > 1 && settings.gray_number[1] > 1) {
      PanelRadiance& fly = radiance[1]->radiance;
      atmospheric = cal_atmospheric(radiance[0]->radiance.gray_L, fly.gray_L, fly.gray_L_all, kind);
    }
  } catch (const PanelWindowError& error) {
    Refuse(report, {"灰板辐亮度无法计算！", error.what(), tr("mark each panel again, inside the panel")});
    return std::nullopt;
  } catch (const PanelFitError& error) {
    Refuse(report, {"灰板辐亮度无法计算！", error.what(), tr("check the panels' reflectances in the table")});
    return std::nullopt;
  }

  const PanelSetId chosen_id =
      ChoosePanelSet(has_images[0], settings.gray_number[0], has_images[1], settings.gray_number[1]);
  const SetRadiance& chosen_set = *radiance[static_cast<int>(chosen_id)];
  ChosenPanels chosen;
  chosen.set = chosen_id;
  chosen.gray_path = sets[static_cast<int>(chosen_id)]->images;
  chosen.gray_L_all = chosen_set.radiance.gray_L_all[0];
  chosen.gray_L = chosen_set.radiance.gray_L[0];
  chosen.gray_f = chosen_set.radiance.gray_f[0];
  chosen.gray_L_all_nocorrect = chosen_set.gray_L_all_nocorrect[0];
  chosen.gray_L_nocorrect = chosen_set.gray_L_nocorrect[0];
  chosen.path_radiance = chosen_set.radiance.path_radiance;
  chosen.atmospheric_slope = atmospheric ? (*atmospheric)[0] : std::vector<double>(kind.band_count(), 1.0);
  chosen.atmospheric_intercept = atmospheric ? (*atmospheric)[1] : std::vector<double>(kind.band_count(), 0.0);

  // Products divide by the panel radiance: a band without any would come out infinite or NaN.
  const std::vector<std::string> names = kind.BandNames();
  for (std::size_t b = 0; b < chosen.gray_L_nocorrect.size(); ++b) {
    const double value = chosen.gray_L_nocorrect[b];
    if (value == 0 || !std::isfinite(value)) {
      Refuse(report, {"灰板辐亮度无法计算！",
                      Fill(tr("{0} panel set, level 1, {1}: the panel radiance is {2}"),
                           {SetWord(chosen_id), names[b], FormatDecimal(value)}),
                      tr("mark each panel again, inside the panel")});
      return std::nullopt;
    }
  }

  if (chosen.path_radiance.front() != 0 && chosen.path_radiance.back() != 0) report.Line("-> 灰板大气校正已完成...");
  return chosen;
}

}  // namespace rzcal
