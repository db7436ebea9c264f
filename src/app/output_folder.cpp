/*
 * Records in a small JSON file which input folder an output folder belongs to, and tells whether a
 * new input is a different one. Paths go through SameFolderForm on writing and again on comparing,
 * so two spellings of one folder match. A manifest that exists but cannot be parsed counts as
 * another flight's, while an absent one counts as none.
 */
#include "app/output_folder.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/messages.hpp"
#include "core/partial_file.hpp"

namespace rzcal {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// weakly_canonical resolves links in the part of the path that exists and normalises the rest, so
// a folder that is gone still has a form to compare.
fs::path SameFolderForm(const fs::path& folder) {
  std::error_code error;
  fs::path form = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) form = folder.lexically_normal();
  // "raw/" and "raw" are one folder.
  if (!form.has_filename() && form.has_parent_path() && form != form.root_path()) form = form.parent_path();
  return form;
}

void WriteOutputManifest(const fs::path& output, const OutputManifest& manifest) {
  const Json json = {{"input", SameFolderForm(manifest.input).string()}, {"settings", manifest.settings}};
  WriteWholeFile(output / kOutputManifestName, json.dump(2) + "\n");
}

std::optional<OutputManifest> ReadOutputManifest(const fs::path& output) {
  const fs::path file = output / kOutputManifestName;
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  try {
    const Json json = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    // at() throws on a missing key and get() on a wrong type, so both reach the handler below just
    // as a syntax error does.
    return OutputManifest{json.at("input").get<std::string>(), json.at("settings").get<std::string>()};
  } catch (const std::exception& parse_error) {
    throw std::runtime_error(file.string() + ": " + parse_error.what());
  }
}

std::optional<std::string> OtherFlightIn(const fs::path& output, const fs::path& input) {
  std::optional<OutputManifest> manifest;
  try {
    manifest = ReadOutputManifest(output);
  } catch (const std::exception& error) {
    // Nobody can tell whose products they are: as good as another flight's.
    return Fill(tr("unknown ({0})"), {error.what()});
  }
  if (!manifest || SameFolderForm(manifest->input) == SameFolderForm(input)) return std::nullopt;
  return manifest->input.string();
}

}  // namespace rzcal
