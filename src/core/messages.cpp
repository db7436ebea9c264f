/*
 * Sets up gettext for the whole process, then serves lookups and placeholder filling.
 * InitialiseMessages binds the catalog and settles LC_MESSAGES and LANGUAGE, which tr depends on
 * through dgettext, so it comes before the first tr. Fill works on the looked-up pattern and keeps
 * no state.
 */
#include "core/messages.hpp"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace rzcal {
namespace {

constexpr const char* kDomain = "rzcal";

// The first variable that is set and not empty decides alone: LC_ALL=C with LANG=zh_CN.UTF-8 gives
// false.
bool AsksForChinese() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    return std::strncmp(value, "zh", 2) == 0;
  }
  return false;
}

}  // namespace

void InitialiseMessages(MessageLanguage language, const std::vector<std::filesystem::path>& catalog_folders) {
  for (const std::filesystem::path& folder : catalog_folders) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(folder / "zh_CN" / "LC_MESSAGES" / "rzcal.mo", error)) continue;
    bindtextdomain(kDomain, folder.c_str());
    bind_textdomain_codeset(kDomain, "UTF-8");
    break;
  }
  // Null means the environment's locale is not installed, so it counts as the C locale below.
  const char* messages = std::setlocale(LC_MESSAGES, "");
  // gettext ignores LANGUAGE under the "C" locale, and an operator's zh_CN locale may not be installed:
  // Chinese is then asked for by LANGUAGE under C.UTF-8, which every Debian has.
  const bool c_locale = messages == nullptr || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0;
  if (language == MessageLanguage::kChinese || (c_locale && AsksForChinese())) {
    if (c_locale) std::setlocale(LC_MESSAGES, "C.UTF-8");
    ::setenv("LANGUAGE", "zh_CN", 1);
  }
}

std::string tr(const char* english) { return dgettext(kDomain, english); }

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  for (std::size_t at = 0; at < pattern.size();) {
    // Needs one digit in braces and a value for it; otherwise the character is copied, so "{1}"
    // with a single value stays as it is. Inserted values are not scanned again.
    if (pattern[at] == '{' && at + 2 < pattern.size() && pattern[at + 2] == '}' && pattern[at + 1] >= '0' &&
        pattern[at + 1] <= '9' && static_cast<std::size_t>(pattern[at + 1] - '0') < values.size()) {
      text.append(values.begin()[pattern[at + 1] - '0']);
      at += 3;
    } else {
      text.push_back(pattern[at++]);
    }
  }
  return text;
}

}  // namespace rzcal
