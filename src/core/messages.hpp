#pragma once

// The program's own words, those it adds to the system's fixed texts (refusal causes and what to do,
// warnings, the run's summary, progress): written in English here and looked up in the message catalog
// "rzcal" (gettext), whose Chinese translation the window and a Chinese locale use. The system's fixed
// texts ("处理", "-> 数据处理已完成...") never pass through it: they read the same in every language.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rzcal {

enum class MessageLanguage {
  kFromLocale,  // the command line: the language of the operator's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG)
  kChinese,     // the window, which is Chinese whatever the locale
};

// Takes the catalog from the first folder of `catalog_folders` that holds "zh_CN/LC_MESSAGES/rzcal.mo".
// Without one every text stays English. Only the messages' category of the locale is set: numbers are
// written and read the same whatever the locale.
void InitialiseMessages(MessageLanguage language, const std::vector<std::filesystem::path>& catalog_folders);

// `english` in the operator's language; as it is when there is no catalog or no translation.
std::string tr(const char* english);

// `pattern` with {0}, {1}, ... replaced by `values`, so a translation puts them where its grammar wants.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace rzcal
