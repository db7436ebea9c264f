#pragma once

// The one place a run's settings are made, for the window and `rzcal run` alike: the choices a session
// holds (from a session file, or the window's own), with what the front end adds or overrides on top.
// A front end only reads its widgets or flags into these.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/input_selection.hpp"
#include "app/run.hpp"
#include "core/run_report.hpp"
#include "panels/reflectance_table.hpp"
#include "session/session_file.hpp"

namespace rzcal {

// What a front end sets beyond a session, or over it.
struct RunOverrides {
  std::optional<std::filesystem::path> output;  // over the session's output folder
  std::optional<int> bands;                     // 3 or 8, over the session's
  std::optional<bool> reflectance;              // over the session's choice; neither: no reflectance
  std::optional<bool> sif;                      // over the session's choice; neither: no SIF
  bool diagnostic = false;
  bool keep_going = false;
  int threads = 0;                                 // 0: one per core
  std::optional<double> exiftool_timeout_seconds;  // over the default wait for one ExifTool answer
  RegistrationMode registration_mode = RegistrationMode::kExact;
  std::optional<ShardSpec> shard;  // one shard of a run divided for a cluster
  bool replace = false;            // write over another flight's products in the output folder
};

// The reflectance table the run uses, where its values came from (for messages) and where the run keeps
// it for the next start (none: nowhere).
struct RunReflectanceTable {
  ReflectanceTable table = DefaultReflectanceTable();
  std::string source = "the reflectance table";
  std::optional<std::filesystem::path> keep_in;
};

// Takes the session's panel sets, level counts and (when it has one) reflectance table into the settings.
void ApplyPanelMarking(const SessionFile& session, RunSettings& settings);

// The settings of a run: panels and level counts from `session`, the products and bands it asks for
// unless `overrides` says otherwise (ProductKind::Default() when neither does), the input folder as
// checked (`input`, of kind `type`; a folder of radiance products brings its own band count), and `table`.
RunSettings MakeRunSettings(const SessionFile& session, const RunOverrides& overrides, const RunReflectanceTable& table,
                            const std::optional<InputSelection>& input, InputType type);

// The reflectance table's cells that show text that is not a number, by (column 1 or 2, band).
using UnreadReflectanceCells = std::map<std::pair<int, int>, std::string>;
// A run that uses the panels' reflectances (reflectance or SIF) is refused while a cell shows such text:
// the value it would use is not the one shown.
std::optional<Refusal> UnreadCellRefusal(const RunSettings& settings, const UnreadReflectanceCells& unread);

// The settings of a run without a window (`rzcal run`), and its decisions before it starts: the input
// folder checked as the window checks a chosen one (a folder of radiance products must hold the bands
// asked for), the reflectance table the session holds (`session_file`'s f_all) or else the one the last
// run kept, the output folder (`overrides.output`, required) made. A folder without gray-board images
// goes on without the uniformity correction, with a warning: the window asks, but a command given is
// the operator's evident intent. Nullopt when the run cannot start; a warning to `report` said why.
std::optional<RunSettings> SettingsForHeadlessRun(const SessionFile& session,
                                                  const std::optional<std::filesystem::path>& session_file,
                                                  const std::filesystem::path& input, const RunOverrides& overrides,
                                                  RunReport& report);

}  // namespace rzcal
