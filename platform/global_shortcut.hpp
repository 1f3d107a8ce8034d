#pragma once
// Global shortcuts: key combinations that reach the program whichever application has the
// keyboard focus.
//
// A shortcut text is modifier tokens and one key token joined by "+", such as "Ctrl+Shift+S". The
// parser below is the only one: every platform reads shortcut texts through it, so a text means
// the same thing everywhere. Tokens are trimmed of white space and matched without regard to
// ASCII case.
//   Modifiers: Ctrl, Control, CmdOrCtrl, CommandOrControl, CmdOrControl, CommandOrCtrl (all the
//   Control key); Alt, Option; Shift; Super, Meta, Win, Cmd, Command (the Windows/Super key).
//   Keys: one character (letters in either case are the same key; "s" and "S" are both S); a key
//   name: F1 to F24, Enter/Return, Tab, Space, Backspace, Delete/Del, Insert/Ins, Escape/Esc, Home,
//   End, PageUp/PgUp, PageDown/PgDn, ArrowUp/Up, ArrowDown/Down, ArrowLeft/Left,
//   ArrowRight/Right, PrintScreen, ScrollLock, Pause, ContextMenu, Numpad0 to Numpad9 (also
//   Num0...), NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter,
//   MediaPlayPause, MediaStop, MediaTrackNext, MediaTrackPrevious, AudioVolumeUp,
//   AudioVolumeDown, AudioVolumeMute; a character by name: Plus (the only way to name "+"),
//   Minus, Equal, Comma, Period, Slash, Backslash, Semicolon, Quote, BracketLeft, BracketRight,
//   Backquote; the browser's key codes KeyA to KeyZ and Digit0 to Digit9.
//   The key comes last, after any number of distinct modifiers (none is allowed).
//
// `GlobalShortcuts` is the facility that grabs shortcuts from the desktop: register a shortcut with
// a handler, unregister it. Implementations: X11 key grabs on Linux (platform/linux/), hot keys on
// Windows (platform/windows/), and a fake for tests that records calls (platform/sim/).
//
// Thread-safety: the parser and the records are plain values. A `GlobalShortcuts` may be called
// from any thread; each implementation says on which thread it runs the handlers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

// Bits of `Shortcut::modifiers`.
enum ShortcutModifier : std::uint8_t {
  kModifierCtrl = 1,
  kModifierAlt = 2,
  kModifierShift = 4,
  kModifierSuper = 8,
};

// Keys that are not characters.
enum class NamedKey : std::uint8_t {
  Character,  // not a named key: the key is `Shortcut::character`
  Enter, Tab, Space, Backspace, Delete, Insert, Escape,
  Home, End, PageUp, PageDown, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  PrintScreen, ScrollLock, Pause, ContextMenu,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter,
  MediaPlayPause, MediaStop, MediaTrackNext, MediaTrackPrevious,
  AudioVolumeUp, AudioVolumeDown, AudioVolumeMute,
};

struct Shortcut {
  std::uint8_t modifiers = 0;      // ShortcutModifier bits
  char32_t character = 0;          // the key when `named` is Character; ASCII letters in upper case
  NamedKey named = NamedKey::Character;

  bool operator==(const Shortcut&) const = default;
};

// The canonical text: modifiers in the order Ctrl, Alt, Shift, Super, then the key (a character as
// itself, "+" as Plus, a named key by its first name above). It parses back to the same shortcut.
std::string shortcut_text(const Shortcut& shortcut);

// The name of a named key as `shortcut_text` writes it. REQUIRES: key != NamedKey::Character.
std::string_view named_key_name(NamedKey key);

struct ShortcutParseError {
  enum class Kind {
    UnsupportedKey,  // a token that is neither a modifier nor a key name; `text` is the token
    EmptyToken,      // a token that is empty or only white space; `text` is the whole shortcut
    InvalidFormat,   // no key, a key before the end, or a modifier given twice; `text` is the whole shortcut
  };
  Kind kind = Kind::InvalidFormat;
  std::string text;

  // The kind's name and the text quoted in its debug form: UnsupportedKey("Foo").
  std::string debug_text() const;
  bool operator==(const ShortcutParseError&) const = default;
};

// Parses a shortcut text as described at the top of this file.
Result<Shortcut, ShortcutParseError> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

// Runs when a registered shortcut is pressed or released. Key repeat while the combination is held
// is not reported again.
using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Grabs `shortcut` for this program and runs `handler` for its presses. Fails with a text that
  // says why: the combination is taken by another application, the key is not on the keyboard,
  // or this facility already holds the shortcut. On failure nothing stays grabbed.
  virtual Result<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;

  // Releases `shortcut`. Fails when this facility does not hold it. A handler call that has
  // already started may still finish after this returns; no new call starts.
  virtual Result<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace drovelith::platform
