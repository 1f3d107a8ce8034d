#pragma once
// The system font list of the appearance page's font picker (`get_system_fonts`).
//
// Each installed family is listed once, under one name: its name for the user's default locale,
// else its name for "en-us", else the first name it lists. Locale names are compared without
// regard to ASCII case and with "_" read as "-"; a font locale that gives only the language
// ("en", as fontconfig writes it) stands for every region of that language, after an exact match.
// The list is sorted by the UTF-8 bytes of the names (stable; equal names are all kept), and
// each entry carries a display name: for the 39 common Chinese, Japanese and Korean Windows
// families of the table in fonts.cpp (matched byte for byte) the native name followed by the
// family name in parentheses, "微软雅黑 (Microsoft YaHei)"; for every other family the family
// name itself.
//
// Nothing is cached: every call enumerates the fonts again.
//
// Thread-safety: any number of calls may run at once. The enumeration blocks on the font service;
// the command dispatcher is to run `get_system_fonts` on the pool for blocking work.

#include <string>
#include <string_view>
#include <vector>

#include "app/core/command_result.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "platform/fonts.hpp"

namespace drovelith::app {

struct SystemFont {
  std::string name;          // the family name: the CSS font family the page stores
  std::string display_name;  // what the picker shows and searches

  // {"name": ..., "displayName": ...}
  json::Value to_json() const;
  bool operator==(const SystemFont&) const = default;
};

// The display name of a family name, by the table rule above.
std::string font_display_name(std::string_view family);

// The name `family` is listed under for `user_locale` (may be empty: no user locale).
// REQUIRES: !family.names.empty().
std::string pick_family_name(const platform::FontFamilyNames& family, std::string_view user_locale);

// The list described above, from `collection` for `user_locale`; the collection's failure text
// when it cannot be enumerated.
Result<std::vector<SystemFont>, std::string> list_system_fonts(const platform::FontCollection& collection,
                                                               std::string_view user_locale);

// The list of the system's collection for the user's default locale (read once per process).
Result<std::vector<SystemFont>, std::string> list_system_fonts();

// The page command (no arguments): the JSON array of the entries. A
// font service that cannot be enumerated fails with "读取系统字体失败: " and its text.
CommandResult get_system_fonts();

}  // namespace drovelith::app
