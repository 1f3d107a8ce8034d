#include "platform/global_shortcut.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "drovelith/support/text.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::platform {
namespace {

struct NamedKeyEntry {
  NamedKey key;
  std::string_view name;       // canonical
  std::string_view aliases[2];  // empty when unused
};

constexpr NamedKeyEntry kNamedKeys[] = {
    {NamedKey::Enter, "Enter", {"Return", {}}},
    {NamedKey::Tab, "Tab", {}},
    {NamedKey::Space, "Space", {"Spacebar", {}}},
    {NamedKey::Backspace, "Backspace", {}},
    {NamedKey::Delete, "Delete", {"Del", {}}},
    {NamedKey::Insert, "Insert", {"Ins", {}}},
    {NamedKey::Escape, "Escape", {"Esc", {}}},
    {NamedKey::Home, "Home", {}},
    {NamedKey::End, "End", {}},
    {NamedKey::PageUp, "PageUp", {"PgUp", {}}},
    {NamedKey::PageDown, "PageDown", {"PgDn", {}}},
    {NamedKey::ArrowUp, "ArrowUp", {"Up", {}}},
    {NamedKey::ArrowDown, "ArrowDown", {"Down", {}}},
    {NamedKey::ArrowLeft, "ArrowLeft", {"Left", {}}},
    {NamedKey::ArrowRight, "ArrowRight", {"Right", {}}},
    {NamedKey::PrintScreen, "PrintScreen", {}},
    {NamedKey::ScrollLock, "ScrollLock", {}},
    {NamedKey::Pause, "Pause", {}},
    {NamedKey::ContextMenu, "ContextMenu", {}},
    {NamedKey::F1, "F1", {}},
    {NamedKey::F2, "F2", {}},
    {NamedKey::F3, "F3", {}},
    {NamedKey::F4, "F4", {}},
    {NamedKey::F5, "F5", {}},
    {NamedKey::F6, "F6", {}},
    {NamedKey::F7, "F7", {}},
    {NamedKey::F8, "F8", {}},
    {NamedKey::F9, "F9", {}},
    {NamedKey::F10, "F10", {}},
    {NamedKey::F11, "F11", {}},
    {NamedKey::F12, "F12", {}},
    {NamedKey::F13, "F13", {}},
    {NamedKey::F14, "F14", {}},
    {NamedKey::F15, "F15", {}},
    {NamedKey::F16, "F16", {}},
    {NamedKey::F17, "F17", {}},
    {NamedKey::F18, "F18", {}},
    {NamedKey::F19, "F19", {}},
    {NamedKey::F20, "F20", {}},
    {NamedKey::F21, "F21", {}},
    {NamedKey::F22, "F22", {}},
    {NamedKey::F23, "F23", {}},
    {NamedKey::F24, "F24", {}},
    {NamedKey::Numpad0, "Numpad0", {"Num0", {}}},
    {NamedKey::Numpad1, "Numpad1", {"Num1", {}}},
    {NamedKey::Numpad2, "Numpad2", {"Num2", {}}},
    {NamedKey::Numpad3, "Numpad3", {"Num3", {}}},
    {NamedKey::Numpad4, "Numpad4", {"Num4", {}}},
    {NamedKey::Numpad5, "Numpad5", {"Num5", {}}},
    {NamedKey::Numpad6, "Numpad6", {"Num6", {}}},
    {NamedKey::Numpad7, "Numpad7", {"Num7", {}}},
    {NamedKey::Numpad8, "Numpad8", {"Num8", {}}},
    {NamedKey::Numpad9, "Numpad9", {"Num9", {}}},
    {NamedKey::NumpadAdd, "NumpadAdd", {}},
    {NamedKey::NumpadSubtract, "NumpadSubtract", {}},
    {NamedKey::NumpadMultiply, "NumpadMultiply", {}},
    {NamedKey::NumpadDivide, "NumpadDivide", {}},
    {NamedKey::NumpadDecimal, "NumpadDecimal", {}},
    {NamedKey::NumpadEnter, "NumpadEnter", {}},
    {NamedKey::MediaPlayPause, "MediaPlayPause", {}},
    {NamedKey::MediaStop, "MediaStop", {}},
    {NamedKey::MediaTrackNext, "MediaTrackNext", {}},
    {NamedKey::MediaTrackPrevious, "MediaTrackPrevious", {}},
    {NamedKey::AudioVolumeUp, "AudioVolumeUp", {}},
    {NamedKey::AudioVolumeDown, "AudioVolumeDown", {}},
    {NamedKey::AudioVolumeMute, "AudioVolumeMute", {}},
};

struct CharacterName {
  std::string_view name;
  char32_t character;
};

constexpr CharacterName kCharacterNames[] = {
    {"Plus", U'+'},      {"Minus", U'-'},        {"Equal", U'='},         {"Comma", U','},
    {"Period", U'.'},    {"Slash", U'/'},        {"Backslash", U'\\'},    {"Semicolon", U';'},
    {"Quote", U'\''},    {"BracketLeft", U'['},  {"BracketRight", U']'},  {"Backquote", U'`'},
};

struct ModifierName {
  std::string_view name;
  std::uint8_t bit;
};

constexpr ModifierName kModifierNames[] = {
    {"Ctrl", kModifierCtrl},   {"Control", kModifierCtrl},      {"CmdOrCtrl", kModifierCtrl},
    {"CommandOrControl", kModifierCtrl}, {"CmdOrControl", kModifierCtrl}, {"CommandOrCtrl", kModifierCtrl},
    {"Alt", kModifierAlt},     {"Option", kModifierAlt},
    {"Shift", kModifierShift},
    {"Super", kModifierSuper}, {"Meta", kModifierSuper}, {"Win", kModifierSuper},
    {"Cmd", kModifierSuper},   {"Command", kModifierSuper},
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Characters that print nothing cannot name a key.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::optional<std::uint8_t> modifier_of(std::string_view token) {
  for (const auto& m : kModifierNames) {
    if (equals_ignoring_case(token, m.name)) return m.bit;
  }
  return std::nullopt;
}

// The key a token names, if any.
std::optional<Shortcut> key_of(std::string_view token) {
  Shortcut key;
  if (auto first = token.empty() ? std::nullopt : decode_utf8_at(token, 0)) {
    const auto [cp, length] = *first;
    if (length == token.size()) {
      if (is_control(cp)) return std::nullopt;
      key.character = (cp >= U'a' && cp <= U'z') ? cp - U'a' + U'A' : cp;
      return key;
    }
  }
  for (const auto& k : kNamedKeys) {
    bool match = equals_ignoring_case(token, k.name);
    for (auto alias : k.aliases) match = match || (!alias.empty() && equals_ignoring_case(token, alias));
    if (match) {
      key.named = k.key;
      return key;
    }
  }
  for (const auto& c : kCharacterNames) {
    if (equals_ignoring_case(token, c.name)) {
      key.character = c.character;
      return key;
    }
  }
  // The browser's physical key codes: KeyA..KeyZ, Digit0..Digit9.
  if (token.size() == 4 && equals_ignoring_case(token.substr(0, 3), "Key")) {
    const char c = ascii_lower(token[3]);
    if (c >= 'a' && c <= 'z') {
      key.character = static_cast<char32_t>(c - 'a' + 'A');
      return key;
    }
  }
  if (token.size() == 6 && equals_ignoring_case(token.substr(0, 5), "Digit") && token[5] >= '0' && token[5] <= '9') {
    key.character = static_cast<char32_t>(token[5]);
    return key;
  }
  return std::nullopt;
}

}  // namespace

std::string_view named_key_name(NamedKey key) {
  for (const auto& k : kNamedKeys) {
    if (k.key == key) return k.name;
  }
  return {};
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string out;
  constexpr std::pair<std::uint8_t, std::string_view> kOrder[] = {
      {kModifierCtrl, "Ctrl"}, {kModifierAlt, "Alt"}, {kModifierShift, "Shift"}, {kModifierSuper, "Super"}};
  for (const auto& [bit, name] : kOrder) {
    if (shortcut.modifiers & bit) {
      out += name;
      out += '+';
    }
  }
  if (shortcut.named != NamedKey::Character) {
    out += named_key_name(shortcut.named);
  } else if (shortcut.character == U'+') {
    out += "Plus";
  } else {
    append_utf8(out, shortcut.character);
  }
  return out;
}

std::string ShortcutParseError::debug_text() const {
  std::string out;
  switch (kind) {
    case Kind::UnsupportedKey: out = "UnsupportedKey"; break;
    case Kind::EmptyToken: out = "EmptyToken"; break;
    case Kind::InvalidFormat: out = "InvalidFormat"; break;
  }
  return out + "(" + quote_debug(text) + ")";
}

Result<Shortcut, ShortcutParseError> parse_shortcut(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    tokens.push_back(trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  using Kind = ShortcutParseError::Kind;
  for (auto token : tokens) {
    if (token.empty()) return Err{ShortcutParseError{Kind::EmptyToken, std::string(text)}};
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool last = i + 1 == tokens.size();
    if (auto bit = modifier_of(tokens[i])) {
      // A lone modifier names no key; a repeated one is a slip the user should see.
      if (last || (shortcut.modifiers & *bit)) return Err{ShortcutParseError{Kind::InvalidFormat, std::string(text)}};
      shortcut.modifiers |= *bit;
      continue;
    }
    auto key = key_of(tokens[i]);
    if (!key) return Err{ShortcutParseError{Kind::UnsupportedKey, std::string(tokens[i])}};
    if (!last) return Err{ShortcutParseError{Kind::InvalidFormat, std::string(text)}};
    shortcut.character = key->character;
    shortcut.named = key->named;
  }
  return shortcut;
}

}  // namespace drovelith::platform
