#pragma once
// The installed font families, as the system's font service names them.
//
// A family carries its name in one or more locales (a Chinese font typically has an English name
// and a Chinese one). `FontCollection` lists every family with all its localized names in the
// order the font service gives them; choosing one name per family is the caller's business.
// Implementations: fontconfig on Linux (platform/linux/), DirectWrite on Windows
// (platform/windows/), and a fixed list for tests (platform/sim/).
//
// Thread-safety: a `FontCollection` may be used by any number of threads at once; the system
// collection is created on first use and kept for the life of the process.

#include <string>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

struct LocalizedFamilyName {
  std::string locale;  // as the font service writes it: "en-us", "zh-cn", "en"; may be empty
  std::string name;    // UTF-8
  bool operator==(const LocalizedFamilyName&) const = default;
};

struct FontFamilyNames {
  std::vector<LocalizedFamilyName> names;  // never empty
  bool operator==(const FontFamilyNames&) const = default;
};

class FontCollection {
 public:
  virtual ~FontCollection() = default;

  // Every installed family, in the font service's order. A family whose names cannot be read (or
  // are not valid text) is left out; a failure of the service itself gives its text. Blocks on
  // the font service; each call enumerates anew.
  virtual Result<std::vector<FontFamilyNames>, std::string> families() const = 0;
};

// The system's font collection.
const FontCollection& system_font_collection();

// The user's default locale in the "language-REGION" form ("zh-CN"); empty when the system names
// none (or only the "C" locale). Linux: LC_ALL, else LC_MESSAGES, else LANG, without the codeset
// and modifier. Windows: GetUserDefaultLocaleName. Read anew on every call.
std::string user_default_locale();

}  // namespace drovelith::platform
