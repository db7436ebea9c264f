// Random sheets from the fuzz bytes (names and texts in any script or not UTF-8 at all, numbers of every
// bit pattern, ragged rows, texts long enough to cross the string table's CONTINUE records) written with
// WriteXlsWorkbook and read back with an independent BIFF8 reader: every cell must come back exactly. The
// writer may refuse a workbook only with std::invalid_argument, and exactly when a plain check of its
// documented limits says so.

#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "biff8_reader.hpp"
#include "fuzz_support.hpp"
#include "products/xls_workbook.hpp"

namespace rzcal {
namespace {

using fuzz::Check;

// The BIFF8 sheet bounds as counts: the last valid indices are row 65535 and column 255.
// MustRefuse judges by them, and Sheet places cells on both sides of them.
constexpr std::size_t kRows = 65536;
constexpr std::size_t kColumns = 256;

// Strict UTF-8 to UTF-16; nullopt for anything else (overlong forms, surrogates, past U+10FFFF, cut short).
std::optional<std::u16string> Utf16(std::string_view text) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    // The cast matters where plain char is signed: a lead byte such as 0xC3 would be negative and
    // pass the `< 0x80` test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::size_t length = 0;
    // `smallest` is the lowest code point that needs the chosen length. It stays 0 for one byte,
    // where no overlong form exists.
    char32_t code = 0, smallest = 0;
    if (byte(i) < 0x80) {
      length = 1, code = byte(i);
    } else if ((byte(i) & 0xE0) == 0xC0) {
      length = 2, code = byte(i) & 0x1F, smallest = 0x80;
    } else if ((byte(i) & 0xF0) == 0xE0) {
      length = 3, code = byte(i) & 0x0F, smallest = 0x800;
    } else if ((byte(i) & 0xF8) == 0xF0) {
      length = 4, code = byte(i) & 0x07, smallest = 0x10000;
    } else {
      // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
      return std::nullopt;
    }
    // This has to come before the loop, which would otherwise read past the end of a sequence cut
    // short.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 A9 starts with code 0x03 and ends as (0x03 << 6)
      // | 0x29 = 0xE9.
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The bytes C0 80, for example, decode to 0, which is below 0x80 and so refused as overlong.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    if (code >= 0x10000) {
      // A code point past U+FFFF becomes two units. For U+1F600 the offset is 0xF600, its upper
      // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return units;
}

// The reverse of Utf16 for one code point, with the length chosen by the same thresholds: 0xE9
// becomes C3 A9. It does not check its argument, so the caller must keep out surrogates and values
// past 0x10FFFF.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Valid UTF-8 of code points from every plane, Latin-1 and CJK and astral ones more often.
std::string CodePoints(FuzzedDataProvider& fuzz, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    char32_t code = 0;
    switch (fuzz.ConsumeIntegralInRange(0, 3)) {
      case 0:
        code = fuzz.ConsumeIntegralInRange<char32_t>(0x20, 0xFF);
        break;
      case 1:
        code = fuzz.ConsumeIntegralInRange<char32_t>(0x4E00, 0x9FFF);
        break;
      case 2:
        code = fuzz.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF);
        break;
      default:
        code = fuzz.ConsumeIntegralInRange<char32_t>(0, 0xFFFF);
        // Surrogates have no valid UTF-8 form. Putting U+FFFD in their place keeps the promise
        // that this text is valid.
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
    }
    AppendUtf8(text, code);
  }
  return text;
}

// Mixes text that may be invalid UTF-8, short valid text, long repeated text and the empty string,
// so both verdicts of MustRefuse can come from a text cell.
std::string Text(FuzzedDataProvider& fuzz) {
  switch (fuzz.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return fuzz.ConsumeRandomLengthString(48);  // any bytes
    case 1:
      return CodePoints(fuzz, fuzz.ConsumeIntegralInRange<std::size_t>(0, 24));
    case 2: {
      // Long enough to cross record boundaries (8224 bytes) and, now and then, the 32767-unit limit.
      const std::string unit = CodePoints(fuzz, fuzz.ConsumeIntegralInRange<std::size_t>(1, 3));
      // The repeat count lets a few fuzz bytes make a long text: three code points of one unit
      // each, 12000 times, give 36000 units, past the limit of 32767.
      const std::size_t repeats = fuzz.ConsumeIntegralInRange<std::size_t>(1, 12000);
      std::string text;
      text.reserve(unit.size() * repeats);
      for (std::size_t k = 0; k < repeats; ++k) text += unit;
      return text;
    }
    default:
      // The cell then holds a string but counts as empty in IsStored, so it must not appear in the
      // file read back.
      return "";
  }
}

double Number(FuzzedDataProvider& fuzz) {
  switch (fuzz.ConsumeIntegralInRange(0, 3)) {
    case 0:
      // Raw bits reach values the other cases rarely or never give, such as NaNs with odd payloads
      // and subnormals.
      return std::bit_cast<double>(fuzz.ConsumeIntegral<std::uint64_t>());
    case 1:
      return fuzz.PickValueInArray({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), -0.0,
                                    std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()});
    default:
      return fuzz.ConsumeFloatingPoint<double>();
  }
}

std::string SheetName(FuzzedDataProvider& fuzz) {
  // Up to 33 code points puts names on both sides of the 31-unit limit. Code points past U+FFFF
  // count twice, so 16 of them make 32 units and are already too long.
  return fuzz.ConsumeBool() ? CodePoints(fuzz, fuzz.ConsumeIntegralInRange<std::size_t>(1, 33))
                            : fuzz.ConsumeRandomLengthString(40);
}

XlsSheet Sheet(FuzzedDataProvider& fuzz) {
  XlsSheet sheet{SheetName(fuzz), {}};
  const std::size_t rows = fuzz.ConsumeIntegralInRange<std::size_t>(0, 40);
  // Once the bytes run out the provider returns the lowest value of each range, so further rows
  // would all be empty.
  for (std::size_t r = 0; r < rows && fuzz.remaining_bytes() > 0; ++r) {
    // The reference stays valid through the inner loop because no row is added to the sheet until
    // that loop is done.
    std::vector<XlsCell>& row = sheet.rows.emplace_back(fuzz.ConsumeIntegralInRange<std::size_t>(0, 24));
    for (XlsCell& cell : row) {
      switch (fuzz.ConsumeIntegralInRange(0, 3)) {
        case 0:
          break;  // left empty
        case 1:
          cell = Text(fuzz);
          break;
        // Two of the four choices end here, so numbers are drawn twice as often as texts.
        default:
          cell = Number(fuzz);
      }
    }
  }
  // Now and then a cell at or past the last row or column a sheet holds.
  if (fuzz.ConsumeIntegralInRange(0, 15) == 0) {
    const bool far_row = fuzz.ConsumeBool();
    // Row 65535 is the last that fits and row 65536 the first that must be refused; columns 255
    // and 256 do the same below.
    const std::size_t row = far_row ? kRows - 1 + fuzz.ConsumeIntegralInRange(0, 1) : 0;
    const std::size_t column = far_row ? 0 : kColumns - 1 + fuzz.ConsumeIntegralInRange(0, 1);
    // Both resizes only grow, so cells filled above are kept. The added rows and cells are empty
    // and do not count as stored.
    if (sheet.rows.size() <= row) sheet.rows.resize(row + 1);
    if (sheet.rows[row].size() <= column) sheet.rows[row].resize(column + 1);
    sheet.rows[row][column] = Number(fuzz);
  }
  return sheet;
}

// Tells which cells must appear in the file: non-empty texts and all numbers, NaN and infinities
// included. MustRefuse and CheckReadBack both rely on it, so the limits and the read-back cover
// the same cells.
bool IsStored(const XlsCell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return !text->empty();
  return std::holds_alternative<double>(cell);
}

// Folds A to Z alone, so "Data" and "DATA" clash as sheet names while "É" and "é" stay different.
char16_t AsciiLower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit; }

bool SameIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (AsciiLower(a[k]) != AsciiLower(b[k])) return false;
  }
  return true;
}

// The header's limits, checked plainly: whether the writer must refuse the workbook.
bool MustRefuse(const std::vector<XlsSheet>& sheets) {
  if (sheets.empty()) return true;
  std::vector<std::u16string> names;
  for (const XlsSheet& sheet : sheets) {
    const std::optional<std::u16string> name = Utf16(sheet.name);
    // The length is counted in UTF-16 units, not in bytes or characters. A name that is not valid
    // UTF-8 is refused before it is dereferenced.
    if (!name || name->empty() || name->size() > 31) return true;
    if (name->find_first_of(u":\\/?*[]") != std::u16string::npos) return true;
    // An empty name has already been refused, so front() and back() have a unit to read.
    if (name->front() == u'\'' || name->back() == u'\'') return true;
    // Comparing with the earlier names is enough: each pair of sheets is met once, at the later
    // sheet.
    for (const std::u16string& other : names) {
      if (SameIgnoringAsciiCase(*name, other)) return true;
    }
    names.push_back(*name);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const XlsCell& cell = sheet.rows[r][c];
        // An empty cell past the last column is no reason to refuse, so this test must come before
        // the limits.
        if (!IsStored(cell)) continue;
        if (r >= kRows || c >= kColumns) return true;
        if (const auto* text = std::get_if<std::string>(&cell)) {
          const std::optional<std::u16string> units = Utf16(*text);
          // Exactly 32767 units is still accepted.
          if (!units || units->size() > 32767) return true;
        }
      }
    }
  }
  return false;
}

std::string Where(std::size_t sheet, std::size_t row, std::size_t column) {
  return "sheet " + std::to_string(sheet) + " cell (" + std::to_string(row) + ", " + std::to_string(column) + ")";
}

// Needs sheets that MustRefuse accepts: their names and texts are then valid UTF-8, so the results
// of Utf16 can be dereferenced. It looks up each stored cell in the file, then compares counts to
// catch extra ones.
void CheckReadBack(const std::vector<XlsSheet>& sheets, const std::vector<fuzz::Biff8Sheet>& read) {
  Check(read.size() == sheets.size(), "every sheet reads back");
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    Check(read[s].name == *Utf16(sheets[s].name), "sheet " + std::to_string(s) + "'s name reads back");
    std::size_t stored = 0;
    for (std::size_t r = 0; r < sheets[s].rows.size(); ++r) {
      for (std::size_t c = 0; c < sheets[s].rows[r].size(); ++c) {
        const XlsCell& cell = sheets[s].rows[r][c];
        if (!IsStored(cell)) continue;
        ++stored;
        const auto found = read[s].cells.find({static_cast<int>(r), static_cast<int>(c)});
        // Check does not return when the cell is missing, so `found` can be dereferenced below.
        Check(found != read[s].cells.end(), Where(s, r, c) + " reads back");
        if (const auto* text = std::get_if<std::string>(&cell)) {
          const auto* units = std::get_if<std::u16string>(&found->second);
          Check(units != nullptr && *units == *Utf16(*text), Where(s, r, c) + " reads back as the same text");
        } else if (const double number = std::get<double>(cell); std::isfinite(number)) {
          const auto* value = std::get_if<double>(&found->second);
          // Bitwise, so a writer that turned -0.0 into 0.0 would be caught.
          Check(value != nullptr && std::bit_cast<std::uint64_t>(*value) == std::bit_cast<std::uint64_t>(number),
                Where(s, r, c) + " reads back as the same number, bit for bit");
        } else {
          // NaN and both infinities must come back as this error cell, not as a number.
          Check(found->second == fuzz::Biff8Cell(fuzz::Biff8ErrorCell{0x24}), Where(s, r, c) + " reads back as #NUM!");
        }
      }
    }
    // Each stored cell was found under its own row and column, so equal counts leave no room for
    // an extra one.
    Check(read[s].cells.size() == stored, "sheet " + std::to_string(s) + " holds no cell that was not written");
  }
}

}  // namespace
}  // namespace rzcal

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rzcal;
  static const std::filesystem::path path = fuzz::ScratchFolder() / "workbook.xls";
  FuzzedDataProvider provider(data, size);
  // No sheets at all is one of the cases the writer must refuse.
  std::vector<XlsSheet> sheets(provider.ConsumeIntegralInRange(0, 4));
  for (XlsSheet& sheet : sheets) sheet = Sheet(provider);

  // The verdict is reached before the writer runs, so it cannot depend on what the writer does.
  const bool must_refuse = MustRefuse(sheets);
  try {
    WriteXlsWorkbook(path, sheets);
  } catch (const std::invalid_argument& refusal) {
    fuzz::Check(must_refuse, std::string("the writer refuses only what it documents, not: ") + refusal.what());
    return 0;
  }
  // Reached only when the writer did not throw. With the check in the handler, this makes refusal
  // and verdict agree both ways.
  fuzz::Check(!must_refuse, "the writer refuses what it documents as refused");
  std::vector<fuzz::Biff8Sheet> read;
  try {
    read = fuzz::ReadBiff8Workbook(path);
  } catch (const std::runtime_error& error) {
    // Fail does not return, so CheckReadBack is reached only with a workbook that was read in
    // full.
    fuzz::Fail(std::string("the workbook reads back: ") + error.what());
  }
  CheckReadBack(sheets, read);
  return 0;
}
