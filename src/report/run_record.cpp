/*
 * Saves the facts of a run as a JSON file in its output folder and loads them back. The writer and
 * the reader are tied only by the key names, so a key renamed or added in one has to change in the
 * other. A record comes back whole or not at all, since a failure partway through reading discards
 * the fields already filled.
 */
#include "report/run_record.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/partial_file.hpp"

namespace rzcal {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void WriteRunRecord(const fs::path& output, const RunRecord& record) {
  // Ground and airborne sets share this layout, which the loop in ReadRunRecord takes apart again.
  const auto panels = [](const RunRecord::MarkedPanels& set) {
    Json images = Json::array();
    for (const fs::path& image : set.images) images.push_back(image.string());
    return Json{{"images", images}, {"gray_area", set.gray_area}, {"levels", set.levels}};
  };
  // The ordered JSON type keeps keys in the order listed here, so moving a line changes the file's
  // bytes but not how it reads.
  const Json json = {{"input_folder", record.input_folder.string()},
                     {"bands", record.bands},
                     {"shards", record.shards},
                     {"end", record.end},
                     {"ground", panels(record.ground)},
                     {"airborne", panels(record.airborne)},
                     {"panel_set", record.panel_set},
                     {"panel_radiance", record.panel_radiance},
                     {"panel_reflectance", record.panel_reflectance},
                     {"path_radiance", record.path_radiance},
                     {"atmospheric_slope", record.atmospheric_slope},
                     {"atmospheric_intercept", record.atmospheric_intercept},
                     {"irradiance_products", record.irradiance_products},
                     {"flight_lines", record.flight_lines},
                     {"clear_sky", record.clear_sky}};
  WriteWholeFile(output / kRunRecordName, json.dump(1) + "\n");
}

// An empty result means either that the file could not be opened or that its content did not fit;
// the caller cannot tell which.
std::optional<RunRecord> ReadRunRecord(const fs::path& output) {
  std::ifstream file(output / kRunRecordName, std::ios::binary);
  if (!file) return std::nullopt;
  try {
    const Json json = Json::parse(file);
    RunRecord record;
    record.input_folder = json.at("input_folder").get<std::string>();
    record.bands = json.at("bands").get<int>();
    record.shards = json.at("shards").get<int>();
    // The one key that may be absent: a record without it still loads, with an empty end. A value
    // that is not a string still rejects the record.
    record.end = json.value("end", "");
    // The pairs hold pointers, so the loop fills the record itself and not a copy.
    for (auto [key, set] : {std::pair{"ground", &record.ground}, std::pair{"airborne", &record.airborne}}) {
      for (const auto& image : json.at(key).at("images")) set->images.emplace_back(image.get<std::string>());
      set->gray_area = json.at(key).at("gray_area").get<PanelRectangleTable>();
      set->levels = json.at(key).at("levels").get<int>();
    }
    json.at("panel_set").get_to(record.panel_set);
    json.at("panel_radiance").get_to(record.panel_radiance);
    json.at("panel_reflectance").get_to(record.panel_reflectance);
    json.at("path_radiance").get_to(record.path_radiance);
    json.at("atmospheric_slope").get_to(record.atmospheric_slope);
    json.at("atmospheric_intercept").get_to(record.atmospheric_intercept);
    json.at("irradiance_products").get_to(record.irradiance_products);
    json.at("flight_lines").get_to(record.flight_lines);
    json.at("clear_sky").get_to(record.clear_sky);
    return record;
  } catch (const Json::exception&) {
    // Malformed JSON, a missing key and a value of the wrong type all land here; other exceptions
    // pass through to the caller.
    return std::nullopt;
  }
}

}  // namespace rzcal
