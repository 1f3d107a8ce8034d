// The hot-key facility against the system (under wine in the Windows cross-build). Presses are not
// synthesised here: the system delivers hot keys only from its own keyboard input.
#include <gtest/gtest.h>

#include "platform/windows/global_shortcut_windows.hpp"

using namespace drovelith::platform;

namespace {

Shortcut parse(const char* text) {
  auto s = parse_shortcut(text);
  EXPECT_TRUE(s.ok()) << text;
  return s.ok() ? *s : Shortcut{};
}

void ignore(const Shortcut&, ShortcutState) {}

TEST(WindowsShortcuts, ACombinationHeldElsewhereIsRefusedClearlyAndFreedOnRelease) {
  auto first = open_windows_global_shortcuts();
  auto second = open_windows_global_shortcuts();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();

  ASSERT_TRUE((*first)->register_shortcut(parse("CmdOrCtrl+Shift+F7"), ignore).ok());
  auto refused = (*second)->register_shortcut(parse("Ctrl+Shift+F7"), ignore);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the key combination Ctrl+Shift+F7 is already registered by another application");

  auto twice = (*first)->register_shortcut(parse("Control+Shift+F7"), ignore);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Ctrl+Shift+F7 is already registered");

  ASSERT_TRUE((*first)->unregister_shortcut(parse("Ctrl+Shift+F7")).ok());
  EXPECT_TRUE((*second)->register_shortcut(parse("Ctrl+Shift+F7"), ignore).ok());

  auto again = (*first)->unregister_shortcut(parse("Ctrl+Shift+F7"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Ctrl+Shift+F7 is not registered");
}

TEST(WindowsShortcuts, AKeyTheLayoutLacksIsRefused) {
  auto facility = open_windows_global_shortcuts();
  ASSERT_TRUE(facility.ok()) << facility.error();
  auto missing = (*facility)->register_shortcut(parse("Ctrl+中"), ignore);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the key 中 of Ctrl+中 is not on this keyboard");
}

}  // namespace
