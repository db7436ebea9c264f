/*
 * Reads a workbook in two passes over one in-memory copy of its "Workbook" stream. The globals
 * substream comes first and yields the sheet names, the offset of each sheet and the shared
 * strings; each sheet is then read from its own offset, its text cells looked up in those strings.
 * Records cuts the stream into records, and StringTableBytes joins the pieces of the string table.
 * Record bodies are views into the stream, which must outlive them. Whatever breaks a rule checked
 * here ends the read with an exception, so no partial result is returned.
 */
#include "biff8_reader.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

#include <bit>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace rzcal::fuzz {
namespace {

// Longer content, such as a big string table, has to go on in CONTINUE records.
constexpr std::size_t kMaxRecordBody = 8224;

// Only these ids are acted on; ReadGlobals and ReadSheet pass over other records.
enum RecordId : std::uint16_t {
  kBof = 0x0809,
  kEof = 0x000A,
  kBoundSheet = 0x0085,
  kSst = 0x00FC,
  kContinue = 0x003C,
  kDimensions = 0x0200,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kBoolErr = 0x0205,
};

[[noreturn]] void Malformed(const std::string& what) { throw std::runtime_error("workbook: " + what); }

// Least significant byte first, for widths up to 4: the bytes 09 08 give 0x0809. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t Little(std::string_view bytes, std::size_t at, int width) {
  if (at + width > bytes.size()) Malformed("a record body is too short");
  std::uint32_t value = 0;
  for (int k = width - 1; k >= 0; --k) value = (value << 8) | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

// Takes void* so that one deleter serves both GsfInput and GsfInfile.
struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

std::string WorkbookStream(const std::filesystem::path& path) {
  static const bool gsf_ready = [] {
    gsf_init();
    return true;
  }();
  (void)gsf_ready;
  GError* error = nullptr;
  std::unique_ptr<GsfInput, GObjectUnref> file(gsf_input_stdio_new(path.c_str(), &error));
  // Success is judged by the returned pointer. Clearing also sets `error` back to null, as GLib
  // requires before it is passed to the next call.
  if (error != nullptr) g_clear_error(&error);
  if (!file) Malformed("cannot open " + path.string());
  std::unique_ptr<GsfInfile, GObjectUnref> document(gsf_infile_msole_new(file.get(), &error));
  if (error != nullptr) g_clear_error(&error);
  if (!document) Malformed("not an OLE2 compound document");
  std::unique_ptr<GsfInput, GObjectUnref> stream(gsf_infile_child_by_name(document.get(), "Workbook"));
  if (!stream) Malformed("no \"Workbook\" stream");
  // The bytes are copied out, so the libgsf objects can go when this returns. An empty stream
  // skips the read and is refused by the first Records::Next.
  std::string bytes(static_cast<std::size_t>(gsf_input_size(stream.get())), '\0');
  if (!bytes.empty() &&
      gsf_input_read(stream.get(), bytes.size(), reinterpret_cast<guint8*>(bytes.data())) == nullptr) {
    Malformed("cannot read the \"Workbook\" stream");
  }
  return bytes;
}

struct Record {
  std::uint16_t id = 0;
  std::string_view body;
};

class Records {
 public:
  Records(std::string_view stream, std::size_t at) : stream_(stream), at_(at) {}

  // A record is a 2-byte id, a 2-byte body length and the body. Both length checks come before the
  // position moves, and running off the end throws, so loops that wait for EOF also end on a
  // stream without one.
  Record Next() {
    if (at_ + 4 > stream_.size()) Malformed("the stream ends inside a record header or before EOF");
    const auto id = static_cast<std::uint16_t>(Little(stream_, at_, 2));
    const std::size_t length = Little(stream_, at_ + 2, 2);
    if (length > kMaxRecordBody) Malformed("a record of " + std::to_string(length) + " bytes, 8224 at most");
    if (at_ + 4 + length > stream_.size()) Malformed("the stream ends inside a record");
    const std::string_view body = stream_.substr(at_ + 4, length);
    at_ += 4 + length;
    return {id, body};
  }
  // Leaves the position alone. At the end of the stream it gives nullopt, which equals no id, so
  // the search for CONTINUE records stops there.
  std::optional<std::uint16_t> PeekId() const {
    if (at_ + 2 > stream_.size()) return std::nullopt;
    return static_cast<std::uint16_t>(Little(stream_, at_, 2));
  }
  std::size_t position() const { return at_; }

 private:
  std::string_view stream_;
  std::size_t at_;
};

// The body of SST and its CONTINUE records, read as one run of bytes except where BIFF8 says otherwise:
// a string's header stays in one record, and characters of a string that go on in the next record start
// there with a flags byte of their own.
class StringTableBytes {
 public:
  // Needs at least one piece: the SST body, followed by its CONTINUE bodies in order.
  explicit StringTableBytes(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

  // The header of the next string: its bytes may not straddle two records.
  std::uint32_t HeaderNumber(int width, bool first) {
    // Only the first field of a header may move on to the next record, as a string may begin
    // there; the later fields must follow in the same one.
    if (first && at_ == pieces_[piece_].size()) NextPiece();
    if (at_ + width > pieces_[piece_].size()) Malformed("a string header is split across two records");
    const std::uint32_t value = Little(pieces_[piece_], at_, width);
    at_ += width;
    return value;
  }

  // Crosses into the next record without expecting a flags byte, and passes over empty pieces.
  // This suits counts, formatting runs and phonetic data, but not characters.
  std::uint8_t Byte() {
    while (at_ == pieces_[piece_].size()) NextPiece();
    return static_cast<unsigned char>(pieces_[piece_][at_++]);
  }
  std::uint32_t Number(int width) {
    std::uint32_t value = 0;
    for (int k = 0; k < width; ++k) value |= static_cast<std::uint32_t>(Byte()) << (8 * k);
    return value;
  }
  void Skip(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) Byte();
  }

  // `count` is in UTF-16 units, not bytes. The width can change at a record boundary: of 5 units,
  // 3 may be single bytes in one record and, after a flags byte of 1, the other 2 take two bytes
  // each in the next.
  std::u16string Characters(std::size_t count, bool wide) {
    std::u16string units;
    units.reserve(count);
    while (units.size() < count) {
      if (at_ == pieces_[piece_].size()) {
        // Readers decode each record's characters on their own: half a surrogate pair would be lost.
        if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
          Malformed("a surrogate pair is split across two records");
        }
        NextPiece();
        const std::uint8_t flags = Byte();
        if ((flags & ~0x01) != 0)
          Malformed("a string goes on in a CONTINUE record with flags " + std::to_string(flags));
        wide = (flags & 0x01) != 0;
      }
      if (wide) {
        if (at_ + 2 > pieces_[piece_].size()) Malformed("a UTF-16 unit is split across two records");
        units.push_back(static_cast<char16_t>(Little(pieces_[piece_], at_, 2)));
        at_ += 2;
      } else {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(pieces_[piece_][at_++])));
      }
    }
    return units;
  }

  // True only at the end of the last piece, so a whole CONTINUE record left unread counts as left
  // over.
  bool AtEnd() const { return piece_ + 1 == pieces_.size() && at_ == pieces_[piece_].size(); }

 private:
  void NextPiece() {
    if (piece_ + 1 == pieces_.size()) Malformed("the shared string table ends early");
    ++piece_;
    at_ = 0;
  }

  std::vector<std::string_view> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
};

struct SharedStrings {
  std::uint32_t references = 0;
  std::vector<std::u16string> texts;
};

// Starts with two 4-byte numbers: how often cells use the strings, and how many distinct strings
// follow.
SharedStrings ReadSharedStrings(std::vector<std::string_view> pieces) {
  StringTableBytes bytes(std::move(pieces));
  SharedStrings table;
  table.references = bytes.Number(4);
  const std::uint32_t unique = bytes.Number(4);
  for (std::uint32_t s = 0; s < unique; ++s) {
    const std::size_t count = bytes.HeaderNumber(2, true);
    const auto flags = static_cast<std::uint8_t>(bytes.HeaderNumber(1, false));
    // Allowed are 0x01 (two-byte characters), 0x04 (phonetic data) and 0x08 (formatting runs). The
    // last two add a size field to the header, the run count first.
    if ((flags & ~0x0D) != 0) Malformed("string " + std::to_string(s) + " has flags " + std::to_string(flags));
    const std::size_t runs = (flags & 0x08) ? bytes.HeaderNumber(2, false) : 0;
    const std::size_t phonetic_bytes = (flags & 0x04) ? bytes.HeaderNumber(4, false) : 0;
    table.texts.push_back(bytes.Characters(count, (flags & 0x01) != 0));
    // Runs and phonetic data follow the characters and must be passed to reach the next header: 3
    // runs and 10 phonetic bytes skip 22.
    bytes.Skip(4 * runs + phonetic_bytes);
  }
  if (!bytes.AtEnd()) Malformed("bytes left over after the shared string table's last string");
  return table;
}

// The character count is at byte 6, the width flag at byte 7 and the name from byte 8. The length
// must match exactly: 5 two-byte characters need a body of 18 bytes.
std::u16string SheetName(std::string_view body) {
  const std::size_t count = Little(body, 6, 1);
  const bool wide = Little(body, 7, 1) & 0x01;
  if (body.size() != 8 + count * (wide ? 2 : 1)) Malformed("a BOUNDSHEET record of the wrong length");
  std::u16string name;
  for (std::size_t k = 0; k < count; ++k) {
    name.push_back(static_cast<char16_t>(wide ? Little(body, 8 + 2 * k, 2) : Little(body, 8 + k, 1)));
  }
  return name;
}

struct Globals {
  std::vector<std::pair<std::u16string, std::uint32_t>> sheets;  // name, offset of its BOF
  SharedStrings strings;
};

// Consumes the BOF, so the caller's loop starts at the record after it. The type tells the globals
// (0x0005) from a worksheet (0x0010), which also catches a sheet offset that points elsewhere.
void ExpectBof(Records& records, std::uint16_t substream_type) {
  const Record bof = records.Next();
  if (bof.id != kBof || Little(bof.body, 0, 2) != 0x0600 || Little(bof.body, 2, 2) != substream_type) {
    Malformed("a substream does not start with a BIFF8 BOF of type " + std::to_string(substream_type));
  }
}

Globals ReadGlobals(std::string_view stream) {
  Records records(stream, 0);
  ExpectBof(records, 0x0005);
  Globals globals;
  bool have_strings = false;
  for (Record record = records.Next(); record.id != kEof; record = records.Next()) {
    if (record.id == kBoundSheet) {
      globals.sheets.emplace_back(SheetName(record.body), Little(record.body, 0, 4));
    } else if (record.id == kSst) {
      if (have_strings) Malformed("two shared string tables");
      // Only CONTINUE records directly after the SST belong to it. They are taken here, so one met
      // by the loop itself is an error.
      std::vector<std::string_view> pieces{record.body};
      while (records.PeekId() == kContinue) pieces.push_back(records.Next().body);
      globals.strings = ReadSharedStrings(std::move(pieces));
      have_strings = true;
    } else if (record.id == kContinue) {
      Malformed("a CONTINUE record that continues nothing read here");
    }
  }
  return globals;
}

// Half-open: row_end and column_end are one past the last used row and column.
struct Extent {
  std::uint32_t first_row = 0, row_end = 0;
  std::uint16_t first_column = 0, column_end = 0;
};

// `references` runs on across all sheets, because the string table keeps one count for the whole
// workbook.
Biff8Sheet ReadSheet(std::string_view stream, const std::pair<std::u16string, std::uint32_t>& entry,
                     const SharedStrings& strings, std::uint32_t& references) {
  Records records(stream, entry.second);
  ExpectBof(records, 0x0010);
  Biff8Sheet sheet{entry.first, {}};
  // Empty until DIMENSIONS is read, so a cell that comes before it is refused as outside.
  std::optional<Extent> extent;
  const auto place = [&](const Record& record, std::size_t length, Biff8Cell cell) {
    if (record.body.size() != length) Malformed("a cell record of the wrong length");
    const int row = static_cast<int>(Little(record.body, 0, 2));
    const int column = static_cast<int>(Little(record.body, 2, 2));
    if (!extent || row < static_cast<int>(extent->first_row) || row >= static_cast<int>(extent->row_end) ||
        column < extent->first_column || column >= extent->column_end) {
      Malformed("cell (" + std::to_string(row) + ", " + std::to_string(column) + ") outside DIMENSIONS");
    }
    // emplace keeps the first cell and reports false when the position is already taken.
    if (!sheet.cells.emplace(std::pair(row, column), std::move(cell)).second) {
      Malformed("cell (" + std::to_string(row) + ", " + std::to_string(column) + ") given twice");
    }
  };
  for (Record record = records.Next(); record.id != kEof; record = records.Next()) {
    switch (record.id) {
      case kDimensions:
        if (record.body.size() != 14) Malformed("a DIMENSIONS record of the wrong length");
        extent = Extent{Little(record.body, 0, 4), Little(record.body, 4, 4),
                        static_cast<std::uint16_t>(Little(record.body, 8, 2)),
                        static_cast<std::uint16_t>(Little(record.body, 10, 2))};
        break;
      case kLabelSst: {
        // Read before `place` checks the length: Little throws on a body that is too short, and
        // `place` then refuses one that is too long.
        const std::uint32_t index = Little(record.body, 6, 4);
        if (index >= strings.texts.size()) Malformed("shared string " + std::to_string(index) + " does not exist");
        ++references;
        place(record, 10, strings.texts[index]);
        break;
      }
      case kNumber: {
        // The double is stored low half first: 1.0 has a low half of 0 and a high half of
        // 0x3FF00000.
        const std::uint64_t bits = Little(record.body, 6, 4) | (std::uint64_t{Little(record.body, 10, 4)} << 32);
        place(record, 14, std::bit_cast<double>(bits));
        break;
      }
      case kBoolErr:
        // Byte 7 tells an error (1) from a boolean; byte 6 is the error code.
        if (Little(record.body, 7, 1) != 1) Malformed("a BOOLERR cell that is a boolean");
        place(record, 8, Biff8ErrorCell{static_cast<std::uint8_t>(Little(record.body, 6, 1))});
        break;
      default:
        break;
    }
  }
  return sheet;
}

}  // namespace

std::vector<Biff8Sheet> ReadBiff8Workbook(const std::filesystem::path& path) {
  const std::string stream = WorkbookStream(path);
  const Globals globals = ReadGlobals(stream);
  std::vector<Biff8Sheet> sheets;
  std::uint32_t references = 0;
  for (const auto& entry : globals.sheets) sheets.push_back(ReadSheet(stream, entry, globals.strings, references));
  // Counts uses, not distinct texts: one string in three cells and another in one make 4. A
  // mismatch shows only after the last sheet.
  if (references != globals.strings.references) {
    Malformed("the shared string table counts " + std::to_string(globals.strings.references) + " uses, the cells " +
              std::to_string(references));
  }
  return sheets;
}

}  // namespace rzcal::fuzz
