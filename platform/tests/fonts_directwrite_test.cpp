// The DirectWrite collection (under wine in the Windows cross-build, which lists wine's fonts).
#include <gtest/gtest.h>

#include "drovelith/support/utf8.hpp"
#include "platform/fonts.hpp"

using namespace drovelith::platform;

namespace {

TEST(DirectWriteFonts, ListsFamiliesWithReadableNames) {
  auto families = system_font_collection().families();
  ASSERT_TRUE(families.ok()) << families.error();
  ASSERT_FALSE(families->empty());
  for (const auto& f : *families) {
    ASSERT_FALSE(f.names.empty());
    for (const auto& n : f.names) {
      EXPECT_FALSE(n.name.empty());
      EXPECT_TRUE(drovelith::is_valid_utf8(n.name)) << n.name;
    }
  }
}

TEST(DirectWriteFonts, UserLocaleHasTheLanguageRegionForm) {
  const std::string locale = user_default_locale();
  if (!locale.empty()) {
    EXPECT_NE(locale.find('-'), std::string::npos) << locale;
  }
}

}  // namespace
