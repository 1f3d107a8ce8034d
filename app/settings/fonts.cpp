/*
 * Builds the sorted font list for the page and hands it over as JSON. `get_system_fonts` calls the
 * argument-free `list_system_fonts`, which passes the system collection and the user's locale to
 * the two-argument one; that picks one name per family, sorts the names and then pairs each with
 * its display text. A failure text travels up as it is until `get_system_fonts` puts its prefix
 * before it. The locale is the one value kept between calls.
 */
#include "app/settings/fonts.hpp"

#include <algorithm>

namespace drovelith::app {
namespace {

struct NativeName {
  std::string_view family;
  std::string_view native;
};

// The letters M, S and P of the four ＭＳ names are full-width; every blank is U+0020.
constexpr NativeName kNativeNames[] = {
    {"SimSun", "宋体"},
    {"NSimSun", "新宋体"},
    {"SimSun-ExtB", "宋体-ExtB"},
    {"SimSun-ExtG", "宋体-ExtG"},
    {"SimHei", "黑体"},
    {"KaiTi", "楷体"},
    {"FangSong", "仿宋"},
    {"LiSu", "隶书"},
    {"YouYuan", "幼圆"},
    {"DengXian", "等线"},
    {"DengXian Light", "等线 Light"},
    {"Microsoft YaHei", "微软雅黑"},
    {"Microsoft YaHei UI", "微软雅黑 UI"},
    {"Microsoft YaHei UI Light", "微软雅黑 UI Light"},
    {"STSong", "华文宋体"},
    {"STZhongsong", "华文中宋"},
    {"STFangsong", "华文仿宋"},
    {"STKaiti", "华文楷体"},
    {"STXihei", "华文细黑"},
    {"STHupo", "华文琥珀"},
    {"STLiti", "华文隶书"},
    {"STCaiyun", "华文彩云"},
    {"STXinwei", "华文新魏"},
    {"STXingkai", "华文行楷"},
    {"Microsoft JhengHei", "微軟正黑體"},
    {"Microsoft JhengHei UI", "微軟正黑體 UI"},
    {"Microsoft JhengHei UI Light", "微軟正黑體 UI Light"},
    {"MS Gothic", "ＭＳ ゴシック"},
    {"MS PGothic", "ＭＳ Ｐゴシック"},
    {"MS Mincho", "ＭＳ 明朝"},
    {"MS PMincho", "ＭＳ Ｐ明朝"},
    {"Meiryo", "メイリオ"},
    {"Meiryo UI", "メイリオ UI"},
    {"Yu Gothic", "游ゴシック"},
    {"Yu Gothic UI", "游ゴシック UI"},
    {"Yu Mincho", "游明朝"},
    {"Malgun Gothic", "맑은 고딕"},
    {"Malgun Gothic Semilight", "맑은 고딕 Semilight"},
    {"Microsoft New Tai Lue", "Microsoft New Tai Lue"},
};

// Lower case, "_" as "-".
std::string canonical_locale(std::string_view locale) {
  std::string out(locale);
  for (char& c : out) {
    // Only ASCII letters are folded, whatever the C locale: "zh_Hant_TW" becomes "zh-hant-tw".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

// The name for `wanted` (canonical, not empty): an exact locale first, then a font locale that is
// just the language of `wanted`.
const std::string* name_for(const platform::FontFamilyNames& family, const std::string& wanted) {
  // The exact pass covers the whole list first, so for "en-us" a name under "en-US" wins even when
  // "en" is listed before it. The pointer returned points into `family.names` and lives no longer
  // than that.
  for (const auto& n : family.names) {
    if (canonical_locale(n.locale) == wanted) return &n.name;
  }
  // "zh-tw" gives "zh". Without a "-", `find` returns npos, `substr` gives all of `wanted`, and a
  // second pass would only repeat the first.
  const std::string language = wanted.substr(0, wanted.find('-'));
  if (language == wanted) return nullptr;
  for (const auto& n : family.names) {
    if (canonical_locale(n.locale) == language) return &n.name;
  }
  return nullptr;
}

}  // namespace

json::Value SystemFont::to_json() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["displayName"] = display_name;
  return v;
}

std::string font_display_name(std::string_view family) {
  // Only the `family` column is compared, so a family picked under its native name, such as "宋体",
  // finds no entry and is shown as it is.
  for (const auto& entry : kNativeNames) {
    if (entry.family == family) return std::string(entry.native) + " (" + std::string(family) + ")";
  }
  return std::string(family);
}

std::string pick_family_name(const platform::FontFamilyNames& family, std::string_view user_locale) {
  // `name_for` needs a locale that is not empty; an empty one would match a font name listed
  // without a locale.
  if (!user_locale.empty()) {
    if (const auto* name = name_for(family, canonical_locale(user_locale))) return *name;
  }
  if (const auto* name = name_for(family, "en-us")) return *name;
  return family.names.empty() ? std::string() : family.names.front().name;
}

Result<std::vector<SystemFont>, std::string> list_system_fonts(const platform::FontCollection& collection,
                                                               std::string_view user_locale) {
  auto families = collection.families();
  if (!families) return Err{std::move(families).error()};
  std::vector<std::string> names;
  names.reserve(families->size());
  for (const auto& family : *families) {
    std::string name = pick_family_name(family, user_locale);
    if (!name.empty()) names.push_back(std::move(name));
  }
  // std::string compares its bytes as unsigned values, which is the order of UTF-8 code points.
  std::stable_sort(names.begin(), names.end());
  // Sorting came before the display texts are made, so the order follows `name`, not the native
  // text.
  std::vector<SystemFont> fonts;
  fonts.reserve(names.size());
  for (auto& name : names) {
    // Must come before the push, which moves `name` away.
    std::string display = font_display_name(name);
    fonts.push_back({std::move(name), std::move(display)});
  }
  return fonts;
}

Result<std::vector<SystemFont>, std::string> list_system_fonts() {
  // Set once, by the first call, even when several threads arrive together; a locale changed later
  // is not seen until the process restarts.
  static const std::string locale = platform::user_default_locale();
  return list_system_fonts(platform::system_font_collection(), locale);
}

CommandResult get_system_fonts() {
  auto fonts = list_system_fonts();
  if (!fonts) return Err{"读取系统字体失败: " + fonts.error()};
  json::Value out = json::Value::array();
  for (const auto& f : *fonts) out.push_back(f.to_json());
  return out;
}

}  // namespace drovelith::app
