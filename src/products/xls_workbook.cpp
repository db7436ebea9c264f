#include "products/xls_workbook.hpp"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/partial_file.hpp"

namespace rzcal {
namespace {

constexpr std::size_t kMaxRows = 65536;
constexpr std::size_t kMaxColumns = 256;
constexpr std::size_t kMaxSheetNameUnits = 31;
constexpr std::size_t kMaxTextUnits = 32767;
// Longest record body; longer data goes on in CONTINUE records.
constexpr std::size_t kMaxRecordBody = 8224;

enum RecordId : std::uint16_t {
  kBof = 0x0809,
  kEof = 0x000A,
  kCodepage = 0x0042,
  kWindow1 = 0x003D,
  kDateMode = 0x0022,
  kFont = 0x0031,
  kXf = 0x00E0,
  kStyle = 0x0293,
  kBoundSheet = 0x0085,
  kSst = 0x00FC,
  kContinue = 0x003C,
  kExtSst = 0x00FF,
  kDimensions = 0x0200,
  kWindow2 = 0x023E,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kBoolErr = 0x0205,
};

// The first 15 XFs are the styles every workbook carries; cells use the default cell XF after them.
constexpr std::uint16_t kStyleXfCount = 15;
constexpr std::uint16_t kCellXf = 15;
constexpr std::uint8_t kErrorNum = 0x24;  // #NUM!

// Byte buffers are strings, written little-endian whatever the host.
void Put8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

void Put16(std::string& out, std::uint16_t value) {
  Put8(out, value & 0xFF);
  Put8(out, value >> 8);
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

void Put64(std::string& out, std::uint64_t value) {
  Put32(out, value & 0xFFFFFFFF);
  Put32(out, value >> 32);
}

void Patch32(std::string& out, std::size_t at, std::uint32_t value) {
  std::string bytes;
  Put32(bytes, value);
  out.replace(at, 4, bytes);
}

void AppendRecord(std::string& out, RecordId id, std::string_view body) {
  Put16(out, id);
  Put16(out, static_cast<std::uint16_t>(body.size()));
  out.append(body);
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Strict UTF-8: overlong forms, encoded surrogates and code points past U+10FFFF are refused.
std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) throw std::invalid_argument("text is not UTF-8: " + std::string(text));
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw std::invalid_argument("text is not UTF-8: " + std::string(text));
      code = (code << 6) | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      throw std::invalid_argument("text is not UTF-8: " + std::string(text));
    }
    if (code < 0x10000) {
      units.push_back(static_cast<char16_t>(code));
    } else {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    }
    i += length;
  }
  return units;
}

// Text of Latin-1 characters only is stored one byte a character (the "compressed" form).
bool IsLatin1(std::u16string_view units) {
  return std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit <= 0xFF; });
}

void PutUnits(std::string& out, std::u16string_view units, bool latin1) {
  for (const char16_t unit : units) {
    if (latin1) {
      Put8(out, static_cast<std::uint8_t>(unit));
    } else {
      Put16(out, unit);
    }
  }
}

bool IsStored(const XlsCell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return !text->empty();
  return !std::holds_alternative<std::monostate>(cell);
}

// The shared string table: every distinct text once, in the order first met.
struct SharedStrings {
  std::vector<std::u16string> texts;
  std::unordered_map<std::string, std::uint32_t> index;
  std::uint32_t references = 0;

  std::uint32_t Add(const std::string& text) {
    ++references;
    if (const auto found = index.find(text); found != index.end()) return found->second;
    std::u16string units = Utf16FromUtf8(text);
    if (units.size() > kMaxTextUnits) {
      throw std::invalid_argument("a text cell holds at most 32767 characters, not " + std::to_string(units.size()));
    }
    texts.push_back(std::move(units));
    return index[text] = static_cast<std::uint32_t>(texts.size() - 1);
  }
};

// SST, its CONTINUE records and EXTSST, appended to `out`, which starts the stream. A string's
// header never straddles two records; a string whose characters do starts the next record with its flag
// byte again, and is never cut between the two halves of a surrogate pair, since readers decode each
// record's piece on its own.
void AppendSharedStrings(std::string& out, const SharedStrings& strings) {
  std::vector<std::string> bodies(1);
  Put32(bodies[0], strings.references);
  Put32(bodies[0], static_cast<std::uint32_t>(strings.texts.size()));
  const auto room = [&] { return kMaxRecordBody - bodies.back().size(); };

  // EXTSST points at every n-th string so that a reader can seek into the table; at most 128 buckets.
  const std::size_t bucket_size = std::max<std::size_t>(8, (strings.texts.size() + 127) / 128);
  struct BucketStart {
    std::size_t record;
    std::size_t offset_in_body;
  };
  std::vector<BucketStart> buckets;

  for (std::size_t s = 0; s < strings.texts.size(); ++s) {
    const std::u16string_view text = strings.texts[s];
    const bool latin1 = IsLatin1(text);
    const std::size_t width = latin1 ? 1 : 2;
    const std::size_t first_character = text.empty() ? 0 : width * (IsHighSurrogate(text[0]) ? 2 : 1);
    if (room() < 3 + first_character) bodies.emplace_back();
    if (s % bucket_size == 0) buckets.push_back({bodies.size() - 1, bodies.back().size()});
    Put16(bodies.back(), static_cast<std::uint16_t>(text.size()));
    Put8(bodies.back(), latin1 ? 0 : 1);
    std::size_t done = 0;
    while (true) {
      std::size_t take = std::min(room() / width, text.size() - done);
      if (done + take < text.size() && take > 0 && IsHighSurrogate(text[done + take - 1])) --take;
      PutUnits(bodies.back(), text.substr(done, take), latin1);
      done += take;
      if (done == text.size()) break;
      bodies.emplace_back();
      Put8(bodies.back(), latin1 ? 0 : 1);
    }
  }

  std::vector<std::size_t> record_positions;
  for (std::size_t r = 0; r < bodies.size(); ++r) {
    record_positions.push_back(out.size());
    AppendRecord(out, r == 0 ? kSst : kContinue, bodies[r]);
  }
  std::string extsst;
  Put16(extsst, static_cast<std::uint16_t>(bucket_size));
  for (const BucketStart& bucket : buckets) {
    // Offsets count the 4-byte record header.
    Put32(extsst, static_cast<std::uint32_t>(record_positions[bucket.record] + 4 + bucket.offset_in_body));
    Put16(extsst, static_cast<std::uint16_t>(4 + bucket.offset_in_body));
    Put16(extsst, 0);
  }
  AppendRecord(out, kExtSst, extsst);
}

std::string Bof(std::uint16_t substream_type) {
  std::string body;
  Put16(body, 0x0600);  // BIFF8
  Put16(body, substream_type);
  Put16(body, 0x0DBB);  // build and year of the application that wrote it, as Excel 97 writes them
  Put16(body, 0x07CC);
  Put32(body, 0);
  Put32(body, 0x06);  // lowest BIFF version that can read the file
  return body;
}

std::string Font() {
  std::string body;
  Put16(body, 200);     // height in twips: 10 points
  Put16(body, 0);       // no italic, strike-out, ...
  Put16(body, 0x7FFF);  // window text colour
  Put16(body, 400);     // normal weight
  Put16(body, 0);       // no super- or subscript
  Put8(body, 0);        // no underline
  Put8(body, 0);        // family
  Put8(body, 0);        // character set
  Put8(body, 0);
  constexpr std::string_view kName = "Arial";
  Put8(body, kName.size());
  Put8(body, 0);
  body.append(kName);
  return body;
}

// The 15 style XFs and the cell XF of a new Excel workbook: Normal, General format, bottom aligned.
std::string Xf(std::uint16_t index) {
  const bool style = index < kStyleXfCount;
  const std::uint16_t font = (index == 1 || index == 2) ? 1 : (index == 3 || index == 4) ? 2 : 0;
  std::string body;
  Put16(body, font);
  Put16(body, 0);                               // number format General
  Put16(body, style ? 0xFFF5 : 0x0001);         // locked; a style with no parent, or a cell of style XF 0
  Put8(body, 0x20);                             // aligned to the bottom
  Put8(body, 0);                                // no rotation
  Put8(body, 0);                                // no indent
  Put8(body, (style && index > 0) ? 0xF4 : 0);  // which attributes the style leaves to its cells
  Put32(body, 0);                               // no borders
  Put32(body, 0);
  Put16(body, 0x20C0);  // default pattern colours
  return body;
}

std::string Window1() {
  std::string body;
  Put16(body, 0x0168);  // window position and size in twips
  Put16(body, 0x010E);
  Put16(body, 0x3A5C);
  Put16(body, 0x23BE);
  Put16(body, 0x0038);  // scroll bars and sheet tabs shown
  Put16(body, 0);       // active sheet
  Put16(body, 0);       // first tab shown
  Put16(body, 1);       // one sheet selected
  Put16(body, 0x0258);  // tab bar width ratio, in thousandths
  return body;
}

std::string BoundSheet(std::u16string_view name) {
  std::string body;
  Put32(body, 0);  // stream offset of the sheet's BOF, patched once known
  Put8(body, 0);   // visible
  Put8(body, 0);   // worksheet
  const bool latin1 = IsLatin1(name);
  Put8(body, static_cast<std::uint8_t>(name.size()));
  Put8(body, latin1 ? 0 : 1);
  PutUnits(body, name, latin1);
  return body;
}

std::string Window2(bool active) {
  std::string body;
  // Grid lines, headers, zeros, automatic grid colour, outline symbols; the active sheet also selected.
  Put16(body, active ? 0x06B6 : 0x00B6);
  Put16(body, 0);     // top row shown
  Put16(body, 0);     // left column shown
  Put32(body, 0x40);  // grid line colour: automatic
  Put16(body, 0);     // zoom factors: default
  Put16(body, 0);
  Put32(body, 0);
  return body;
}

struct CellExtent {
  std::size_t first_row = 0, row_end = 0, first_column = 0, column_end = 0;
};

// The rectangle the stored cells span; throws for a cell BIFF8 cannot address.
CellExtent StoredExtent(const XlsSheet& sheet) {
  CellExtent extent;
  bool any = false;
  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      if (!IsStored(sheet.rows[r][c])) continue;
      if (r >= kMaxRows || c >= kMaxColumns) {
        throw std::invalid_argument("sheet " + sheet.name + ": cell (row " + std::to_string(r) + ", column " +
                                    std::to_string(c) + ") lies outside the 65536 by 256 cells of a sheet");
      }
      if (!any) extent = {r, r + 1, c, c + 1};
      extent.first_row = std::min(extent.first_row, r);
      extent.row_end = r + 1;
      extent.first_column = std::min(extent.first_column, c);
      extent.column_end = std::max(extent.column_end, c + 1);
      any = true;
    }
  }
  return extent;
}

std::string SheetSubstream(const XlsSheet& sheet, bool active, SharedStrings& strings) {
  std::string out;
  AppendRecord(out, kBof, Bof(0x0010));
  // Readers such as LibreOffice lose cell A1 without it.
  const CellExtent extent = StoredExtent(sheet);
  std::string dimensions;
  Put32(dimensions, static_cast<std::uint32_t>(extent.first_row));
  Put32(dimensions, static_cast<std::uint32_t>(extent.row_end));
  Put16(dimensions, static_cast<std::uint16_t>(extent.first_column));
  Put16(dimensions, static_cast<std::uint16_t>(extent.column_end));
  Put16(dimensions, 0);
  AppendRecord(out, kDimensions, dimensions);

  for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
    for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
      const XlsCell& cell = sheet.rows[r][c];
      if (!IsStored(cell)) continue;
      std::string body;
      Put16(body, static_cast<std::uint16_t>(r));
      Put16(body, static_cast<std::uint16_t>(c));
      Put16(body, kCellXf);
      if (const auto* text = std::get_if<std::string>(&cell)) {
        Put32(body, strings.Add(*text));
        AppendRecord(out, kLabelSst, body);
      } else if (const double number = std::get<double>(cell); std::isfinite(number)) {
        Put64(body, std::bit_cast<std::uint64_t>(number));
        AppendRecord(out, kNumber, body);
      } else {
        Put8(body, kErrorNum);
        Put8(body, 1);  // an error, not a boolean
        AppendRecord(out, kBoolErr, body);
      }
    }
  }
  AppendRecord(out, kWindow2, Window2(active));
  AppendRecord(out, kEof, {});
  return out;
}

bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  const auto lower = [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

std::vector<std::u16string> SheetNames(const std::vector<XlsSheet>& sheets) {
  std::vector<std::u16string> names;
  for (const XlsSheet& sheet : sheets) {
    std::u16string name = Utf16FromUtf8(sheet.name);
    const auto bad = [&](const std::string& why) {
      return std::invalid_argument("sheet name \"" + sheet.name + "\": " + why);
    };
    if (name.empty() || name.size() > kMaxSheetNameUnits) throw bad("must have 1 to 31 characters");
    if (name.find_first_of(u":\\/?*[]") != std::u16string::npos) throw bad("has one of : \\ / ? * [ ]");
    if (name.front() == u'\'' || name.back() == u'\'') throw bad("starts or ends with an apostrophe");
    for (const std::u16string& other : names) {
      if (SameNameIgnoringCase(name, other)) throw bad("used twice");
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::string WorkbookStream(const std::vector<XlsSheet>& sheets) {
  if (sheets.empty()) throw std::invalid_argument("a workbook needs at least one sheet");
  const std::vector<std::u16string> names = SheetNames(sheets);
  SharedStrings strings;
  std::vector<std::string> substreams;
  for (std::size_t s = 0; s < sheets.size(); ++s) substreams.push_back(SheetSubstream(sheets[s], s == 0, strings));

  std::string globals;
  AppendRecord(globals, kBof, Bof(0x0005));
  std::string codepage;
  Put16(codepage, 1200);  // UTF-16
  AppendRecord(globals, kCodepage, codepage);
  AppendRecord(globals, kWindow1, Window1());
  AppendRecord(globals, kDateMode, std::string(2, '\0'));  // dates count from 1900
  // Four fonts, as Excel writes them; FONT index 4 does not exist in BIFF.
  for (int f = 0; f < 4; ++f) AppendRecord(globals, kFont, Font());
  for (std::uint16_t x = 0; x <= kCellXf; ++x) AppendRecord(globals, kXf, Xf(x));
  std::string normal_style;
  Put16(normal_style, 0x8000);  // built-in style of XF 0
  Put8(normal_style, 0);        // Normal
  Put8(normal_style, 0xFF);
  AppendRecord(globals, kStyle, normal_style);
  std::vector<std::size_t> offset_fields;
  for (const std::u16string& name : names) {
    offset_fields.push_back(globals.size() + 4);
    AppendRecord(globals, kBoundSheet, BoundSheet(name));
  }
  AppendSharedStrings(globals, strings);
  AppendRecord(globals, kEof, {});

  std::size_t position = globals.size();
  for (std::size_t s = 0; s < substreams.size(); ++s) {
    // Sheet offsets are 32-bit.
    if (position > UINT32_MAX) throw std::invalid_argument("workbook larger than 4 GiB");
    Patch32(globals, offset_fields[s], static_cast<std::uint32_t>(position));
    position += substreams[s].size();
  }
  std::string stream = std::move(globals);
  for (const std::string& substream : substreams) stream += substream;
  return stream;
}

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GsfPointer = std::unique_ptr<T, GObjectUnref>;

// The OLE2 compound document holding the stream as "Workbook", built in memory so that the file is
// written in one go through a PartialFile.
std::string CompoundDocument(const std::string& workbook, const std::filesystem::path& path) {
  static const bool gsf_ready = [] {
    gsf_init();
    return true;
  }();
  (void)gsf_ready;
  // Excel.Sheet.8, which tells the shell what kind of document this is.
  constexpr guint8 kExcelClassId[16] = {0x20, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  GsfPointer<GsfOutput> memory(gsf_output_memory_new());
  GsfPointer<GsfOutfile> document(gsf_outfile_msole_new(memory.get()));
  gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(document.get()), kExcelClassId);
  GsfPointer<GsfOutput> stream(gsf_outfile_new_child(document.get(), "Workbook", FALSE));
  const bool built =
      stream != nullptr &&
      gsf_output_write(stream.get(), workbook.size(), reinterpret_cast<const guint8*>(workbook.data())) &&
      gsf_output_close(stream.get()) && gsf_output_close(GSF_OUTPUT(document.get()));
  if (!built) throw OutputError(path, "cannot build the OLE2 compound document");
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(gsf_output_size(memory.get())));
}

}  // namespace

void XlsSheet::Set(int row, int col, XlsCell value) {
  if (row < 0 || col < 0 || static_cast<std::size_t>(row) >= kMaxRows || static_cast<std::size_t>(col) >= kMaxColumns) {
    throw std::invalid_argument("sheet " + name + ": cell (row " + std::to_string(row) + ", column " +
                                std::to_string(col) + ") lies outside the 65536 by 256 cells of a sheet");
  }
  if (rows.size() <= static_cast<std::size_t>(row)) rows.resize(row + 1);
  std::vector<XlsCell>& cells = rows[row];
  if (cells.size() <= static_cast<std::size_t>(col)) cells.resize(col + 1);
  cells[col] = std::move(value);
}

void WriteXlsWorkbook(const std::filesystem::path& path, const std::vector<XlsSheet>& sheets) {
  WriteWholeFile(path, CompoundDocument(WorkbookStream(sheets), path));
}

}  // namespace rzcal
