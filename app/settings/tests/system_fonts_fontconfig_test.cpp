// The font list end to end on fontconfig: a configuration with one known Chinese font
// (fonts-wqy-microhei, installed by scripts/install-deps.sh), and the command on the system's
// configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings/fonts.hpp"
#include "platform/linux/fonts_fontconfig.hpp"
#include "platform/sim/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace drovelith::app;

// fontconfig loses one block while it loads the system's configuration (a configuration of our
// own loses none); the leak checker of the sanitizer builds is told to pass over that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

TEST(SystemFontsOnFontconfig, NamesFollowTheUserLocale) {
  drovelith::platform::TempFolder tmp;
  const fs::path font = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  ASSERT_TRUE(fs::exists(font)) << font << " is missing: scripts/install-deps.sh installs it";
  fs::create_directories(tmp.path() / "fonts");
  fs::copy_file(font, tmp.path() / "fonts" / font.filename());
  const fs::path conf = tmp.path() / "fonts.conf";
  std::ofstream(conf) << "<fontconfig><dir>" << (tmp.path() / "fonts").string() << "</dir><cachedir>"
                      << (tmp.path() / "cache").string() << "</cachedir></fontconfig>";
  auto collection = drovelith::platform::open_fontconfig_collection(conf);
  ASSERT_TRUE(collection.ok()) << collection.error();

  struct Case {
    const char* locale;
    std::vector<SystemFont> expected;
  };
  const std::vector<Case> cases = {
      {"zh-CN", {{"文泉驿微米黑", "文泉驿微米黑"}, {"文泉驿等宽微米黑", "文泉驿等宽微米黑"}}},
      {"zh-TW", {{"文泉驛微米黑", "文泉驛微米黑"}, {"文泉驛等寬微米黑", "文泉驛等寬微米黑"}}},
      {"en-US", {{"WenQuanYi Micro Hei", "WenQuanYi Micro Hei"}, {"WenQuanYi Micro Hei Mono", "WenQuanYi Micro Hei Mono"}}},
      {"", {{"WenQuanYi Micro Hei", "WenQuanYi Micro Hei"}, {"WenQuanYi Micro Hei Mono", "WenQuanYi Micro Hei Mono"}}},
  };
  for (const auto& c : cases) {
    auto fonts = list_system_fonts(**collection, c.locale);
    ASSERT_TRUE(fonts.ok()) << fonts.error();
    EXPECT_EQ(*fonts, c.expected) << c.locale;
  }
}

TEST(SystemFontsOnFontconfig, CommandListsTheSystemFontsSorted) {
  auto result = get_system_fonts();
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->is_array());
  ASSERT_FALSE(result->empty());
  std::string previous;
  bool wqy = false;
  for (const auto& entry : *result) {
    ASSERT_EQ(entry.size(), 2u);
    const std::string name = entry.at("name").get<std::string>();
    EXPECT_LE(previous, name);
    previous = name;
    EXPECT_EQ(entry.at("displayName").get<std::string>(), font_display_name(name));
    wqy = wqy || name == "WenQuanYi Micro Hei" || name == "文泉驿微米黑" || name == "文泉驛微米黑";
  }
  EXPECT_TRUE(wqy) << result->dump();
}

}  // namespace
