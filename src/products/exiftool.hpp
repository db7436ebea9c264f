#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rzcal {

// Values of the EXIF and GPS tags written into every product, as ExifTool text. An empty value deletes the
// tag from the product (ExifTool reads "-Tag=" as "remove").
struct ProductTags {
  std::string make;
  std::string orientation;  // stored numbers for the coded tags: orientation, metering and exposure mode
  std::string software;
  std::string image_description;
  std::string exposure_time;  // seconds, e.g. "0.002"
  std::string f_number;
  std::string iso_speed;
  std::string exif_version;
  std::string date_time_original;  // "YYYY:MM:DD hh:mm:ss"
  std::string metering_mode;
  std::string focal_length;  // millimetres
  std::string exposure_mode;
  std::string focal_length_in_35mm_film;  // millimetres
  std::string gps_latitude_ref;           // "N" or "S"
  std::string gps_latitude;               // degrees, unsigned
  std::string gps_longitude_ref;          // "E" or "W"
  std::string gps_longitude;              // degrees, unsigned
  std::string gps_altitude_ref;           // "0" above sea level, "1" below
  std::string gps_altitude;               // metres
};

// Pose and identity of the downwelling light sensor, written to the XMP-DLS group defined by exiftool_config.
struct DlsTags {
  double yaw_in_degrees = 0;
  double pitch_in_degrees = 0;
  double roll_in_degrees = 0;
  double relative_altitude_in_meters = 0;
  std::string serial;
  std::string std_value;  // STD tag; a member named "std" would hide the namespace
};

inline constexpr const char* kProductModel = "RZ300-MULTI";

// A number as the products carry it: the shortest plain decimal that reads back to the same double, a
// whole number with one zero after the point ("90.0"), whatever the process locale.
std::string TagNumberText(double value);

// Argument lists of the three product commands, without the executable and without "-config" (a session
// gives the configuration once, at start). Numbers are formatted independently of the locale.
std::vector<std::string> TagWriteArguments(const ProductTags& tags, const std::filesystem::path& product);
std::vector<std::string> DlsWriteArguments(const DlsTags& tags, const std::filesystem::path& product);
std::vector<std::string> TagCopyArguments(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether ExifTool's batch mode can be given `arg`: it reads one argument per line, so none may hold a
// line break or NUL byte.
bool ExifToolCanTake(std::string_view arg);

struct ExifToolResult {
  bool success = false;       // exit status 0
  int exit_status = -1;       // ExifTool's status for the command; -1 when it could not be known
  std::string output;         // standard output, protocol markers removed
  std::string errors;         // standard error, protocol markers removed
  std::string error_message;  // text of the first "Error:" line, else the first line of `errors` on failure
};

// How long a session waits for ExifTool, and what ends a wait early. A product is tagged in well under a
// second; the default timeout is far above what a slow or network disk takes to rewrite one.
struct ExifToolWaits {
  // Longest wait for the answer to one command (and to the start), milliseconds; above 0.
  std::chrono::milliseconds answer_timeout{120000};
  // Asked about ten times a second while waiting. Once it holds, the wait gives a healthy ExifTool
  // `stop_grace` to finish the command, then ends with RunStopped.
  std::function<bool()> stop_requested;
  std::chrono::milliseconds stop_grace{2000};
};

// ExifTool gave no answer within the timeout; the session has killed it and cannot be used again.
class ExifToolNoAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why two metadata libraries: products are tagged by ExifTool, from the tag values as text (ProductTags, the
// XMP-DLS group its configuration defines), so that a product's bytes stay what they have always been;
// everything read or copied in-process (capture metadata, the SIF images' copy of a raw image's directory,
// the simulator's captures) goes through Exiv2, which has no process to start. Measured on the 600 x 800
// 8-band product, 15-core AMD EPYC shared with other builds: ExifTool in one batch process 34 ms per
// product (200 ms when started per product, which the session avoids), Exiv2 0.2 ms, against about 2 s per
// capture group of a whole run on one thread, so under 2 % of a run; Exiv2 writing the very same values
// into a tagged product leaves 860 of its bytes different. One tagger would change every product for
// no time worth having.
//
// One ExifTool process kept running in batch mode ("-stay_open True -@ -") so that its start-up cost is paid
// once per run instead of once per product. Not thread-safe; use one session per thread.
//
// Arguments travel to the child one per line, so an argument holding a line break ("\n" or "\r") would be
// read as several arguments: a file's metadata could inject options such as "-delete_original!". Execute()
// refuses such arguments, and those holding a NUL byte, with std::invalid_argument before sending anything.
class ExifToolSession {
 public:
  // Starts `executable` (a path or a name looked up on PATH) with "-config `config`" as its first
  // arguments, which ExifTool requires for the configuration to apply to every command, and waits until it
  // answers. Throws std::runtime_error when the configuration is missing, the process does not start or
  // does not answer within the timeout, and RunStopped when a stop is asked for meanwhile.
  // The process is killed when the thread that started it ends, so no ExifTool outlives a killed run;
  // start a session on the thread that will use it.
  ExifToolSession(const std::filesystem::path& executable, const std::filesystem::path& config,
                  ExifToolWaits waits = {});
  // Asks the process to leave, then kills it if it has not left within a few seconds.
  ~ExifToolSession();
  ExifToolSession(const ExifToolSession&) = delete;
  ExifToolSession& operator=(const ExifToolSession&) = delete;

  // Runs one command. A command that ExifTool rejects is a result with success false; the session stays
  // usable. Throws std::invalid_argument for an argument that cannot be sent (see above),
  // std::runtime_error when the process has gone away, ExifToolNoAnswer when it did not answer in time
  // and RunStopped when a stop was asked for meanwhile (in both cases the process is killed).
  ExifToolResult Execute(const std::vector<std::string>& args);

 private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int errors_fd_ = -1;
  long command_count_ = 0;
  ExifToolWaits waits_;
  void Kill();
};

// Runs `executable` once with `args` (an argument vector, no shell) and collects its output and exit status.
// Throws std::runtime_error when the process cannot start, ExifToolNoAnswer when it has not ended within
// `timeout` (it is killed then).
ExifToolResult RunExifToolOnce(const std::filesystem::path& executable, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace rzcal
