/*
 * Converts a session between JSON text and SessionFile, with one set of shape checks for both
 * directions. Loading parses the whole file and hands the JSON to SessionReader, which fills a
 * session key by key, throws at the first wrong shape and collects unknown keys as warnings.
 * Saving builds the JSON in memory and runs the same reader over it before the file is replaced.
 * Paths become absolute against the session file's folder on the way in and, where possible,
 * relative to it on the way out, so both directions take that folder from FolderOf. Saving and
 * updating hold the file's lock throughout; a plain load takes none.
 */
#include "session/session_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "capture/naming.hpp"
#include "capture/product_kind.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

namespace fs = std::filesystem;
// Keeps the keys in the order written, so a saved file reads top-down and warnings follow the file.
using Json = nlohmann::ordered_json;

// The keys of one panel set; the airborne rectangles keep the name the marking has always stored.
struct PanelSetKeys {
  const char* images;
  const char* gray_area;
  const char* homographies;
  // A pointer to member, so `session.*keys.set` picks the ground or the airborne set and the code
  // for both is written once.
  PanelSet SessionFile::*set;
};
// The key lookup, the homography check and the writer all loop over this table, so a key changed
// here changes for reading and writing together.
constexpr PanelSetKeys kPanelSetKeys[] = {
    {"ground_panel_images", "ground_gray_area", "ground_homographies", &SessionFile::ground},
    {"airborne_panel_images", "fly_gray_area", "airborne_homographies", &SessionFile::airborne},
};

constexpr int kReflectanceRows = 2;
constexpr int kReflectanceBands = 8;

// Copies the bytes as they are and checks nothing; bytes that are not valid UTF-8 come to light
// only when WriteSessionFile dumps the JSON.
std::string Utf8(const std::u8string& text) { return std::string(text.begin(), text.end()); }
fs::path PathOfUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Lexically normal and without a trailing separator, so "raw/" and "raw" name the same folder.
fs::path Normal(const fs::path& path) {
  // Works on the text alone: "a/../b" becomes "b" without a look at the disk, and symbolic links
  // are not followed.
  fs::path normal = path.lexically_normal();
  // A path that ends in a separator has an empty file name, and its parent is the same path
  // without the separator. A bare root such as "/" has no relative part and stays as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Calls nest to address deeper entries: At(At("f_all", 1), 4) gives "f_all[1][4]".
std::string At(const std::string& where, std::size_t index) { return where + "[" + std::to_string(index) + "]"; }

// Reads the keys of one JSON object; `folder` is the session file's absolute folder.
class SessionReader {
 public:
  // `folder` has to be absolute already, since ReadPath joins relative paths to it and does not
  // make the result absolute itself. `file_name` serves the messages only.
  SessionReader(std::string file_name, fs::path folder)
      : file_name_(std::move(file_name)), folder_(std::move(folder)) {}

  // An empty object yields a default session. A wrong shape throws out of the loop, so a partly
  // filled session never reaches the caller.
  LoadedSessionFile Read(const Json& top) const {
    if (!top.is_object()) throw SessionFileError(file_name_ + ": expected a JSON object at the top level");
    LoadedSessionFile loaded;
    SessionFile& session = loaded.session;
    for (auto it = top.begin(); it != top.end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      if (key == "input_folder") {
        session.input_folder = ReadPath(value, key);
      } else if (key == "output_folder") {
        session.output_folder = ReadPath(value, key);
      } else if (key == "bands") {
        const std::optional<int> bands = ReadInt(value);
        // ReadInt turns down "8" and 8.0 before the band count is looked up, so the test on
        // `bands` has to come first: the lookup dereferences it.
        if (!bands || !ProductKind::OfBandCount(*bands)) Fail(key, "the integer 3 or 8");
        session.bands = bands;
      } else if (key == "reflectance" || key == "sif") {
        if (!value.is_boolean()) Fail(key, "true or false");
        (key == "sif" ? session.sif : session.reflectance) = value.get<bool>();
      } else if (key == "gray_number") {
        session.gray_number = ReadGrayNumber(value, key);
      } else if (key == "f_all") {
        session.f_all = ReadReflectances(value, key);
      } else if (!ReadPanelSetKey(session, key, value)) {
        loaded.warnings.push_back(file_name_ + ": unknown key " + QuotedText(key) + " ignored");
      }
    }
    // Runs after the loop because the keys may come in any order: the homographies can stand
    // before the rectangles they are compared with.
    for (const PanelSetKeys& keys : kPanelSetKeys) CheckHomographiesMatchRectangles(session.*keys.set, keys);
    return loaded;
  }

 private:
  // Being [[noreturn]], it lets the readers use a value straight after `if (!value) Fail(...)`. A
  // message reads like "s.json: bands: expected the integer 3 or 8".
  [[noreturn]] void Fail(const std::string& where, const std::string& expected) const {
    throw SessionFileError(file_name_ + ": " + where + ": expected " + expected);
  }

  // Takes integers only: 2.0 is stored as a floating-point number and refused, whole or not. A
  // number outside the range of int gives nullopt instead of a wrapped value.
  static std::optional<int> ReadInt(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned. Read as int64, 18446744073709551615
    // would turn into -1 and pass the range check below. JSON that SessionJson builds from an int
    // is signed, so the second branch meets non-negative numbers too.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(number);
  }

  // Integers are accepted and widened. The finite check matters most when saving: JSON text has no
  // spelling for NaN, but a session in memory can hold one, and dump() would write it as null.
  static std::optional<double> ReadFinite(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
  }

  fs::path ReadPath(const Json& value, const std::string& where) const {
    // An empty string would otherwise resolve to the session's own folder.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) Fail(where, "a non-empty string");
    // The system would take "raw\u0000x" as "raw": another folder than the one written.
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) Fail(where, "a path without \\u0000");
    // Joining with an absolute path drops folder_, so both kinds of path take this one line. With
    // the folder "/t/flight", "../products" becomes "/t/products" and "/data/raw/" becomes
    // "/data/raw".
    return Normal(folder_ / PathOfUtf8(value.get<std::string>()));
  }

  // False means only that the key belongs to neither panel set, which Read turns into a warning. A
  // known key with a wrong value throws instead.
  bool ReadPanelSetKey(SessionFile& session, const std::string& key, const Json& value) const {
    for (const PanelSetKeys& keys : kPanelSetKeys) {
      PanelSet& set = session.*keys.set;
      if (key == keys.images) {
        if (!value.is_array()) Fail(key, "an array of image paths");
        set.images.clear();
        for (std::size_t i = 0; i < value.size(); ++i) set.images.push_back(ReadPath(value[i], At(key, i)));
        return true;
      }
      if (key == keys.gray_area) {
        set.gray_area = ReadRectangles(value, key);
        return true;
      }
      if (key == keys.homographies) {
        set.homographies = ReadHomographies(value, key);
        return true;
      }
    }
    return false;
  }

  // [group][level][slot] of 4 integers; every level of every group has the same number of slots.
  PanelRectangleTable ReadRectangles(const Json& value, const std::string& key) const {
    if (!value.is_array()) Fail(key, "an array of panel groups");
    PanelRectangleTable table;
    // Set by the first level and kept across groups, so a file that mixes 3 and 5 rectangles is
    // refused even when each group agrees within itself.
    std::optional<std::size_t> slots;
    for (std::size_t g = 0; g < value.size(); ++g) {
      const Json& group = value[g];
      const std::string group_where = At(key, g);
      // An empty group is refused here, and CheckHomographiesMatchRectangles counts on that when
      // it takes the first level of the first group.
      if (!group.is_array() || group.empty() || group.size() > gray_number_max) {
        Fail(group_where, "an array of 1 or 2 panel levels");
      }
      auto& levels = table.emplace_back();
      for (std::size_t l = 0; l < group.size(); ++l) {
        const Json& level = group[l];
        const std::string level_where = At(group_where, l);
        if (!level.is_array() || !ProductKind::TryOfChannelNum(static_cast<int>(level.size()))) {
          Fail(level_where, "an array of 3 or 5 rectangles, one per camera");
        }
        if (slots && level.size() != *slots) {
          Fail(level_where, std::to_string(*slots) + " rectangles, as in " + At(At(key, 0), 0));
        }
        slots = level.size();
        auto& rectangles = levels.emplace_back();
        for (std::size_t s = 0; s < level.size(); ++s) {
          const Json& numbers = level[s];
          PanelRectangle& rectangle = rectangles.emplace_back();
          // Only the shape is checked, not the numbers: negative values and a rectangle of four
          // zeros are read as they stand.
          if (!numbers.is_array() || numbers.size() != rectangle.size()) Fail(At(level_where, s), "4 integers");
          for (std::size_t i = 0; i < rectangle.size(); ++i) {
            const std::optional<int> number = ReadInt(numbers[i]);
            if (!number) Fail(At(level_where, s), "4 integers");
            rectangle[i] = *number;
          }
        }
      }
    }
    return table;
  }

  // [group][slot]: null (or 0) at the 761 nm slot, a 3x3 matrix row by row at every other.
  PanelHomographies ReadHomographies(const Json& value, const std::string& key) const {
    if (!value.is_array()) Fail(key, "an array of panel groups");
    PanelHomographies homographies;
    std::optional<std::size_t> slots;
    for (std::size_t g = 0; g < value.size(); ++g) {
      const Json& group = value[g];
      const std::string group_where = At(key, g);
      if (!group.is_array() || !ProductKind::TryOfChannelNum(static_cast<int>(group.size()))) {
        Fail(group_where, "an array of 3 or 5 entries, one per camera");
      }
      if (slots && group.size() != *slots) Fail(group_where, std::to_string(*slots) + " entries, as in " + At(key, 0));
      slots = group.size();
      auto& matrices = homographies.emplace_back();
      for (std::size_t s = 0; s < group.size(); ++s) {
        const std::string where = At(group_where, s);
        // The position decides before the type does: null is refused at every other slot, and a
        // matrix is refused at this one.
        if (s == kReferenceSlot) {
          // The 761 nm camera is the grid the others are mapped onto; 0 is how some writers spell "none".
          if (!group[s].is_null() && !(group[s].is_number() && group[s].get<double>() == 0)) {
            Fail(where, "null (the 761 nm camera has no homography)");
          }
          // The empty entry holds its place, so an index into the group remains the camera slot. A
          // 0 in the file therefore comes back as null when the session is saved.
          matrices.emplace_back();
        } else {
          matrices.emplace_back(ReadMatrix(group[s], where));
        }
      }
    }
    return homographies;
  }

  // Errors name the row and not the column: a short second row of entry [0][2] is reported at
  // "[0][2][1]".
  cv::Matx33d ReadMatrix(const Json& value, const std::string& where) const {
    if (!value.is_array() || value.size() != 3) Fail(where, "a 3x3 matrix written as 3 rows of 3 numbers");
    cv::Matx33d matrix;
    for (std::size_t row = 0; row < 3; ++row) {
      const Json& numbers = value[row];
      if (!numbers.is_array() || numbers.size() != 3) Fail(At(where, row), "3 finite numbers");
      for (std::size_t column = 0; column < 3; ++column) {
        const std::optional<double> number = ReadFinite(numbers[column]);
        if (!number) Fail(At(where, row), "3 finite numbers");
        matrix(static_cast<int>(row), static_cast<int>(column)) = *number;
      }
    }
    return matrix;
  }

  std::array<int, 2> ReadGrayNumber(const Json& value, const std::string& key) const {
    const std::string expected = "2 integers (ground, airborne levels), each 0 to " + std::to_string(gray_number_max);
    if (!value.is_array() || value.size() != 2) Fail(key, expected);
    std::array<int, 2> gray_number{};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::optional<int> levels = ReadInt(value[i]);
      // 0 is a valid count. The message names the entry at fault, such as "gray_number[1]", but
      // describes the whole pair.
      if (!levels || *levels < 0 || *levels > gray_number_max) Fail(At(key, i), expected);
      gray_number[i] = *levels;
    }
    return gray_number;
  }

  ReflectanceTable ReadReflectances(const Json& value, const std::string& key) const {
    if (!value.is_array() || value.size() != kReflectanceRows) Fail(key, "2 rows (panel 1, panel 2)");
    ReflectanceTable table;
    for (std::size_t r = 0; r < value.size(); ++r) {
      const Json& row = value[r];
      if (!row.is_array() || row.size() != kReflectanceBands) Fail(At(key, r), "8 numbers, one per band");
      ReflectanceRow& entries = table.f_all.emplace_back();
      for (std::size_t b = 0; b < row.size(); ++b) {
        const std::optional<double> number = ReadFinite(row[b]);
        if (!number) Fail(At(At(key, r), b), "a finite number");
        // The integer 0 marks an entry never set; a typed zero is written 0.0.
        const bool never_set = row[b].is_number_integer() && *number == 0;
        // The three cases: 0 gives {0.0, true}, 0.0 gives {0.0, false} and 1 gives {1.0, false}.
        // The mark hangs on the JSON number type, so the writer has to keep integers and
        // floating-point numbers apart as well.
        entries.push_back({never_set ? 0.0 : *number, never_set});
      }
    }
    return table;
  }

  // Both tables are indexed by panel group and camera slot, so they must agree once the rectangles exist.
  void CheckHomographiesMatchRectangles(const PanelSet& set, const PanelSetKeys& keys) const {
    // Either table may come without the other; an empty list of rectangles counts as none.
    if (!set.homographies || set.gray_area.empty()) return;
    const PanelHomographies& homographies = *set.homographies;
    if (homographies.size() != set.gray_area.size()) {
      Fail(keys.homographies, std::string("one entry per panel group of ") + keys.gray_area + " (" +
                                  std::to_string(set.gray_area.size()) + "), not " +
                                  std::to_string(homographies.size()));
    }
    // One level can speak for all, because ReadRectangles has refused empty groups and unequal
    // slot counts by now.
    const std::size_t slots = set.gray_area[0][0].size();
    if (!homographies.empty() && homographies[0].size() != slots) {
      Fail(At(keys.homographies, 0), std::to_string(slots) + " entries, as in " + keys.gray_area);
    }
  }

  std::string file_name_;
  fs::path folder_;
};

// nlohmann's text starts with its own exception id, which tells an operator nothing.
std::string WithoutExceptionId(const Json::exception& error) {
  // For example "[json.exception.parse_error.101] parse error at ..." becomes "parse error at
  // ...". Text without that prefix is returned unchanged.
  std::string message = error.what();
  if (const std::size_t id_end = message.find("] "); message.starts_with("[json.") && id_end != std::string::npos) {
    message.erase(0, id_end + 2);
  }
  return message;
}

// A relative session path is taken against the current directory. It is normalised before the
// parent is taken, so "flight/../s.json" belongs to the current directory and not to "flight/..".
fs::path FolderOf(const fs::path& session_path) { return Normal(fs::absolute(session_path)).parent_path(); }

// Relative to the session file's folder when inside it, so a copied session folder still finds its files.
std::string WrittenPath(const fs::path& path, const fs::path& folder) {
  // The empty text is refused by ReadPath in the check before saving, so a path that is set but
  // empty is reported under its key.
  if (path.empty()) return {};
  const fs::path absolute = Normal(fs::absolute(path));
  const fs::path relative = absolute.lexically_relative(folder);
  // With the folder "/t/flight", "/t/flight/raw" gives "raw" and is inside, while "/t/products"
  // gives "../products" and is written absolute. The result is empty when no relative form exists,
  // as between two drives. Whole components are compared, so a folder named "..raw" still counts
  // as inside.
  const bool inside = !relative.empty() && *relative.begin() != "..";
  return Utf8((inside ? relative : absolute).generic_u8string());
}

// Checks nothing itself; WriteSessionFile passes the result to the reader. The order of the
// statements is the order of the keys in the file.
Json SessionJson(const SessionFile& session, const fs::path& folder) {
  Json json = Json::object();
  if (session.input_folder) json["input_folder"] = WrittenPath(*session.input_folder, folder);
  if (session.output_folder) json["output_folder"] = WrittenPath(*session.output_folder, folder);
  if (session.bands) json["bands"] = *session.bands;
  if (session.reflectance) json["reflectance"] = *session.reflectance;
  if (session.sif) json["sif"] = *session.sif;
  for (const PanelSetKeys& keys : kPanelSetKeys) {
    const PanelSet& set = session.*keys.set;
    if (!set.images.empty()) {
      // An ordered_json object keeps its members in a vector, so this reference holds only until
      // the next key is added. The list is filled completely before that happens.
      Json& images = json[keys.images] = Json::array();
      for (const fs::path& image : set.images) images.push_back(WrittenPath(image, folder));
    }
    if (!set.gray_area.empty()) json[keys.gray_area] = set.gray_area;
    if (set.homographies) {
      Json& groups = json[keys.homographies] = Json::array();
      for (const auto& slots : *set.homographies) {
        Json& entries = groups.emplace_back(Json::array());
        for (const std::optional<cv::Matx33d>& matrix : slots) {
          if (!matrix) {
            // A matrix missing at any other slot is written as null too, and the check before
            // saving then refuses it.
            entries.push_back(nullptr);
            continue;
          }
          Json& rows = entries.emplace_back(Json::array());
          for (int row = 0; row < 3; ++row) rows.push_back({(*matrix)(row, 0), (*matrix)(row, 1), (*matrix)(row, 2)});
        }
      }
    }
  }
  // {0, 0} is also what a session without the key loads as, so leaving it out loses nothing.
  if (session.gray_number != std::array<int, 2>{0, 0}) json["gray_number"] = session.gray_number;
  if (session.f_all) {
    Json& rows = json["f_all"] = Json::array();
    for (const ReflectanceRow& row : session.f_all->f_all) {
      Json& entries = rows.emplace_back(Json::array());
      for (const ReflectanceEntry& entry : row) {
        if (entry.never_set) {
          // The literal must stay an int: it is written as 0, while a double zero from the other
          // branch is written as 0.0 and reads back as typed.
          entries.push_back(0);
        } else {
          entries.push_back(entry.value);
        }
      }
    }
  }
  return json;
}

}  // namespace

LoadedSessionFile LoadSessionFile(const fs::path& path) {
  const std::string file_name = path.string();
  std::error_code error;
  // Asked first because some systems let a folder be opened as a file and fail only on reading.
  // The error_code overload does not throw for a missing path, which goes on to the open below.
  if (fs::is_directory(path, error)) throw SessionFileError(file_name + ": is a folder, not a session file");
  // Cleared so that an older error is not reported as the cause. A stream need not set errno when
  // it fails to open, hence the fallback text.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::string cause = errno != 0 ? std::generic_category().message(errno) : "cannot open";
    throw SessionFileError(file_name + ": cannot be read: " + cause);
  }
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) throw SessionFileError(file_name + ": cannot be read");

  Json top;
  try {
    // parse_error derives from Json::exception, so its handler has to stand first; the general one
    // would catch it and lose the byte position.
    top = Json::parse(text);
  } catch (const Json::parse_error& parse_error) {
    throw SessionFileError(file_name + ": not valid JSON (at byte " + std::to_string(parse_error.byte) +
                           "): " + WithoutExceptionId(parse_error));
  } catch (const Json::exception& error) {
    // A number beyond a double's range (1e400) is not a parse_error to the parser but out_of_range.
    throw SessionFileError(file_name + ": not valid JSON: " + WithoutExceptionId(error));
  }
  return SessionReader(file_name, FolderOf(path)).Read(top);
}

namespace {

// Both callers hold the file's lock here. The steps that can refuse the session, the check and the
// dump, come before WriteWholeFile, so a refusal leaves an existing file untouched.
void WriteSessionFile(const SessionFile& session, const fs::path& path) {
  const std::string file_name = path.string();
  const fs::path folder = FolderOf(path);
  const Json json = SessionJson(session, folder);
  // The reader's checks before anything is written: a session that would not load is never saved.
  SessionReader(file_name, folder).Read(json);
  std::string text;
  try {
    text = json.dump(2) + "\n";
  } catch (const Json::type_error& type_error) {
    throw SessionFileError(file_name + ": a path is not valid UTF-8: " + type_error.what());
  }
  WriteWholeFile(path, text);
}

// Gives the lock to the caller. A filesystem_error from taking it becomes a SessionFileError that
// names the path.
FileLock LockSessionFile(const fs::path& path) {
  try {
    return LockReplacedFile(path);
  } catch (const fs::filesystem_error& error) {
    throw SessionFileError(path.string() + ": " + error.code().message());
  }
}

}  // namespace

void SaveSessionFile(const SessionFile& session, const fs::path& path) {
  // It has to be a named local: a temporary would be destroyed at the end of this statement,
  // before the write.
  const FileLock lock = LockSessionFile(path);
  WriteSessionFile(session, path);
}

void UpdateSessionFile(const fs::path& path, const std::function<void(SessionFile&)>& change) {
  const FileLock lock = LockSessionFile(path);
  // Read after the lock is taken, so `change` sees what the previous writer left. The file must
  // exist already, and an exception from `change` leaves it as it was.
  SessionFile session = LoadSessionFile(path).session;
  change(session);
  WriteSessionFile(session, path);
}

}  // namespace rzcal
