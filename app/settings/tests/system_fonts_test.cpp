#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/fonts.hpp"
#include "platform/sim/fonts_fake.hpp"

using namespace drovelith::app;
using drovelith::platform::FakeFontCollection;
using drovelith::platform::FontFamilyNames;

namespace {

FontFamilyNames family(std::vector<std::pair<std::string, std::string>> locale_and_name) {
  FontFamilyNames f;
  for (auto& [locale, name] : locale_and_name) f.names.push_back({locale, name});
  return f;
}

std::vector<std::string> names_of(const std::vector<SystemFont>& fonts) {
  std::vector<std::string> out;
  for (const auto& f : fonts) out.push_back(f.name);
  return out;
}

TEST(FontDisplayName, TableFamiliesGetTheirNativeNameFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Microsoft YaHei", "微软雅黑 (Microsoft YaHei)"},
      {"SimSun-ExtB", "宋体-ExtB (SimSun-ExtB)"},
      {"Microsoft JhengHei UI Light", "微軟正黑體 UI Light (Microsoft JhengHei UI Light)"},
      // Full-width Ｍ, Ｓ and Ｐ, an ordinary blank.
      {"MS PGothic", "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0ゴシック (MS PGothic)"},
      {"Malgun Gothic Semilight", "맑은 고딕 Semilight (Malgun Gothic Semilight)"},
      {"Microsoft New Tai Lue", "Microsoft New Tai Lue (Microsoft New Tai Lue)"},
      // Everything else, and near misses, keep their own name.
      {"Arial", "Arial"},
      {"simsun", "simsun"},
      {"SimSun ", "SimSun "},
      {"微软雅黑", "微软雅黑"},
  };
  for (const auto& [family_name, display] : cases) EXPECT_EQ(font_display_name(family_name), display) << family_name;
}

TEST(PickFamilyName, UserLocaleThenEnglishThenFirst) {
  const auto yahei = family({{"en-us", "Microsoft YaHei"}, {"zh-cn", "微软雅黑"}});
  const auto wqy = family({{"en", "WenQuanYi Micro Hei"}, {"zh-tw", "文泉驛微米黑"}, {"zh-cn", "文泉驿微米黑"}});
  const auto only_tw = family({{"zh-tw", "新細明體"}, {"ja-jp", "PMingLiU-JP"}});
  struct Case {
    const FontFamilyNames* f;
    const char* locale;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {&yahei, "zh-CN", "微软雅黑"},
      {&yahei, "zh_CN", "微软雅黑"},
      {&yahei, "ZH-cn", "微软雅黑"},
      {&yahei, "en-US", "Microsoft YaHei"},
      {&yahei, "de-DE", "Microsoft YaHei"},
      {&yahei, "", "Microsoft YaHei"},
      {&yahei, "zh", "Microsoft YaHei"},  // a bare language does not pick a region's name
      {&wqy, "zh-TW", "文泉驛微米黑"},
      {&wqy, "zh-CN", "文泉驿微米黑"},
      {&wqy, "fr-FR", "WenQuanYi Micro Hei"},  // "en" stands for "en-us"
      {&wqy, "zh-HK", "WenQuanYi Micro Hei"},
      {&only_tw, "ko-KR", "新細明體"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_family_name(*c.f, c.locale), c.expected) << c.locale;
}

TEST(ListSystemFonts, SortsByBytesKeepsEqualNamesAndAddsDisplayNames) {
  const FakeFontCollection collection({
      family({{"en-us", "arial"}}),
      family({{"en-us", "微软雅黑"}}),  // a family whose only name is Chinese
      family({{"en-us", "Microsoft YaHei"}, {"zh-cn", "微软雅黑"}}),
      family({{"en-us", "Arial"}}),
      family({{"en-us", "Zed"}}),
      family({{"en-us", "Arial"}}),
      family({{"en-us", "Arial Black"}}),
  });
  auto english = list_system_fonts(collection, "en-US");
  ASSERT_TRUE(english.ok()) << english.error();
  EXPECT_EQ(names_of(*english),
            (std::vector<std::string>{"Arial", "Arial", "Arial Black", "Microsoft YaHei", "Zed", "arial", "微软雅黑"}));
  EXPECT_EQ((*english)[3], (SystemFont{"Microsoft YaHei", "微软雅黑 (Microsoft YaHei)"}));
  EXPECT_EQ((*english)[0], (SystemFont{"Arial", "Arial"}));

  // Under a Chinese user locale the family is listed by its Chinese name, which is not in the
  // table, so both names are equal; the two 微软雅黑 entries are both kept.
  auto chinese = list_system_fonts(collection, "zh-CN");
  ASSERT_TRUE(chinese.ok());
  EXPECT_EQ(names_of(*chinese), (std::vector<std::string>{"Arial", "Arial", "Arial Black", "Zed", "arial", "微软雅黑", "微软雅黑"}));
  EXPECT_EQ(chinese->back(), (SystemFont{"微软雅黑", "微软雅黑"}));
}

TEST(ListSystemFonts, ResultFormAndFailure) {
  const FakeFontCollection collection({family({{"en-us", "SimHei"}})});
  auto fonts = list_system_fonts(collection, "");
  ASSERT_TRUE(fonts.ok());
  ASSERT_EQ(fonts->size(), 1u);
  EXPECT_EQ((*fonts)[0].to_json().dump(), R"j({"name":"SimHei","displayName":"黑体 (SimHei)"})j");

  auto none = list_system_fonts(FakeFontCollection({}), "en-US");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto failed = list_system_fonts(FakeFontCollection::failing("no font service"), "en-US");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no font service");
}

}  // namespace
