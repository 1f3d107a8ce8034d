#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/global_shortcut.hpp"

using namespace drovelith::platform;
using Kind = ShortcutParseError::Kind;

namespace {

Shortcut shortcut(std::uint8_t modifiers, char32_t character) { return Shortcut{modifiers, character, NamedKey::Character}; }
Shortcut shortcut(std::uint8_t modifiers, NamedKey key) { return Shortcut{modifiers, 0, key}; }

constexpr std::uint8_t kCtrl = kModifierCtrl, kAlt = kModifierAlt, kShift = kModifierShift, kSuper = kModifierSuper;

struct Accepted {
  const char* text;
  Shortcut expected;
};

TEST(ParseShortcut, AcceptsModifierSpellingsAndKeyNames) {
  const std::vector<Accepted> cases = {
      // What normalize_shortcut makes of the default and of what the hotkey page records.
      {"CmdOrCtrl+Shift+S", shortcut(kCtrl | kShift, U'S')},
      {"CmdOrCtrl+shift+s", shortcut(kCtrl | kShift, U'S')},
      {"CmdOrCtrl+Alt+Shift+F5", shortcut(kCtrl | kAlt | kShift, NamedKey::F5)},
      {"CmdOrCtrl+Enter", shortcut(kCtrl, NamedKey::Enter)},
      {"Alt+ArrowUp", shortcut(kAlt, NamedKey::ArrowUp)},
      {"CmdOrCtrl+Shift+!", shortcut(kCtrl | kShift, U'!')},
      // Every spelling of every modifier, in any ASCII case.
      {"Ctrl+K", shortcut(kCtrl, U'K')},
      {"control+K", shortcut(kCtrl, U'K')},
      {"COMMANDORCONTROL+K", shortcut(kCtrl, U'K')},
      {"CmdOrControl+K", shortcut(kCtrl, U'K')},
      {"CommandOrCtrl+K", shortcut(kCtrl, U'K')},
      {"option+K", shortcut(kAlt, U'K')},
      {"Super+K", shortcut(kSuper, U'K')},
      {"Meta+K", shortcut(kSuper, U'K')},
      {"win+K", shortcut(kSuper, U'K')},
      {"Cmd+K", shortcut(kSuper, U'K')},
      {"Command+K", shortcut(kSuper, U'K')},
      // Modifiers in any order; no modifier at all.
      {"Shift+Ctrl+K", shortcut(kCtrl | kShift, U'K')},
      {"F12", shortcut(0, NamedKey::F12)},
      {"s", shortcut(0, U'S')},
      // Key names and their aliases.
      {"Ctrl+Return", shortcut(kCtrl, NamedKey::Enter)},
      {"Ctrl+Esc", shortcut(kCtrl, NamedKey::Escape)},
      {"Ctrl+PgDn", shortcut(kCtrl, NamedKey::PageDown)},
      {"Ctrl+Up", shortcut(kCtrl, NamedKey::ArrowUp)},
      {"Ctrl+Spacebar", shortcut(kCtrl, NamedKey::Space)},
      {"Ctrl+F24", shortcut(kCtrl, NamedKey::F24)},
      {"Ctrl+Num7", shortcut(kCtrl, NamedKey::Numpad7)},
      {"Ctrl+numpadenter", shortcut(kCtrl, NamedKey::NumpadEnter)},
      {"MediaPlayPause", shortcut(0, NamedKey::MediaPlayPause)},
      // Characters by name and the browser's key codes.
      {"Ctrl+Plus", shortcut(kCtrl, U'+')},
      {"Ctrl+minus", shortcut(kCtrl, U'-')},
      {"Ctrl+KeyK", shortcut(kCtrl, U'K')},
      {"Ctrl+Digit5", shortcut(kCtrl, U'5')},
      {"Ctrl+5", shortcut(kCtrl, U'5')},
      // Any single character, non-ASCII included.
      {"Ctrl+\"", shortcut(kCtrl, U'"')},
      {"Ctrl+é", shortcut(kCtrl, U'\u00E9')},
      {"Ctrl+中", shortcut(kCtrl, U'\u4E2D')},
      // The parser trims each token itself, Unicode blanks included.
      {" Ctrl + Shift + S ", shortcut(kCtrl | kShift, U'S')},
      {"\u3000Ctrl\u00A0+\tS", shortcut(kCtrl, U'S')},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().debug_text();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

struct Refused {
  const char* text;
  Kind kind;
  std::string offending;
};

TEST(ParseShortcut, RefusesWithTheKindAndTheOffendingText) {
  const std::vector<Refused> cases = {
      {"CmdOrCtrl+Foo", Kind::UnsupportedKey, "Foo"},
      {"Foo+S", Kind::UnsupportedKey, "Foo"},
      {"Ctrl+F25", Kind::UnsupportedKey, "F25"},
      {"Ctrl+ab", Kind::UnsupportedKey, "ab"},
      {"Ctrl+AltGr+S", Kind::UnsupportedKey, "AltGr"},
      {"Ctrl+\x01", Kind::UnsupportedKey, "\x01"},
      {"Ctrl+\xFF", Kind::UnsupportedKey, "\xFF"},
      {"", Kind::EmptyToken, ""},
      {"   ", Kind::EmptyToken, "   "},
      {"CmdOrCtrl++S", Kind::EmptyToken, "CmdOrCtrl++S"},
      {"Ctrl+", Kind::EmptyToken, "Ctrl+"},
      {"+S", Kind::EmptyToken, "+S"},
      {"Ctrl+ +S", Kind::EmptyToken, "Ctrl+ +S"},
      // An empty token wins over an unknown one anywhere in the text.
      {"Foo++S", Kind::EmptyToken, "Foo++S"},
      {"Ctrl+Shift", Kind::InvalidFormat, "Ctrl+Shift"},
      {"Ctrl", Kind::InvalidFormat, "Ctrl"},
      {"A+B", Kind::InvalidFormat, "A+B"},
      {"S+Ctrl", Kind::InvalidFormat, "S+Ctrl"},
      {"Ctrl+Control+S", Kind::InvalidFormat, "Ctrl+Control+S"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text << " parsed as " << shortcut_text(*parsed);
    EXPECT_EQ(parsed.error(), (ShortcutParseError{c.kind, c.offending})) << c.text << ": " << parsed.error().debug_text();
  }
}

TEST(ParseShortcut, DebugTextNamesTheKindAndQuotesTheText) {
  EXPECT_EQ((ShortcutParseError{Kind::UnsupportedKey, "Foo"}).debug_text(), R"(UnsupportedKey("Foo"))");
  EXPECT_EQ((ShortcutParseError{Kind::EmptyToken, "CmdOrCtrl++S"}).debug_text(), R"(EmptyToken("CmdOrCtrl++S"))");
  EXPECT_EQ((ShortcutParseError{Kind::InvalidFormat, "Ctrl+Shift"}).debug_text(), R"(InvalidFormat("Ctrl+Shift"))");
  EXPECT_EQ((ShortcutParseError{Kind::UnsupportedKey, "a\"b\\"}).debug_text(), R"(UnsupportedKey("a\"b\\"))");
  EXPECT_EQ((ShortcutParseError{Kind::UnsupportedKey, "\x01"}).debug_text(), R"(UnsupportedKey("\u{1}"))");
}

TEST(ShortcutText, IsCanonicalAndParsesBack) {
  EXPECT_EQ(shortcut_text(*parse_shortcut("shift+super+alt+cmdorctrl+s")), "Ctrl+Alt+Shift+Super+S");
  EXPECT_EQ(shortcut_text(*parse_shortcut("Ctrl+Plus")), "Ctrl+Plus");
  EXPECT_EQ(shortcut_text(*parse_shortcut("Ctrl+PgUp")), "Ctrl+PageUp");
  EXPECT_EQ(shortcut_text(*parse_shortcut("Ctrl+中")), "Ctrl+中");

  std::vector<Shortcut> all = {shortcut(kCtrl, U'+'), shortcut(kAlt, U'!'), shortcut(0, U'\u00E9')};
  for (int k = static_cast<int>(NamedKey::Enter); k <= static_cast<int>(NamedKey::AudioVolumeMute); ++k) {
    all.push_back(shortcut(kCtrl | kShift, static_cast<NamedKey>(k)));
  }
  for (const auto& s : all) {
    const std::string text = shortcut_text(s);
    auto back = parse_shortcut(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().debug_text();
    EXPECT_EQ(*back, s) << text;
  }
}

}  // namespace
