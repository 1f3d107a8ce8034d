// The fontconfig collection, on configurations that hold known fonts only: a temporary fonts.conf
// whose one <dir> is a temporary folder with copies of installed font files (fonts-wqy-microhei
// for a family with Chinese names, fonts-dejavu-core for style families).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/fonts_fontconfig.hpp"
#include "platform/sim/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace drovelith::platform;

// fontconfig loses one block while it loads the system's configuration (a configuration of our
// own loses none); the leak checker of the sanitizer builds is told to pass over that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

const fs::path kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const fs::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const fs::path kDejaVuSansLight = "/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight.ttf";

class FontconfigTest : public ::testing::Test {
 protected:
  // A configuration of exactly `files`; gives its collection.
  std::unique_ptr<FontCollection> collection_of(const std::vector<fs::path>& files) {
    const fs::path fonts = tmp.path() / "fonts";
    fs::create_directories(fonts);
    for (const auto& f : files) {
      EXPECT_TRUE(fs::exists(f)) << f << " is missing: scripts/install-deps.sh installs it";
      fs::copy_file(f, fonts / f.filename());
    }
    const fs::path conf = tmp.path() / "fonts.conf";
    std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                        << "  <dir>" << fonts.string() << "</dir>\n"
                        << "  <cachedir>" << (tmp.path() / "cache").string() << "</cachedir>\n</fontconfig>\n";
    auto c = open_fontconfig_collection(conf);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return c.ok() ? std::move(*c) : nullptr;
  }

  TempFolder tmp;
};

TEST_F(FontconfigTest, ListsEveryFamilyWithAllItsLocalizedNames) {
  auto collection = collection_of({kWqy});
  ASSERT_TRUE(collection);
  auto families = collection->families();
  ASSERT_TRUE(families.ok()) << families.error();
  std::vector<FontFamilyNames> expected = {
      {{{"en", "WenQuanYi Micro Hei"}, {"zh-tw", "文泉驛微米黑"}, {"zh-cn", "文泉驿微米黑"}}},
      {{{"en", "WenQuanYi Micro Hei Mono"}, {"zh-tw", "文泉驛等寬微米黑"}, {"zh-cn", "文泉驿等宽微米黑"}}},
  };
  if (families->size() == 2 && (*families)[0].names.front().name != "WenQuanYi Micro Hei") {
    std::swap(expected[0], expected[1]);
  }
  EXPECT_EQ(*families, expected);
}

TEST_F(FontconfigTest, StyleFamiliesMergeIntoTheirFamily) {
  // Two files, two patterns ("DejaVu Sans" and "DejaVu Sans, DejaVu Sans Light"), one family.
  auto collection = collection_of({kDejaVuSans, kDejaVuSansLight});
  ASSERT_TRUE(collection);
  auto families = collection->families();
  ASSERT_TRUE(families.ok()) << families.error();
  EXPECT_EQ(*families, (std::vector<FontFamilyNames>{{{{"en", "DejaVu Sans"}, {"en", "DejaVu Sans Light"}}}}));
}

TEST_F(FontconfigTest, AConfigurationThatDoesNotLoadFailsWithItsPath) {
  const fs::path conf = tmp.path() / "broken.conf";
  std::ofstream(conf) << "<fontconfig><dir>";
  auto c = open_fontconfig_collection(conf);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "fontconfig could not load the configuration " + conf.string());
}

TEST_F(FontconfigTest, TheSystemCollectionHasTheInstalledChineseFont) {
  auto families = system_font_collection().families();
  ASSERT_TRUE(families.ok()) << families.error();
  bool found = false;
  for (const auto& f : *families) {
    found = found || f.names.front().name == "WenQuanYi Micro Hei";
  }
  EXPECT_TRUE(found) << "fonts-wqy-microhei is installed by scripts/install-deps.sh";
}

TEST(UserDefaultLocale, ComesFromTheMessageLocaleVariables) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"zh_CN.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "zh-CN"},
      {nullptr, "zh_TW.UTF-8", "de_DE.UTF-8", "zh-TW"},
      {"", "", "de_DE@euro", "de-DE"},
      {nullptr, nullptr, "ja_JP", "ja-JP"},
      {nullptr, nullptr, "C.UTF-8", ""},
      {"POSIX", nullptr, "en_US.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(user_default_locale(), c.expected) << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
