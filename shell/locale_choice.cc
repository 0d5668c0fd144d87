#include "shell/locale_choice.h"


namespace {

struct locale_id {
  const char *name;
  int id;
};

// Country forms first; then the language alone, with its main identifier.
const locale_id kLocales[] = {
    {"ar_SA", 1025}, {"ar_EG", 3073}, {"ar_AE", 14337}, {"zh_TW", 1028}, {"zh_CN", 2052}, {"zh_HK", 3076},
    {"zh_SG", 4100}, {"zh_MO", 5124}, {"da_DK", 1030}, {"de_DE", 1031}, {"de_CH", 2055}, {"de_AT", 3079},
    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"es_ES", 1034}, {"es_MX", 2058},
    {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108}, {"it_IT", 1040}, {"it_CH", 2064},
    {"ja_JP", 1041}, {"ko_KR", 1042}, {"pt_BR", 1046}, {"pt_PT", 3094}, {"nl_NL", 1043}, {"ru_RU", 1049},
    {"ar", 1025},    {"zh", 2052},    {"da", 1030},    {"de", 1031},    {"en", 1033},    {"es", 1034},
    {"fr", 1036},    {"it", 1040},    {"ja", 1041},    {"ko", 1042},    {"pt", 1046},    {"nl", 1043},
    {"ru", 1049},
};

const locale_id kBrowserLocales[] = {
    {"ar", 1025}, {"zh-TW", 1028}, {"da", 1030}, {"de", 1031},    {"en-US", 1033}, {"es", 1034},
    {"fr", 1036}, {"it", 1040},    {"ja", 1041}, {"ko", 1042},    {"zh-CN", 2052}, {"pt", 3094},
    // Where the country changes how dates and times read.
    {"en-GB", 2057}, {"pt-BR", 1046}, {"zh-CN", 4100},
};

}  // namespace

int system_language_id(const std::string &locale_name) {
  const std::string base = locale_name.substr(0, locale_name.find_first_of(".@"));
  const std::string language = base.substr(0, base.find('_'));
  for (const locale_id &entry : kLocales)
    if (base == entry.name) return entry.id;
  for (const locale_id &entry : kLocales)
    if (language == entry.name) return entry.id;
  return 1033;
}

std::string browser_locale_name(int language_id) {
  // The country's form, else the language's (its primary identifier with
  // the default sublanguage): an Austrian user reads German dates.
  for (const int id : {language_id, (language_id & 0x3FF) | 0x400})
    for (const locale_id &entry : kBrowserLocales)
      if (id == entry.id) return entry.name;
  return "en-US";
}
