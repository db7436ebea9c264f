// rzcal simulate OUT: a synthetic flight with the rig's names, sizes and metadata, and its truth; with
// --scene, one capture group made from a real capture of another rig.

#include <algorithm>
#include <filesystem>
#include <vector>

#include "capture/naming.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "sim/flight.hpp"
#include "sim/real_scene.hpp"

namespace rzcal::cli {

// Parsing fills two option sets, one for a synthetic flight and one for a real scene, and --scene
// decides which writer runs. Values that need more than a parser check (slot, panels, place) are
// worked out between parsing and writing.
int RunSimulate(const Arguments& args, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Write a synthetic flight: OUT/raw holds capture groups of all five cameras over a procedural "
      "scene, with full metadata and the NU matrix file; OUT/truth.json holds the homographies, "
      "gain-exposure ratios and irradiance they were made with. With --scene, OUT/raw holds one capture "
      "group made from a real five-camera capture instead.",
      "rzcal simulate");
  std::filesystem::path folder;
  FlightOptions options;
  app.add_option("OUT", folder, "Folder to write; created when missing, must be empty")->required();
  // The default is read from FlightOptions itself, so the help text shows the value the struct
  // holds and there is no second copy to keep in step.
  app.add_option("--groups", options.groups, "Number of ordinary capture groups")
      ->check(CLI::Range(1, 9999))
      ->default_val(options.groups);
  app.add_option("--bands", options.bands, "Product the flight is meant for (the rig always writes five cameras)")
      ->check(CLI::IsMember({3, 8}))
      ->default_val(options.bands);
  app.add_option("--seed", options.seed, "Seed of the scene and the cameras; same seed, same files")
      ->default_val(options.seed);
  app.add_flag("--greyboard", options.greyboard, "Also write a uniform gray-board capture");
  app.add_option("--captures-per-line", options.captures_per_line,
                 "Captures on each straight flight line (two more are taken in each turn)")
      ->check(CLI::Range(1, 9999))
      ->default_val(options.captures_per_line);
  // Stays empty when --place is not given. The parser otherwise insists on two values, so a
  // non-empty list can be indexed at 0 and 1 further down.
  std::vector<double> place;
  app.add_option("--place", place, "Latitude and longitude of the first capture, degrees north and east: LAT,LON")
      ->delimiter(',')
      ->expected(2);
  app.add_option("--std", options.camera_std,
                 "Text of Camera:STD (\"bas\" makes the irradiance stage re-estimate "
                 "headings from the GPS track)")
      ->default_val(options.camera_std);
  app.add_flag("--clouds", options.clouds, "Fly the second flight line under overcast light");
  app.add_flag("--noise", options.noise, "Add photon shot noise and read noise to the raw samples");
  app.add_flag("--distortion", options.distortion, "Give every lens a little distortion (the records carry it)");
  app.add_flag("--hot-pixels", options.hot_pixels, "Give every camera a few samples stuck at full scale");
  app.add_flag("--grass", options.scene.grass_field,
               "Make the ground one grass field: fine texture, low contrast, inverted between visible and infrared");
  app.add_option("--mounting-shift", options.mounting_shift_px,
                 "Mount every camera this many grid pixels further off its default matrix")
      ->check(CLI::Range(0.0, 300.0));
  std::string dim_camera;
  app.add_option("--dim-camera", dim_camera, "Cut this camera's exposure 16-fold: a dark, dim band")
      ->check(CLI::IsMember({"750nm", "778nm", "VNIR01", "VNIR02"}));
  std::vector<std::string> panels;
  app.add_option("--panels", panels, "Panel capture groups to write: ground, airborne or both (ground,airborne)")
      ->delimiter(',')
      ->check(CLI::IsMember({"ground", "airborne"}));
  app.add_option("--levels", options.levels, "Panel levels marked in session.json: 1 (bright panel) or 2")
      ->check(CLI::IsMember({1, 2}))
      ->default_val(options.levels);
  app.add_flag("--bad-gains", options.bad_gains,
               "Captures 3 and 6 report a DLS gain of 0 and 2, the ground panel group a gain of 2");
  std::filesystem::path scene_folder;
  RealSceneOptions scene;
  // Kept as a pointer because the options below are tied to it: flight options exclude it, scene
  // options need it.
  CLI::Option* scene_option =
      app.add_option("--scene", scene_folder,
                     "Folder of a real five-camera capture (NAME_1.tif ... NAME_5.tif: blue, green, red, near "
                     "infrared, red edge); write one capture group of the rig made from it instead of a flight")
          ->check(CLI::ExistingDirectory);
  // Refuses a flight option beside --scene instead of ignoring it without a word. --seed, --place
  // and --std are left out of the list because the scene uses them too. get_option throws for a
  // name that is not registered, so this loop must stay after the options it names, and a renamed
  // option must be renamed here as well. Defaults do not trigger the exclusion; the option has to
  // be given.
  for (const char* flight_only :
       {"--groups", "--bands", "--greyboard", "--captures-per-line", "--clouds", "--noise", "--distortion", "--panels",
        "--levels", "--bad-gains", "--grass", "--mounting-shift", "--dim-camera"}) {
    scene_option->excludes(app.get_option(flight_only));
  }
  app.add_option("--capture", scene.capture, "With --scene: the capture NAME to use (default: the first complete one)")
      ->needs(scene_option);
  std::vector<int> scene_bands;
  app.add_option("--scene-bands", scene_bands,
                 "With --scene: the real band (1 to 5) each camera sees, in camera-slot order (750nm, 761nm, "
                 "778nm, VNIR01, VNIR02); default 5,4,5,1,2")
      ->delimiter(',')
      ->expected(5)
      ->check(CLI::Range(1, 5))
      ->needs(scene_option);
  if (const auto exit_code = ParseArguments(app, args, out, err)) return *exit_code;
  // The copy has no bounds check of its own; it relies on the parser having insisted on five
  // values. "5,4,5,1,2" puts 4 at index 1. Without the option the list is empty and the scene
  // keeps its own default bands.
  if (!scene_bands.empty()) std::copy(scene_bands.begin(), scene_bands.end(), scene.source_bands.begin());
  // Turns the name given to --dim-camera into the index of the slot with that band suffix, which
  // is what the flight options hold.
  for (int slot = 0; slot < static_cast<int>(kCameraSlots.size()); ++slot) {
    if (kCameraSlots[slot].band_suffix == dim_camera) options.dim_slot = slot;
  }
  // The conditional picks one of the two members and the assignment sets it. The parser let
  // through just "ground" and "airborne", so whatever is not ground is airborne; a word given
  // twice sets the same flag again.
  for (const std::string& set : panels) (set == "ground" ? options.ground_panels : options.airborne_panels) = true;
  if (!place.empty()) {
    // The two values have different limits, so they are checked here and not by one range on the
    // option. The limits themselves are allowed: 85,180 passes, while 86,10 and 10,-1 are usage
    // errors.
    if (place[0] < 0 || place[0] > 85 || place[1] < 0 || place[1] > 180) {
      err << "rzcal simulate: --place takes a latitude of 0 to 85 and a longitude of 0 to 180 degrees "
             "(northern, eastern hemisphere)\n";
      return kExitUsage;
    }
    options.latitude_deg = place[0];
    options.longitude_deg = place[1];
  }

  if (!scene_folder.empty()) {
    // The shared options were parsed into the flight's set and have to be copied over. This must
    // come after --place has been applied above, or the scene would get the default position.
    scene.seed = options.seed;
    scene.latitude_deg = options.latitude_deg;
    scene.longitude_deg = options.longitude_deg;
    scene.camera_std = options.camera_std;
    try {
      WriteRealScene(scene_folder, folder, scene);
      out << "Capture group from a real scene written: " << (folder / "raw").string() << ", source and mapping in "
          << (folder / "truth.json").string() << "\n";
    } catch (const std::exception& error) {
      err << "rzcal simulate: " << error.what() << "\n";
      return kExitFailed;
    }
    return kExitOk;
  }
  try {
    // The writer calls back with its progress. Each line is flushed so that it also appears at
    // once when the output goes to a pipe or a file.
    WriteSyntheticFlight(folder, options, [&](int done, int total) {
      out << "-> capture group " << done << " of " << total << " written\n" << std::flush;
    });
    out << "Synthetic flight written: " << (folder / "raw").string() << ", truth in "
        << (folder / "truth.json").string() << "\n";
  } catch (const std::exception& error) {
    err << "rzcal simulate: " << error.what() << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace rzcal::cli
