/*
 * Checks how bytes from a file are escaped and cut for messages, and that a folder or a missing
 * path given as a capture file is named for what it is.
 */
#include "core/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_folder.hpp"

namespace rzcal {
namespace {

using ::testing::HasSubstr;

TEST(QuotedText, ShowsBytesFromAFileSafely) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  // The NUL case passes its length explicitly, since a std::string built from the bare literal
  // would end at the NUL. The last three cases look like UTF-8 at first glance but are incomplete,
  // overlong or a control character, so each byte has to appear as hex.
  const Case cases[] = {
      {"plain text as it is", "0.5x", "\"0.5x\""},
      {"UTF-8 text as it is", "灰板", "\"灰板\""},
      {"line breaks and tabs as escapes", "a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {"a terminal escape sequence defused", "\x1b[2J", "\"\\x1b[2J\""},
      {"NUL and DEL as hex", std::string("a\0b\x7f", 4), "\"a\\x00b\\x7f\""},
      {"quotes and backslashes escaped", "say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"a cut UTF-8 sequence as hex", "\xe7\x81", "\"\\xe7\\x81\""},
      {"an overlong encoding as hex", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"a C1 control character as hex", "\xc2\x9b", "\"\\xc2\\x9b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuotedText(c.bytes), c.shown);
  }
}

TEST(QuotedText, CutsLongTextAtItsLimit) {
  EXPECT_EQ(QuotedText(std::string(100, 'x'), 4), "\"xxxx...\"");
  // Text exactly as long as the limit is complete and must not get the dots.
  EXPECT_EQ(QuotedText("xxxx", 4), "\"xxxx\"");
}

TEST(RequireCaptureFile, NamesAFolderOrNothingForWhatItIs) {
  testing::TempFolder folder;
  // The temporary stream closes at the end of the statement, so the file is on disk before it is
  // checked.
  std::ofstream(folder / "image.tif") << "bytes";
  EXPECT_NO_THROW(RequireCaptureFile(folder / "image.tif"));
  try {
    RequireCaptureFile(folder.path());
    // Reached only when nothing was thrown; ADD_FAILURE records the failure and lets the test go
    // on to the missing file.
    ADD_FAILURE() << "a folder taken for an image";
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("is a folder, not an image file"));
  }
  try {
    RequireCaptureFile(folder / "missing.tif");
    ADD_FAILURE() << "a missing file taken for an image";
  } catch (const CaptureError& error) {
    EXPECT_THAT(error.what(), HasSubstr("missing.tif: no such file"));
  }
}

}  // namespace
}  // namespace rzcal
