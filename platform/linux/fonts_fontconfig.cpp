#include "platform/linux/fonts_fontconfig.hpp"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "drovelith/support/utf8.hpp"

namespace drovelith::platform {
namespace {

Result<std::vector<FontFamilyNames>, std::string> list_families(FcConfig* config) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, nullptr);
  FcFontSet* set = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  if (set == nullptr) return Err{std::string("fontconfig could not list the installed fonts")};

  std::vector<FontFamilyNames> families;
  std::unordered_map<std::string, std::size_t> index_of;  // first family name -> families index
  for (int f = 0; f < set->nfont; ++f) {
    FcPattern* font = set->fonts[f];
    std::vector<LocalizedFamilyName> names;
    FcChar8* family = nullptr;
    for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
      const std::string_view name(reinterpret_cast<const char*>(family));
      if (name.empty() || !is_valid_utf8(name)) continue;
      FcChar8* lang = nullptr;
      std::string locale;
      if (FcPatternGetString(font, FC_FAMILYLANG, i, &lang) == FcResultMatch) locale = reinterpret_cast<const char*>(lang);
      names.push_back({std::move(locale), std::string(name)});
    }
    if (names.empty()) continue;
    auto [it, fresh] = index_of.emplace(names.front().name, families.size());
    if (fresh) {
      families.push_back({});
    }
    auto& merged = families[it->second].names;
    for (auto& n : names) {
      bool seen = false;
      for (const auto& m : merged) seen = seen || m == n;
      if (!seen) merged.push_back(std::move(n));
    }
  }
  FcFontSetDestroy(set);
  return families;
}

// fontconfig's default configuration, loaded on first use.
class DefaultFontconfigCollection final : public FontCollection {
 public:
  Result<std::vector<FontFamilyNames>, std::string> families() const override {
    if (!FcInit()) return Err{std::string("fontconfig could not load its configuration")};
    return list_families(nullptr);
  }
};

class OwnFontconfigCollection final : public FontCollection {
 public:
  explicit OwnFontconfigCollection(FcConfig* config) : config_(config) {}
  ~OwnFontconfigCollection() override { FcConfigDestroy(config_); }
  Result<std::vector<FontFamilyNames>, std::string> families() const override { return list_families(config_); }

 private:
  FcConfig* const config_;
};

std::string locale_from_environment() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX" || locale.empty()) return {};
    for (char& c : locale) {
      if (c == '_') c = '-';
    }
    return locale;
  }
  return {};
}

}  // namespace

std::unique_ptr<FontCollection> open_fontconfig_collection() { return std::make_unique<DefaultFontconfigCollection>(); }

Result<std::unique_ptr<FontCollection>, std::string> open_fontconfig_collection(const std::filesystem::path& config_file) {
  FcConfig* config = FcConfigCreate();
  if (config == nullptr) return Err{std::string("fontconfig could not create a configuration")};
  const std::string file = config_file.string();
  if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) ||
      !FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return Err{"fontconfig could not load the configuration " + file};
  }
  return std::unique_ptr<FontCollection>(std::make_unique<OwnFontconfigCollection>(config));
}

const FontCollection& system_font_collection() {
  static const DefaultFontconfigCollection collection;
  return collection;
}

std::string user_default_locale() { return locale_from_environment(); }

}  // namespace drovelith::platform
