/*
 * Builds a self-contained HTML page about a processing run from the files in its output folder,
 * and writes it into that folder. ReadFolder first gathers what the sections share into one
 * Folder; each section function then reads it without changing it and returns its part as HTML,
 * which ReportPage joins in the order of the links at the top. Image pixels are read later, by the
 * sections that show them. Folder holds raw text, which is escaped when the markup is put
 * together. Pictures go into the page as base64 data, so it needs no other file beside it.
 */
#include "report/report_page.hpp"

#include <freexl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>

#include "capture/listing.hpp"
#include "capture/product_kind.hpp"
#include "core/decimal.hpp"
#include "core/messages.hpp"
#include "core/partial_file.hpp"
#include "core/stage_progress.hpp"
#include "products/geotiff.hpp"
#include "products/line_chart.hpp"
#include "products/side_files.hpp"

namespace rzcal {

namespace fs = std::filesystem;

namespace {

// ---- Text ---------------------------------------------------------------------------------------------

std::string Escaped(std::string_view text) {
  // Quotes are replaced too, because Image puts escaped text inside a double-quoted attribute. A
  // single quote passes through, so an attribute that holds such text must be written with double
  // quotes. Going byte by byte leaves UTF-8 text whole, since the bytes of its longer characters
  // never equal these four.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fixed decimals with a point, whatever the locale, as the window shows numbers.
std::string Fixed(double value, int decimals) {
  // NaN stands for a cell without a number in the sheets, so it shows as a dash.
  if (!std::isfinite(value)) return "—";
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
  return std::string(text, end);
}

std::string Base64(const std::vector<unsigned char>& bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. Ten bytes give (10 + 2) / 3 = 4 groups, so 16 characters and the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned length leaves out the terminating zero, which this cuts off.
  text.resize(static_cast<std::size_t>(length));
  return text;
}

constexpr int kJpegQuality = 80;

// A picture's bytes and their media type, to embed in the page.
struct Encoded {
  std::vector<unsigned char> bytes;
  const char* type;
};

// Only alt is escaped; css and the media type go in as they are and have to be plain words given
// by the code.
std::string Image(const Encoded& picture, const std::string& alt, const std::string& css = "") {
  return "<img" + (css.empty() ? "" : " class=\"" + css + "\"") + " alt=\"" + Escaped(alt) + "\" src=\"data:" +
         picture.type + ";base64," + Base64(picture.bytes) + "\">";
}

// Lossless, for charts, bars and drawings.
Encoded Png(const cv::Mat& bgr) {
  Encoded png{{}, "image/png"};
  cv::imencode(".png", bgr, png.bytes);
  return png;
}

// For the photographic pictures of every capture: noisy imagery that PNG keeps at about 60 kB a picture,
// JPEG at a fraction of it, so that a flight of hundreds of captures still gives a page a browser opens
// quickly. The encoder is deterministic, so the same run still gives the same bytes.
Encoded Jpeg(const cv::Mat& bgr) {
  Encoded jpeg{{}, "image/jpeg"};
  cv::imencode(".jpg", bgr, jpeg.bytes, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality, cv::IMWRITE_JPEG_OPTIMIZE, 1});
  return jpeg;
}

// A capture's picture with its name beneath.
std::string Figure(const Encoded& picture, const std::string& name) {
  return "<figure>" + Image(picture, name) + "<figcaption>" + Escaped(name) + "</figcaption></figure>";
}

// A file that is missing or cannot be opened gives no lines, the same as an empty one, so callers
// need no check of their own. Dropping the carriage return makes files with either kind of line
// end read alike; otherwise comparisons with whole log lines would fail.
std::vector<std::string> FileLines(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> BandLabels(int bands) {
  // A band count that ProductKind does not know gets the eight-band names.
  return ProductKind::OfBandCount(bands).value_or(ProductKind::EightBand()).BandNames();
}

std::string Css(const ChartRgb& rgb) {
  // Exactly a hash sign, six digits and the terminating zero: {214, 39, 40} gives #d62728.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

// A chart drawn by the project's chart writer, as PNG bytes: no file between the two.
Encoded ChartPng(const ChartFigure& figure) {
  const std::string png = LineChartPng(figure, "report.html");
  return {std::vector<unsigned char>(png.begin(), png.end()), "image/png"};
}

// ---- The files of the output folder -------------------------------------------------------------------

struct RunLogBlock {
  std::string ended;  // the heading's time stamp
  std::vector<std::string> lines;
};

std::optional<std::time_t> LocalTime(const std::string& stamp) {
  std::tm tm{};
  std::istringstream in(stamp);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  // Text that does not begin with a whole time stamp gives no time. Whatever follows the stamp is
  // not looked at, so a log line can be passed with its message.
  if (in.fail()) return std::nullopt;
  // Lets mktime work out whether summer time was in force; a fixed 0 would move summer stamps by
  // an hour.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The last `count` blocks of run.log: one for a run, one per shard for a merged run.
std::vector<RunLogBlock> LastRunBlocks(const fs::path& output, int count) {
  std::vector<RunLogBlock> blocks;
  for (const std::string& line : FileLines(output / "run.log")) {
    // The marks take five characters at each end. They can share a space, as in a line of two
    // marks and nothing between, so the length test makes sure that at least one character of
    // stamp is left.
    if (line.starts_with("==== ") && line.ends_with(" ====") && line.size() > 10) {
      blocks.push_back({line.substr(5, line.size() - 10), {}});
    } else if (!blocks.empty()) {
      // Lines before the first heading belong to no block and are dropped.
      blocks.back().lines.push_back(line);
    }
  }
  // run.log holds its blocks in the order written, so the last ones are kept: with five blocks and
  // a count of 2, the first three go.
  if (blocks.size() > static_cast<std::size_t>(count)) blocks.erase(blocks.begin(), blocks.end() - count);
  return blocks;
}

struct Position {
  std::string name;
  double longitude = 0, latitude = 0, altitude = 0;
};

// A line of the position list: name, longitude, latitude, altitude, then zeros.
std::optional<Position> ParsePosition(const std::string& line) {
  std::istringstream in(line);
  in.imbue(std::locale::classic());
  Position position;
  // All four fields must parse or the line gives no position; what follows them is ignored. The
  // classic locale above keeps the decimal point a point.
  if (!(in >> position.name >> position.longitude >> position.latitude >> position.altitude)) return std::nullopt;
  return position;
}

std::vector<Position> ReadPositions(const fs::path& file) {
  std::vector<Position> positions;
  for (const std::string& line : FileLines(file)) {
    // Lines that are no position are passed over, so the length of the result counts positions,
    // not lines. TrackSection compares that length with the number of products.
    if (const std::optional<Position> position = ParsePosition(line)) positions.push_back(*position);
  }
  return positions;
}

// registration.csv by its header's names, so that columns added later do not move anything.
struct RegistrationRow {
  std::string product, camera;
  int attempt = 0;
  // Kept as text because they are only printed; the residual is a number because it is sorted and
  // coloured, and is empty where the file gives none.
  std::string matches, inliers;
  std::optional<double> residual_px;
};

std::vector<RegistrationRow> ReadRegistration(const fs::path& file) {
  const std::vector<std::string> lines = FileLines(file);
  if (lines.empty()) return {};
  const auto split = [](const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    // getline reports no field after a final comma: "a,b," would give two fields, and this adds
    // the empty third.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
  };
  const std::vector<std::string> header = split(lines[0]);
  const auto column = [&header](const char* name) -> std::optional<std::size_t> {
    const auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) return std::nullopt;
    return static_cast<std::size_t>(at - header.begin());
  };
  const auto product = column("product"), camera = column("camera"), attempt = column("attempt"),
             matches = column("matches"), inliers = column("inliers"), residual = column("residual_px");
  // Without these two columns a row cannot be placed in the heat map. The other columns may be
  // missing, and their fields then read as empty text.
  if (!product || !camera) return {};
  std::vector<RegistrationRow> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i]);
    // Covers both a column the header lacks and a row shorter than the header.
    const auto field = [&fields](std::optional<std::size_t> at) {
      return at && *at < fields.size() ? fields[*at] : std::string();
    };
    const std::optional<double> attempt_number = ParseDecimal(field(attempt));
    rows.push_back({field(product), field(camera), attempt_number ? static_cast<int>(*attempt_number) : 0,
                    field(matches), field(inliers), ParseDecimal(field(residual))});
  }
  return rows;
}

// One sheet of the workbook: its header and its rows of a name and numbers.
struct Sheet {
  std::vector<std::string> header;
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;  // [row][band]
};

// Reads every sheet into memory by its name. No file is a normal case and gives an empty map; a
// file that is there but does not open throws, which ReadFolder turns into a sentence for the
// irradiance section.
std::map<std::string, Sheet> ReadWorkbook(const fs::path& file) {
  std::map<std::string, Sheet> sheets;
  const void* handle = nullptr;
  if (!fs::exists(file)) return sheets;
  if (freexl_open(file.c_str(), &handle) != FREEXL_OK) {
    if (handle) freexl_close(handle);
    throw std::runtime_error(file.string() + ": " + tr("not a workbook this program can read"));
  }
  unsigned int count = 0;
  freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
  for (unsigned short s = 0; s < count; ++s) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, s, &name) != FREEXL_OK || !name) continue;
    if (freexl_select_active_worksheet(handle, s) != FREEXL_OK) continue;
    unsigned int rows = 0;
    unsigned short columns = 0;
    freexl_worksheet_dimensions(handle, &rows, &columns);
    Sheet sheet;
    for (unsigned int r = 0; r < rows; ++r) {
      std::vector<double> values;
      std::string first;
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue cell;
        if (freexl_get_cell_value(handle, r, c, &cell) != FREEXL_OK) continue;
        const bool text = cell.type == FREEXL_CELL_TEXT || cell.type == FREEXL_CELL_SST_TEXT;
        // Any other kind of cell, text and empty ones included, becomes NaN, so that the numbers
        // after it stay under their own column.
        const double number = cell.type == FREEXL_CELL_DOUBLE ? cell.value.double_value
                              : cell.type == FREEXL_CELL_INT  ? cell.value.int_value
                                                              : std::nan("");
        // The first row is the header, its first cell included, while the first cell of a later
        // row goes to the names. So header[b + 1] is the title of values[row][b].
        if (r == 0) {
          sheet.header.push_back(text ? cell.value.text_value : "");
        } else if (c == 0) {
          first = text ? cell.value.text_value : "";
        } else {
          values.push_back(number);
        }
      }
      if (r > 0) {
        sheet.names.push_back(first);
        sheet.values.push_back(values);
      }
    }
    sheets[name] = sheet;
  }
  // Sheet names and cell texts point into memory that belongs to the handle. They were copied into
  // strings above, so the handle can be closed before the sheets are used.
  freexl_close(handle);
  return sheets;
}

PathList Products(const fs::path& folder) {
  std::error_code error;
  // The error code keeps a missing folder from throwing: a run that made no such products has an
  // empty list.
  return fs::is_directory(folder, error) ? getFileName_RZ300_Multi(folder, ".tif") : PathList{};
}

PathList SifImages(const fs::path& folder) {
  PathList images;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return images;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().ends_with("_SIF.tif")) images.push_back(entry.path());
  }
  // A directory is listed in no fixed order. Sorting makes the page come out the same each time
  // and gives the SIF chart its order along the axis.
  std::sort(images.begin(), images.end());
  return images;
}

// Gives the name by which captures are shown, the same for both kinds of product: "A_Multi.tif"
// and "A_SIF.tif" both give "A". A name with neither ending is returned whole.
std::string CaptureOfProduct(const fs::path& product) {
  std::string name = product.filename().string();
  for (const std::string suffix : {"_Multi.tif", "_SIF.tif"}) {
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

// ---- Pictures -----------------------------------------------------------------------------------------

// A fifth of the 600 x 800 grid each way.
constexpr int kThumbWidth = 120, kThumbHeight = 160;

// The values at fractions `low` and `high` of the finite values of all `planes` (32-bit floats): the
// stretch of a kind of picture.
std::pair<double, double> Quantiles(const std::vector<cv::Mat>& planes, double low, double high) {
  std::vector<float> values;
  for (const cv::Mat& plane : planes) {
    for (int r = 0; r < plane.rows; ++r) {
      const float* row = plane.ptr<float>(r);
      std::copy_if(row, row + plane.cols, std::back_inserter(values), [](float v) { return std::isfinite(v); });
    }
  }
  // With no finite value at all, the equal limits make Stretched use a scale of 0 instead of
  // dividing by zero.
  if (values.empty()) return {0, 0};
  // The fraction is turned into an index from 0 to size - 1, rounded down: of 101 values, 0.02
  // gives index 2 and 0.98 gives index 98.
  const auto at = [&values](double q) {
    return values.begin() + static_cast<std::ptrdiff_t>(
                                std::min(values.size() - 1, static_cast<std::size_t>(q * (values.size() - 1))));
  };
  // One copy for both: the high one is found among the values after the low one, which that moves.
  std::nth_element(values.begin(), at(low), values.end());
  const double lo = *at(low);
  std::nth_element(at(low), at(high), values.end());
  return {lo, *at(high)};
}

cv::Mat Stretched(const cv::Mat& plane, double lo, double hi) {
  cv::Mat out;
  // Maps lo to 0 and hi to 255, and convertTo clamps what lies outside. With lo 0.1 and hi 0.6 the
  // scale is 510, so 0.2 becomes 0.2 * 510 - 51 = 51. Limits that are equal give scale 0 and a
  // black picture.
  const double scale = hi > lo ? 255.0 / (hi - lo) : 0;
  plane.convertTo(out, CV_8U, scale, -lo * scale);
  return out;
}

// A plane in a colour map; NaN pixels gray.
cv::Mat Coloured(const cv::Mat& plane, double lo, double hi) {
  cv::Mat colour;
  cv::applyColorMap(Stretched(plane, lo, hi), colour, cv::COLORMAP_VIRIDIS);
  for (int r = 0; r < plane.rows; ++r) {
    for (int c = 0; c < plane.cols; ++c) {
      // Tested on the plane itself, since a NaN has already become some ordinary byte in the
      // stretched copy. The plane must hold 32-bit floats.
      if (!std::isfinite(plane.at<float>(r, c))) colour.at<cv::Vec3b>(r, c) = {200, 200, 200};
    }
  }
  return colour;
}

std::string ColourBar(double lo, double hi, bool colour_map, const std::string& what) {
  // A ramp of real values from lo in column 0 to hi in column 255, sent through the same functions
  // as the pictures. The bar therefore shows exactly the colours a picture gives those values,
  // also when either function changes.
  cv::Mat ramp(12, 256, CV_32F);
  for (int c = 0; c < 256; ++c) ramp.col(c).setTo(lo + (hi - lo) * c / 255.0);
  cv::Mat bar;
  if (colour_map) {
    bar = Coloured(ramp, lo, hi);
  } else {
    cv::cvtColor(Stretched(ramp, lo, hi), bar, cv::COLOR_GRAY2BGR);
  }
  return "<div class=\"bar\"><span>" + Fixed(lo, 3) + "</span>" + Image(Png(bar), what) + "<span>" + Fixed(hi, 3) +
         "</span> <em>" + Escaped(what) + "</em></div>";
}

// ---- The page -----------------------------------------------------------------------------------------

struct Folder {
  // Used for reading the files; the absolute path below is only for showing.
  fs::path output;
  fs::path shown;  // the output folder as the page names it: absolute
  // Empty for a run that kept no record, so each use has to check it first.
  std::optional<RunRecord> record;
  std::vector<RunLogBlock> blocks;
  std::vector<std::string> run_lines;  // the lines of the run's blocks
  PathList radiance, reflectance, sif;
  // One product per capture: radiance, else reflectance (a run from radiance products).
  const PathList& captures() const { return radiance.empty() ? reflectance : radiance; }
  std::vector<Position> positions;
  std::vector<RegistrationRow> registration;
  std::map<std::string, Sheet> workbook;
  std::string workbook_error;  // why a workbook there could not be read
  // Stays 8 when there is neither a record nor a product whose band count can be read.
  int bands = 8;
};

Folder ReadFolder(const fs::path& output) {
  Folder folder;
  folder.output = output;
  std::error_code error;
  folder.shown = fs::weakly_canonical(fs::absolute(output), error);
  if (error) folder.shown = output;
  folder.record = ReadRunRecord(output);
  // A merged run wrote one block per shard. Without a record one block is taken, so earlier runs
  // in the same log are not mixed in.
  folder.blocks = LastRunBlocks(output, folder.record ? folder.record->shards : 1);
  for (const RunLogBlock& block : folder.blocks)
    folder.run_lines.insert(folder.run_lines.end(), block.lines.begin(), block.lines.end());
  folder.radiance = Products(output / "辐亮度影像");
  folder.reflectance = Products(output / "反射率影像");
  folder.sif = SifImages(output / "SIF影像");
  folder.positions = ReadPositions(output / "gps.txt");
  folder.registration = ReadRegistration(output / "辐亮度影像" / "registration.csv");
  try {
    // Caught here so that a broken workbook costs the page its irradiance section only.
    folder.workbook = ReadWorkbook(output / "DIS太阳入射辐照度.xls");
  } catch (const std::runtime_error& error) {
    folder.workbook_error = error.what();
  }
  if (folder.record) {
    folder.bands = folder.record->bands;
  } else {
    // A folder of a run that kept no record: the band count of its first readable product.
    for (const fs::path& product : folder.captures()) {
      try {
        folder.bands = GeoTiffBandCount(product);
        break;
      } catch (const std::runtime_error&) {
      }
    }
  }
  return folder;
}

bool HasLine(const Folder& folder, std::string_view line) {
  return std::find(folder.run_lines.begin(), folder.run_lines.end(), line) != folder.run_lines.end();
}
bool HasLineStarting(const Folder& folder, std::string_view start) {
  return std::any_of(folder.run_lines.begin(), folder.run_lines.end(),
                     [start](const std::string& line) { return line.starts_with(start); });
}

// How the run ended: as its record says, else from the system's fixed lines of its log.
std::string RunEnd(const Folder& folder) {
  // The record's word wins over the log. An empty or unknown word falls through to the log lines
  // below.
  if (folder.record && !folder.record->end.empty()) {
    const std::string& end = folder.record->end;
    if (end == "completed") return tr("completed");
    if (end == "skipped") return tr("completed, with capture groups skipped");
    if (end == "incomplete") return tr("completed, without every SIF image asked for");
    if (end == "stopped") return tr("stopped by the operator");
    if (end == "failed") return tr("stopped by a fault");
  }
  if (folder.blocks.empty()) return tr("no run log");
  // The order of these tests decides between lines that occur together: a fault outranks a stop by
  // the operator, and both outrank a finish.
  if (HasLineStarting(folder, "-> 处理中止: ") || HasLine(folder, "-> DIS辐照度数据异常停止处理！")) {
    return tr("stopped by a fault");
  }
  const std::string stopped = "Stopped by the operator after the last whole product";
  // The log may have been written in another language than the page is now made in, so both the
  // translated and the English line count.
  if (HasLine(folder, "-> " + tr(stopped.c_str())) || HasLine(folder, "-> " + stopped)) {
    return tr("stopped by the operator");
  }
  const auto finished = std::count(folder.run_lines.begin(), folder.run_lines.end(), "-> 数据处理已完成...");
  // Comes before the count of finished blocks, so that a run which finished but skipped groups is
  // not called simply completed.
  if (HasLineStarting(folder, "-> 处理结束: ")) return tr("completed, with capture groups skipped");
  // Each block must have its own finishing line: three of them in the log of a run with four
  // shards means that one shard did not get to its end.
  if (finished == static_cast<long>(folder.blocks.size())) return tr("completed");
  return tr("ended before its end");
}

// From the run's first line (its start) to the log's heading (its end), over all its blocks.
std::optional<double> SecondsTaken(const Folder& folder) {
  // Shards may run side by side, so this takes the earliest start and the latest end instead of
  // adding up. Blocks of 10:00 to 10:20 and 10:05 to 10:30 give 1800 seconds. One block without a
  // readable start or end leaves the whole time unknown.
  std::optional<std::time_t> first, last;
  for (const RunLogBlock& block : folder.blocks) {
    const std::optional<std::time_t> ended = LocalTime(block.ended);
    // The start stamp follows the three characters "-> " of the first line. The length test comes
    // first because substr throws when it starts beyond the end.
    const std::optional<std::time_t> began =
        block.lines.empty() || block.lines[0].size() < 3 ? std::nullopt : LocalTime(block.lines[0].substr(3));
    if (!ended || !began) return std::nullopt;
    first = first ? std::min(*first, *began) : *began;
    last = last ? std::max(*last, *ended) : *ended;
  }
  if (!first) return std::nullopt;
  return std::difftime(*last, *first);
}

// Cells are put in as markup, because some hold ready HTML; callers escape their text before they
// pass it.
std::string Row(const std::vector<std::string>& cells, const char* tag = "td") {
  std::string row = "<tr>";
  for (const std::string& cell : cells) row += std::string("<") + tag + ">" + cell + "</" + tag + ">";
  return row + "</tr>\n";
}

std::string BandText(int bands) {
  std::string text = Fill(tr("{0} bands:"), {std::to_string(bands)});
  // The first three characters of a band's name are taken as its wavelength, hence the unit at the
  // end.
  for (const std::string& label : BandLabels(bands)) text += " " + label.substr(0, 3);
  return text + " nm";
}

std::string SummarySection(const Folder& folder) {
  std::string html = "<h2 id=\"summary\">" + Escaped(tr("Summary")) + "</h2>\n<table class=\"facts\">\n";
  // Escapes both sides, so the calls below pass raw text.
  const auto fact = [&html](const std::string& what, const std::string& value) {
    html += Row({Escaped(what), Escaped(value)});
  };
  fact(tr("Input folder"), folder.record ? folder.record->input_folder.string() : "—");
  fact(tr("Output folder"), folder.shown.string());
  fact(tr("Band layout"), BandText(folder.bands));
  std::string names;
  for (const fs::path& product : folder.captures()) names += (names.empty() ? "" : ", ") + CaptureOfProduct(product);
  fact(tr("Captures"), std::to_string(folder.captures().size()) + (names.empty() ? "" : ": " + names));
  fact(tr("Radiance products"), std::to_string(folder.radiance.size()));
  fact(tr("Reflectance products"), std::to_string(folder.reflectance.size()));
  fact(tr("SIF images"), std::to_string(folder.sif.size()));
  std::vector<std::string> skipped;
  for (const std::string& line : folder.run_lines) {
    // Drops the leading "-> ". The phrase searched for is itself longer than three bytes, so the
    // cut is always within the line.
    if (line.find("未生成，已跳过") != std::string::npos) skipped.push_back(line.substr(3));
  }
  std::string skipped_text = std::to_string(skipped.size());
  for (const std::string& line : skipped) skipped_text += "; " + line;
  fact(tr("Capture groups skipped"), skipped_text);
  if (folder.record && !folder.record->panel_set.empty()) {
    const bool ground = folder.record->panel_set == "ground";
    fact(tr("Panels used"),
         Fill(tr("the {0} set, {1} level(s)"),
              {ground ? tr("ground") : tr("airborne"),
               std::to_string(ground ? folder.record->ground.levels : folder.record->airborne.levels)}));
  } else {
    fact(tr("Panels used"), tr("none"));
  }
  fact(tr("Run's end"), RunEnd(folder));
  const std::optional<double> seconds = SecondsTaken(folder);
  fact(tr("Time taken"), seconds ? ClockText(*seconds) : "—");
  html += "</table>\n<h3>" + Escaped(tr("The run's lines")) + "</h3>\n<pre class=\"log\">";
  for (const std::string& line : folder.run_lines) {
    // Both the full-width and the ASCII exclamation mark count, as log lines may be in either
    // language. The style sheet shows the bold lines in red.
    const bool problem = line.find("！") != std::string::npos || line.find('!') != std::string::npos ||
                         line.find("已跳过") != std::string::npos || line.find("中止") != std::string::npos;
    html += problem ? "<b>" + Escaped(line) + "</b>\n" : Escaped(line) + "\n";
  }
  return html + "</pre>\n";
}

// Longitude and latitude onto an SVG canvas, east to the right, north up, at one scale on both axes.
struct TrackProjection {
  double lon0 = 0, lat0 = 0, scale = 1;
  int width = 640, height = 420, margin = 20;

  explicit TrackProjection(const std::vector<Position>& points) {
    // The limits start outside the range of coordinates, so the first point replaces them all. At
    // least one point is needed, which TrackSection ensures by returning early when there are no
    // positions.
    double lon_lo = 1e9, lon_hi = -1e9, lat_lo = 1e9, lat_hi = -1e9;
    for (const Position& p : points) {
      lon_lo = std::min(lon_lo, p.longitude);
      lon_hi = std::max(lon_hi, p.longitude);
      lat_lo = std::min(lat_lo, p.latitude);
      lat_hi = std::max(lat_hi, p.latitude);
    }
    // A degree of longitude gets shorter away from the equator, by the cosine of the latitude: at
    // 60 degrees it is half a degree of latitude. The middle latitude serves for the whole track.
    const double shrink = std::cos((lat_lo + lat_hi) / 2 * M_PI / 180);
    // The lower limit keeps the division below finite for a single point or a track that runs
    // exactly along one axis.
    const double span_x = std::max(1e-9, (lon_hi - lon_lo) * shrink), span_y = std::max(1e-9, lat_hi - lat_lo);
    // The smaller scale is the one at which both spans fit the 600 x 380 pixels inside the
    // margins. Spans of 0.006 and 0.0095 degrees allow 100000 and 40000 pixels per degree, so
    // 40000 is used for both.
    scale = std::min((width - 2 * margin) / span_x, (height - 2 * margin) / span_y);
    lon0 = lon_lo;
    lat0 = lat_hi;
    x_scale = scale * shrink;
  }
  double X(double lon) const { return margin + (lon - lon0) * x_scale; }
  // SVG's y grows downwards, so the distance is measured down from the northernmost latitude.
  double Y(double lat) const { return margin + (lat0 - lat) * scale; }
  double x_scale = 1;
};

std::string TrackSection(const Folder& folder) {
  std::string html = "<h2 id=\"track\">" + Escaped(tr("Flight track")) + "</h2>\n";
  if (folder.positions.empty()) return html + "<p>" + Escaped(tr("No position list (gps.txt).")) + "</p>\n";
  // The position list follows the products in capture order; each product's flight line and sky verdict
  // come from the irradiance stage's record, by product name.
  std::map<std::string, int> line_of;
  const RunRecord* record = folder.record ? &*folder.record : nullptr;
  if (record) {
    for (std::size_t k = 0; k < record->flight_lines.size(); ++k) {
      for (const int g : record->flight_lines[k]) {
        // The indices come from the record, so they are checked against its product list before
        // use; one that does not fit is ignored.
        if (g >= 0 && static_cast<std::size_t>(g) < record->irradiance_products.size())
          line_of[record->irradiance_products[static_cast<std::size_t>(g)]] = static_cast<int>(k);
      }
    }
  }
  const PathList& products = folder.captures();
  // Positions and products are paired by index, which holds only when there are as many of one as
  // of the other. Otherwise the markers take the name from the position list and an empty product
  // name, so that nobody is given a neighbour's flight line.
  const bool matched = products.size() == folder.positions.size();
  std::vector<Position> panel_positions;
  if (record) {
    for (const RunRecord::MarkedPanels* set : {&record->ground, &record->airborne}) {
      const int per_group = ProductKind::OfBandCount(record->bands).value_or(ProductKind::EightBand()).channel_num();
      // The images are listed group after group, one per channel, so this step visits the first
      // image of each group, whose place stands for the group.
      for (std::size_t i = 0; i < set->images.size(); i += static_cast<std::size_t>(per_group)) {
        try {
          if (const std::optional<Position> p = ParsePosition(PositionListLine(set->images[i])))
            panel_positions.push_back(*p);
        } catch (const std::exception&) {
          // A panel image moved away since the run: its place is left out.
        }
      }
    }
  }
  // The projection covers the panel captures as well, or one made away from the track could fall
  // off the canvas. The line drawn below joins the flight positions only.
  std::vector<Position> all = folder.positions;
  all.insert(all.end(), panel_positions.begin(), panel_positions.end());
  const TrackProjection map(all);
  std::ostringstream svg;
  // A locale with a decimal comma would otherwise break the coordinate pairs, which are themselves
  // separated by commas.
  svg.imbue(std::locale::classic());
  svg << std::fixed << std::setprecision(1);
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << map.width << "\" height=\"" << map.height
      << "\" class=\"track\"><rect width=\"100%\" height=\"100%\" fill=\"#fafafa\"/>\n<polyline fill=\"none\" "
         "stroke=\"#bbb\" stroke-width=\"1\" points=\"";
  for (const Position& p : folder.positions) svg << map.X(p.longitude) << "," << map.Y(p.latitude) << " ";
  svg << "\"/>\n";
  for (std::size_t i = 0; i < folder.positions.size(); ++i) {
    const Position& p = folder.positions[i];
    const std::string product = matched ? products[i].filename().string() : "";
    const std::string title = matched ? CaptureOfProduct(products[i]) : p.name;
    const double x = map.X(p.longitude), y = map.Y(p.latitude);
    if (product.find("(greyboard)") != std::string::npos) {
      svg << "<rect x=\"" << x - 5 << "\" y=\"" << y - 5 << "\" width=\"10\" height=\"10\" fill=\"#000\"><title>"
          << Escaped(title) << "</title></rect>\n";
      // A gray board gets its square and no circle, whatever flight line its name may be listed
      // under.
      continue;
    }
    const auto line = line_of.find(product);
    // Ten colours are used in turn, so the eleventh flight line has the colour of the first. The
    // legend below has to count the same way.
    const std::string colour =
        line == line_of.end() ? "#888" : Css(kChartColourCycle[static_cast<std::size_t>(line->second) % 10]);
    // The tests are in this order because each one guards the next: the record must exist and the
    // line be found before either is read. The next statement leans on this result in the same
    // way.
    const bool judged =
        record && line != line_of.end() && static_cast<std::size_t>(line->second) < record->clear_sky.size();
    const bool clear = judged && record->clear_sky[static_cast<std::size_t>(line->second)];
    // Only a line judged not clear is drawn hollow; one without a verdict stays filled in its own
    // colour.
    svg << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"5\" stroke=\"" << colour
        << "\" stroke-width=\"2\" fill=\"" << (judged && !clear ? "#fff" : colour) << "\"><title>" << Escaped(title)
        << "</title></circle>\n";
  }
  for (const Position& p : panel_positions) {
    const double x = map.X(p.longitude), y = map.Y(p.latitude);
    svg << "<polygon points=\"" << x << "," << y - 7 << " " << x - 6 << "," << y + 5 << " " << x + 6 << "," << y + 5
        << "\" fill=\"#d62728\"/>\n";
  }
  svg << "</svg>";
  html += svg.str() + "\n<p class=\"legend\">";
  if (record) {
    for (std::size_t k = 0; k < record->flight_lines.size(); ++k) {
      std::string verdict;
      if (k < record->clear_sky.size()) verdict = record->clear_sky[k] ? " 晴天" : " 非晴天";
      html += "<span style=\"color:" + Css(kChartColourCycle[k % 10]) + "\">●</span> " +
              Escaped(Fill(tr("line {0}"), {std::to_string(k + 1)})) + Escaped(verdict) + " &nbsp; ";
    }
  }
  html += Escaped(tr("filled: clear sky, hollow: not clear, gray: in a turn or not judged; square: uniform "
                     "gray board; triangle: panel capture")) +
          "</p>\n";
  return html;
}

// Points into the folder's own map, so it is valid while the folder lives unchanged; null means
// that the sheet is not there.
const Sheet* SheetNamed(const Folder& folder, const char* name) {
  const auto at = folder.workbook.find(name);
  return at == folder.workbook.end() ? nullptr : &at->second;
}

// The names in marked must equal the sheet's row names exactly; such rows get the sign that the
// legend explains.
std::string ValuesTable(const Sheet& sheet, const std::set<std::string>& marked = {}) {
  std::string html = "<table class=\"numbers\">\n";
  std::vector<std::string> header;
  for (const std::string& cell : sheet.header) header.push_back(Escaped(cell));
  html += Row(header, "th");
  for (std::size_t r = 0; r < sheet.names.size(); ++r) {
    std::vector<std::string> cells = {Escaped(sheet.names[r]) + (marked.contains(sheet.names[r]) ? " ✱" : "")};
    for (const double value : sheet.values[r]) cells.push_back(Fixed(value, 4));
    html += Row(cells);
  }
  return html + "</table>\n";
}

std::set<std::string> OverExposed(const Folder& folder) {
  std::set<std::string> names;
  const std::string tail = "DIS辐照度过曝！";
  for (const std::string& line : folder.run_lines) {
    // What is left between the "-> " and the ending is the capture's name, to be compared with the
    // names in the workbook. Lengths are in bytes on both sides, so the Chinese text needs no
    // special care.
    if (line.starts_with("-> ") && line.ends_with(tail)) names.insert(line.substr(3, line.size() - 3 - tail.size()));
  }
  return names;
}

std::string IrradianceSection(const Folder& folder) {
  std::string html = "<h2 id=\"irradiance\">" + Escaped(tr("Irradiance")) + "</h2>\n";
  // Tested before the sheet is looked up, since a workbook that failed to open also has no sheets
  // and would be reported as not wanted.
  if (!folder.workbook_error.empty()) return html + "<p>" + Escaped(folder.workbook_error) + "</p>\n";
  const Sheet* captures = SheetNamed(folder, "地物");
  if (!captures) return html + "<p>" + Escaped(tr("No irradiance workbook: SIF was not wanted.")) + "</p>\n";
  const Sheet* panels = SheetNamed(folder, "灰板");
  const std::set<std::string> over = OverExposed(folder);
  ChartPanel chart;
  chart.x_label = tr("capture");
  chart.y_label = tr("irradiance");
  chart.legend = true;
  chart.legend_columns = 4;
  chart.grid = true;
  // The header's first cell stands over the names, so it is no band. The test keeps an empty
  // header from wrapping round to a huge count.
  const std::size_t bands = captures->header.size() > 0 ? captures->header.size() - 1 : 0;
  for (std::size_t b = 0; b < bands; ++b) {
    ChartSeries series;
    series.label = captures->header[b + 1];
    series.rgb = kChartColourCycle[b % 10];
    for (std::size_t g = 0; g < captures->values.size(); ++g) {
      series.x.push_back(static_cast<double>(g + 1));
      // A row shorter than the header gives NaN here, so that x and y keep equal lengths and the
      // captures after it keep their places.
      series.y.push_back(b < captures->values[g].size() ? captures->values[g][b] : std::nan(""));
    }
    chart.series.push_back(series);
    if (panels) {
      // The panels the series was calibrated against, as dashed levels of the same colour.
      for (std::size_t p = 0; p < panels->values.size(); ++p) {
        if (b >= panels->values[p].size()) continue;
        // Two points with the same height, from the first capture to the last, make a level line.
        // The lower limit of 1 keeps it from running backwards when the sheet has no captures.
        ChartSeries level{{1, std::max<double>(1, static_cast<double>(captures->values.size()))},
                          {panels->values[p][b], panels->values[p][b]}};
        level.rgb = kChartColourCycle[b % 10];
        level.dashed = true;
        level.width = 1;
        level.alpha = 0.6;
        chart.series.push_back(level);
      }
    }
  }
  ChartSeries marks;
  marks.line = false;
  marks.marker = ChartSeries::Marker::kCross;
  marks.marker_size = 8;
  marks.rgb = kChartBlack;
  marks.label = tr("DIS over-exposed");
  for (std::size_t g = 0; g < captures->names.size(); ++g) {
    if (!over.contains(captures->names[g])) continue;
    // One cross on each band's value, at the same x as in the series above, so a marked capture is
    // crossed on every curve.
    for (const double value : captures->values[g]) {
      marks.x.push_back(static_cast<double>(g + 1));
      marks.y.push_back(value);
    }
  }
  if (!marks.x.empty()) chart.series.push_back(marks);
  html += Image(ChartPng({10, 3.5, 100, {chart}}), tr("Irradiance"), "chart") + "\n";
  html += "<p class=\"legend\">" +
          Escaped(tr("Dashed: the irradiance over the panels the series is calibrated against; ✱ and crosses: DIS "
                     "over-exposed")) +
          "</p>\n<h3>" + Escaped(tr("Irradiance per capture (sheet 地物)")) + "</h3>\n" + ValuesTable(*captures, over);
  if (panels)
    html += "<h3>" + Escaped(tr("Irradiance over the panels (sheet 灰板)")) + "</h3>\n" + ValuesTable(*panels);
  return html;
}

// A panel group's 761 nm image with the rectangles of every level, the reference camera's own.
std::string PanelPicture(const RunRecord::MarkedPanels& set, std::size_t group, int per_group) {
  // The second image of the group: with eight images to a group, group 2 starts at index 16 and
  // this reads 17. A group cut short before its second image gives no picture.
  const std::size_t at = group * static_cast<std::size_t>(per_group) + 1;
  if (at >= set.images.size()) return "";
  const cv::Mat raw = cv::imread(set.images[at].string(), cv::IMREAD_UNCHANGED);
  if (raw.empty()) return "<p>" + Escaped(Fill(tr("{0}: cannot be read"), {set.images[at].string()})) + "</p>";
  cv::Mat plane;
  // To floats first, because Quantiles reads its planes as 32-bit floats whatever depth the raw
  // image has.
  raw.convertTo(plane, CV_32F);
  if (plane.channels() > 1) cv::cvtColor(plane, plane, cv::COLOR_BGR2GRAY);
  cv::Mat picture;
  const auto [lo, hi] = Quantiles({plane}, 0.01, 0.995);
  cv::cvtColor(Stretched(plane, lo, hi), picture, cv::COLOR_GRAY2BGR);
  // In OpenCV's order of blue, green, red: these are #d62728 and #1f77b4, the red and blue that
  // the legend names. There are two, so the loop below draws no more than two levels.
  const std::array<cv::Scalar, 2> colours = {cv::Scalar(40, 39, 214), cv::Scalar(180, 119, 31)};
  if (group < set.gray_area.size()) {
    for (std::size_t level = 0; level < set.gray_area[group].size() && level < 2; ++level) {
      if (set.gray_area[group][level].size() < 2) continue;
      // Index 1 picks the camera whose image was read above, so the two have to change together.
      const PanelRectangle& r = set.gray_area[group][level][1];
      if (IsEmptyRectangle(r)) continue;
      // The rectangles' columns are 600 higher than this image's own: one that starts at 750 is
      // drawn from 150.
      cv::rectangle(picture, cv::Point(r[0] - 600, r[1]), cv::Point(r[2] - 600, r[3]), colours[level], 3);
    }
  }
  cv::Mat small;
  // Resized to 180 pixels wide with the height in proportion, so 600 x 800 becomes 180 x 240. The
  // outlines were drawn 3 pixels thick beforehand to remain visible at this size.
  cv::resize(picture, small, cv::Size(180, 180 * picture.rows / std::max(1, picture.cols)), 0, 0, cv::INTER_AREA);
  return Figure(Png(small), set.images[at].filename().string());
}

std::string PanelsSection(const Folder& folder) {
  std::string html = "<h2 id=\"panels\">" + Escaped(tr("Panels")) + "</h2>\n";
  if (!folder.record || folder.record->panel_set.empty()) {
    return html + "<p>" + Escaped(tr("No panels: neither reflectance nor SIF was wanted.")) + "</p>\n";
  }
  const RunRecord& record = *folder.record;
  const int per_group = ProductKind::OfBandCount(record.bands).value_or(ProductKind::EightBand()).channel_num();
  for (const auto& [name, set] :
       {std::pair{tr("ground"), &record.ground}, std::pair{tr("airborne"), &record.airborne}}) {
    if (set->images.empty()) continue;
    html += "<h3>" + Escaped(Fill(tr("The {0} set: {1} level(s)"), {name, std::to_string(set->levels)})) +
            "</h3>\n<div class=\"pictures\">";
    // Counts a last group that is not full as well; PanelPicture decides whether it has the image
    // it needs.
    for (std::size_t g = 0; g * static_cast<std::size_t>(per_group) < set->images.size(); ++g)
      html += PanelPicture(*set, g, per_group);
    html += "</div>\n";
  }
  html += "<p class=\"legend\">" + Escaped(tr("Red: level 1 (the brighter panel); blue: level 2.")) + "</p>\n";
  html += "<table class=\"numbers\">\n" +
          Row({Escaped(tr("band")), Escaped(tr("panel radiance")), Escaped(tr("panel reflectance")),
               Escaped(tr("path radiance")), Escaped(tr("atmospheric slope")), Escaped(tr("atmospheric intercept"))},
              "th");
  const std::vector<std::string> labels = BandLabels(record.bands);
  // The record's lists may be shorter than the band list, or empty when that step was not run, and
  // then show a dash.
  const auto value = [](const std::vector<double>& values, std::size_t b) {
    return b < values.size() ? Fixed(values[b], 6) : "—";
  };
  for (std::size_t b = 0; b < labels.size(); ++b) {
    html += Row({labels[b], value(record.panel_radiance, b), value(record.panel_reflectance, b),
                 value(record.path_radiance, b), value(record.atmospheric_slope, b),
                 value(record.atmospheric_intercept, b)});
  }
  return html + "</table>\n";
}

// The attempt numbers of registration.csv.
std::string MethodText(int attempt) {
  switch (attempt) {
    case 0:
      return tr("fallback matrix");
    case 1:
      return tr("features");
    case 2:
      return tr("features, robust scaling");
    case 3:
      return tr("area refinement");
    case 4:
      return tr("features refined by area");
    case 5:
      return tr("features, percentile stretch");
    case 6:
      return tr("whole-frame shift");
    default:
      return Fill(tr("attempt {0}"), {std::to_string(attempt)});
  }
}

std::string RegistrationSection(const Folder& folder) {
  std::string html = "<h2 id=\"registration\">" + Escaped(tr("Registration")) + "</h2>\n";
  if (folder.registration.empty()) return html + "<p>" + Escaped(tr("No registration.csv.")) + "</p>\n";
  std::vector<RegistrationRow> rows = folder.registration;
  // Worst first: cameras left on a fallback matrix, then the largest residual; unmeasured last.
  std::stable_sort(rows.begin(), rows.end(), [](const RegistrationRow& a, const RegistrationRow& b) {
    // Pairs compare by their first member, then by the second. Negating puts the larger residual
    // first: 2.5 gives -2.5, which sorts before the -0.4 of 0.4. A missing residual counts as 1.0,
    // above every negated one. Equal rows keep the order of the file.
    const auto key = [](const RegistrationRow& row) {
      return std::pair{row.attempt == 0 ? 0 : 1, row.residual_px ? -*row.residual_px : 1.0};
    };
    return key(a) < key(b);
  });
  const auto worst = std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    // A missing residual counts as -1, below any measured one. If no row has one, the test below
    // leaves the sentence out.
    return a.residual_px.value_or(-1) < b.residual_px.value_or(-1);
  });
  if (worst != rows.end() && worst->residual_px) {
    html += "<p>" +
            Escaped(Fill(tr("Worst residual: {0} px, {1} {2}"),
                         {Fixed(*worst->residual_px, 3), CaptureOfProduct(worst->product), worst->camera})) +
            "</p>\n";
  }
  // Heat map: a column per capture, a row per camera.
  std::vector<std::string> captures, cameras;
  // Points into folder.registration and not into the sorted copy. When a product and camera occur
  // twice, the later row is the one shown.
  std::map<std::pair<std::string, std::string>, const RegistrationRow*> cell;
  for (const RegistrationRow& row : folder.registration) {
    // Kept in the order of first appearance in the file, so the columns do not follow the
    // worst-first order of the table.
    if (std::find(captures.begin(), captures.end(), row.product) == captures.end()) captures.push_back(row.product);
    if (std::find(cameras.begin(), cameras.end(), row.camera) == cameras.end()) cameras.push_back(row.camera);
    cell[{row.product, row.camera}] = &row;
  }
  // The scale of the cameras that registered: those on a fallback matrix are black whatever their residual.
  double highest = 0;
  for (const RegistrationRow& row : rows) {
    if (row.attempt != 0) highest = std::max(highest, row.residual_px.value_or(0));
  }
  // Columns share 720 pixels but stay between 2 and 24 wide: 10 captures get 24 each, 100 get 7,
  // and 500 get 2, which makes the map wider than 720.
  const int w = std::clamp(720 / std::max<int>(1, static_cast<int>(captures.size())), 2, 24), h = 18, left = 60;
  std::ostringstream svg;
  svg.imbue(std::locale::classic());
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + w * captures.size() + 80 << "\" height=\""
      << h * cameras.size() + 4 << "\" class=\"heat\">\n";
  for (std::size_t k = 0; k < cameras.size(); ++k) {
    svg << "<text x=\"0\" y=\"" << h * k + 13 << "\" font-size=\"11\">" << Escaped(cameras[k]) << "</text>\n";
    for (std::size_t c = 0; c < captures.size(); ++c) {
      const auto at = cell.find({captures[c], cameras[k]});
      std::string fill = "#eee", title = CaptureOfProduct(captures[c]) + " " + cameras[k];
      // A cell is black for a fallback matrix, coloured by a measured residual, and otherwise
      // keeps the light gray set above, which also marks pairs without a row.
      if (at != cell.end() && at->second->attempt == 0) {
        fill = "#000";
        title += ": " + MethodText(0);
      } else if (at != cell.end() && at->second->residual_px) {
        // A plane of one pixel goes through Coloured, so the cell has the very colour that the bar
        // beneath gives this value. The small lower limit keeps the range from being empty when
        // all residuals are 0.
        cv::Mat one(1, 1, CV_32F, cv::Scalar(*at->second->residual_px));
        const cv::Vec3b bgr = Coloured(one, 0, std::max(highest, 1e-6)).at<cv::Vec3b>(0, 0);
        // OpenCV's pixel is blue, green, red, while Css takes red first.
        fill = Css({bgr[2], bgr[1], bgr[0]});
        title += ": " + Fixed(*at->second->residual_px, 3) + " px";
      }
      // Cells wider than 4 pixels leave a gap of one; narrower ones touch, or little of them would
      // be left.
      svg << "<rect x=\"" << left + w * c << "\" y=\"" << h * k << "\" width=\"" << w - (w > 4 ? 1 : 0)
          << "\" height=\"" << h - 2 << "\" fill=\"" << fill << "\"><title>" << Escaped(title) << "</title></rect>\n";
    }
  }
  svg << "</svg>";
  html += svg.str() + "\n" + ColourBar(0, highest, true, tr("residual, px; black: fallback matrix"));
  html +=
      "<table class=\"numbers\">\n" + Row({Escaped(tr("capture")), Escaped(tr("camera")), Escaped(tr("method kept")),
                                           Escaped(tr("matches")), Escaped(tr("inliers")), Escaped(tr("residual, px"))},
                                          "th");
  for (const RegistrationRow& row : rows) {
    html += Row({Escaped(CaptureOfProduct(row.product)), Escaped(row.camera), Escaped(MethodText(row.attempt)),
                 Escaped(row.matches), Escaped(row.inliers), row.residual_px ? Fixed(*row.residual_px, 3) : "—"});
  }
  return html + "</table>\n";
}

// Small copies of the bands a quicklook needs, per product.
struct Thumbs {
  std::string capture;
  std::vector<cv::Mat> bands;  // 32-bit float, kThumbWidth x kThumbHeight
};

Thumbs ReadThumbs(const fs::path& product) {
  return {CaptureOfProduct(product), ReadGeoTiffBandsReduced(product, cv::Size(kThumbWidth, kThumbHeight))};
}

std::string QuicklooksSection(const Folder& folder) {
  std::string html = "<h2 id=\"quicklooks\">" + Escaped(tr("Quicklooks")) + "</h2>\n";
  const bool reflectance = !folder.reflectance.empty();
  const PathList& products = reflectance ? folder.reflectance : folder.radiance;
  if (products.empty()) return html + "<p>" + Escaped(tr("No products.")) + "</p>\n";
  html += "<p>" + Escaped(reflectance ? tr("From the reflectance products.") : tr("From the radiance products.")) +
          "</p>\n";
  // A product that cannot be read, or of another band count than the first, is named and left out.
  std::vector<Thumbs> all;
  std::string left_out;
  for (const fs::path& product : products) {
    try {
      Thumbs thumbs = ReadThumbs(product);
      // The first product that can be read sets the band count. The code below indexes the bands
      // of all captures by that one layout, so a product with fewer bands would be read past its
      // end.
      if (all.empty() || thumbs.bands.size() == all[0].bands.size()) {
        all.push_back(std::move(thumbs));
      } else {
        left_out += "<p>" +
                    Escaped(Fill(tr("{0}: {1} bands, not {2} as the others; left out"),
                                 {product.filename().string(), std::to_string(thumbs.bands.size()),
                                  std::to_string(all[0].bands.size())})) +
                    "</p>\n";
      }
    } catch (const std::exception& error) {
      left_out += "<p>" + Escaped(error.what()) + "</p>\n";
    }
  }
  html += left_out;
  if (all.empty()) return html;
  // Taken from the bands actually read and not from folder.bands, since these numbers index the
  // thumbnails.
  const ProductKind product =
      ProductKind::OfBandCount(static_cast<int>(all[0].bands.size())).value_or(ProductKind::ThreeBand());
  const auto rgb_of = [&](int red_nm, int green_nm, int blue_nm) {
    return std::array<int, 3>{product.BandOfWavelength(red_nm), product.BandOfWavelength(green_nm),
                              product.BandOfWavelength(blue_nm)};
  };
  // Each kind: the product bands it shows as red, green, blue, with one stretch over all captures.
  struct Kind {
    std::string name;
    std::array<int, 3> rgb;
  };
  std::vector<Kind> kinds;
  if (!product.NarrowbandOnly()) {
    kinds = {{tr("true colour (660, 555, 450 nm)"), rgb_of(660, 555, 450)},
             {tr("false colour (840, 660, 555 nm)"), rgb_of(840, 660, 555)}};
  } else {
    kinds = {{tr("near infrared (778, 761, 750 nm)"), rgb_of(778, 761, 750)}};
  }
  for (const Kind& kind : kinds) {
    std::vector<cv::Mat> planes;
    // One stretch over all captures and all three channels makes the pictures comparable with each
    // other and lets a single bar serve them all. Pushing a Mat shares its pixels, so nothing is
    // copied here.
    for (const Thumbs& t : all)
      for (const int b : kind.rgb) planes.push_back(t.bands[static_cast<std::size_t>(b)]);
    const auto [lo, hi] = Quantiles(planes, 0.02, 0.98);
    html += "<h3>" + Escaped(kind.name) + "</h3>\n" + ColourBar(lo, hi, false, tr("each channel")) +
            "<div class=\"pictures\">";
    for (const Thumbs& t : all) {
      cv::Mat picture;
      // Blue goes first because the encoder expects that order, while kind.rgb lists red first;
      // hence the indices 2, 1, 0.
      cv::merge(std::vector<cv::Mat>{Stretched(t.bands[static_cast<std::size_t>(kind.rgb[2])], lo, hi),
                                     Stretched(t.bands[static_cast<std::size_t>(kind.rgb[1])], lo, hi),
                                     Stretched(t.bands[static_cast<std::size_t>(kind.rgb[0])], lo, hi)},
                picture);
      html += Figure(Jpeg(picture), t.capture);
    }
    html += "</div>\n";
  }
  // Returns before the lookup of the 840 and 660 nm bands, which the NDVI below is made from.
  if (product.NarrowbandOnly()) return html + "<p>" + Escaped(tr("NDVI needs the 8-band products (840 and 660 nm).")) + "</p>\n";
  std::vector<cv::Mat> ndvi;
  const auto nir = static_cast<std::size_t>(product.BandOfWavelength(840));
  const auto red = static_cast<std::size_t>(product.BandOfWavelength(660));
  for (const Thumbs& t : all) {
    // The difference over the sum of the two bands: 0.5 and 0.1 give 0.4 / 0.6 = 0.667.
    cv::Mat sum = t.bands[nir] + t.bands[red], value;
    cv::divide(t.bands[nir] - t.bands[red], sum, value);
    // Where the sum is zero or negative the ratio says nothing. As NaN such pixels are left out of
    // the stretch and shown gray.
    value.setTo(std::nan(""), sum <= 0);
    ndvi.push_back(value);
  }
  const auto [lo, hi] = Quantiles(ndvi, 0.02, 0.98);
  html += "<h3>NDVI (840, 660 nm)</h3>\n" + ColourBar(lo, hi, true, "NDVI") + "<div class=\"pictures\">";
  for (std::size_t i = 0; i < all.size(); ++i) {
    html += Figure(Jpeg(Coloured(ndvi[i], lo, hi)), all[i].capture);
  }
  return html + "</div>\n";
}

std::string SifSection(const Folder& folder) {
  std::string html = "<h2 id=\"sif\">SIF</h2>\n";
  if (folder.sif.empty()) return html + "<p>" + Escaped(tr("No SIF images.")) + "</p>\n";
  std::vector<cv::Mat> small;
  ChartSeries mean;
  mean.label = tr("mean SIF of the image");
  mean.marker = ChartSeries::Marker::kCircle;
  // Holds the images that could be read, in step with small and the chart's points; folder.sif
  // cannot be used for the names because an image that failed would shift them.
  PathList shown;
  for (std::size_t i = 0; i < folder.sif.size(); ++i) {
    cv::Mat sif;
    try {
      // at(0) throws for a file without bands, so that case too is reported and passed over.
      sif = ReadGeoTiffBands(folder.sif[i], CV_32F).at(0);
    } catch (const std::exception& error) {
      html += "<p>" + Escaped(error.what()) + "</p>\n";
      continue;
    }
    shown.push_back(folder.sif[i]);
    cv::Mat thumb;
    // The thumbnail is for the picture only; the mean below is taken over the full image.
    cv::resize(sif, thumb, cv::Size(kThumbWidth, kThumbHeight), 0, 0, cv::INTER_AREA);
    small.push_back(thumb);
    // The mean over the pixels that have a value.
    const cv::Mat finite = sif == sif;
    mean.x.push_back(static_cast<double>(shown.size()));
    // The mask is set where a pixel equals itself, which a NaN never does. An image with no such
    // pixel gets NaN, because cv::mean returns 0 for an empty mask and that would look like a
    // measured value.
    mean.y.push_back(cv::countNonZero(finite) > 0 ? cv::mean(sif, finite)[0] : std::nan(""));
  }
  if (small.empty()) return html;
  const auto [lo, hi] = Quantiles(small, 0.02, 0.98);
  html += ColourBar(lo, hi, true, tr("SIF (x 1000); gray: no value")) + "<div class=\"pictures\">";
  for (std::size_t i = 0; i < small.size(); ++i) {
    html += Figure(Jpeg(Coloured(small[i], lo, hi)), CaptureOfProduct(shown[i]));
  }
  html += "</div>\n";
  ChartPanel chart;
  chart.series = {mean};
  chart.x_label = tr("SIF image");
  chart.y_label = "SIF";
  chart.legend = true;
  chart.grid = true;
  return html + Image(ChartPng({10, 3, 100, {chart}}), tr("SIF along the flight"), "chart") + "\n";
}

// The class names here are the ones that the section functions write into their markup, so
// renaming one means changing both places.
constexpr const char* kStyle = R"(<style>
body{font-family:sans-serif;margin:1.5em auto;padding:0 1em;max-width:1100px;color:#222}
h1{font-size:1.5em}h2{border-bottom:1px solid #ccc;margin-top:1.6em}
table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ddd;padding:2px 8px;font-size:.9em}
table.numbers td{text-align:right;font-variant-numeric:tabular-nums}table.numbers td:first-child{text-align:left}
table.facts td:first-child{font-weight:bold;white-space:nowrap}
pre.log{background:#f6f6f6;padding:.6em;white-space:pre-wrap;font-size:.85em}pre.log b{color:#a00}
.pictures{display:flex;flex-wrap:wrap;gap:8px}figure{margin:0;text-align:center;font-size:.8em}
img.chart{max-width:100%}.bar{display:flex;align-items:center;gap:6px;font-size:.85em;margin:.3em 0}
.bar img{height:12px;width:256px}.legend{font-size:.85em;color:#555}nav a{margin-right:1em}
@media print{h2{page-break-before:auto}figure,svg,img{page-break-inside:avoid}}
</style>
)";

}  // namespace

std::string ReportPage(const fs::path& output) {
  const Folder folder = ReadFolder(output);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"" + Escaped(tr("en")) + "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
      Escaped(Fill(tr("rzcal report: {0}"), {folder.shown.filename().string()})) + "</title>\n" + kStyle +
      "</head>\n<body>\n<h1>" + Escaped(Fill(tr("rzcal report: {0}"), {folder.shown.string()})) + "</h1>\n<nav>";
  // Each id has to match the id on the heading its section writes, or the link leads nowhere; the
  // order is that of the calls below.
  for (const auto& [id, name] : {std::pair{"summary", tr("Summary")}, std::pair{"track", tr("Flight track")},
                                 std::pair{"irradiance", tr("Irradiance")}, std::pair{"panels", tr("Panels")},
                                 std::pair{"registration", tr("Registration")},
                                 std::pair{"quicklooks", tr("Quicklooks")}, std::pair{"sif", std::string("SIF")}}) {
    html += std::string("<a href=\"#") + id + "\">" + Escaped(name) + "</a>";
  }
  html += "</nav>\n";
  html += SummarySection(folder);
  html += TrackSection(folder);
  html += IrradianceSection(folder);
  html += PanelsSection(folder);
  html += RegistrationSection(folder);
  html += QuicklooksSection(folder);
  html += SifSection(folder);
  return html + "</body>\n</html>\n";
}

fs::path WriteReportPage(const fs::path& output) {
  const fs::path page = output / kReportPageName;
  // The page is complete in memory before the writing starts, so an exception while it is built
  // leaves an earlier page untouched.
  WriteWholeFile(page, ReportPage(output));
  return page;
}

}  // namespace rzcal
