#include "platform/linux/global_shortcut_x11.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace drovelith::platform {
namespace {

// ---- X error trap
//
// Xlib reports protocol errors through one process-wide handler whose default ends the process.
// A grab that another client holds is answered with BadAccess, so every request that can fail is
// made inside `run_trapped`: it swaps in a handler that records errors of this one connection
// (errors of any other connection go on to the handler that was there before), syncs so that all
// answers have arrived, and puts the old handler back. One trap at a time in the process.

std::mutex g_trap_mutex;
std::atomic<Display*> g_trap_display{nullptr};
std::atomic<int> g_trap_error{0};
std::atomic<XErrorHandler> g_previous_handler{nullptr};

int trap_handler(Display* display, XErrorEvent* event) {
  if (display == g_trap_display.load()) {
    int expected = 0;
    g_trap_error.compare_exchange_strong(expected, event->error_code);
    return 0;
  }
  XErrorHandler previous = g_previous_handler.load();
  return previous ? previous(display, event) : 0;
}

template <class F>
int run_trapped(Display* display, F&& requests) {
  std::lock_guard<std::mutex> guard(g_trap_mutex);
  g_trap_error.store(0);
  g_trap_display.store(display);
  XErrorHandler previous = XSetErrorHandler(trap_handler);
  g_previous_handler.store(previous);
  requests();
  XSync(display, False);
  XSetErrorHandler(previous);
  g_trap_display.store(nullptr);
  return g_trap_error.load();
}

// ---- keys

KeySym named_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::Character: return NoSymbol;
    case NamedKey::Enter: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Space: return XK_space;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Insert: return XK_Insert;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Prior;
    case NamedKey::PageDown: return XK_Next;
    case NamedKey::ArrowUp: return XK_Up;
    case NamedKey::ArrowDown: return XK_Down;
    case NamedKey::ArrowLeft: return XK_Left;
    case NamedKey::ArrowRight: return XK_Right;
    case NamedKey::PrintScreen: return XK_Print;
    case NamedKey::ScrollLock: return XK_Scroll_Lock;
    case NamedKey::Pause: return XK_Pause;
    case NamedKey::ContextMenu: return XK_Menu;
    case NamedKey::NumpadAdd: return XK_KP_Add;
    case NamedKey::NumpadSubtract: return XK_KP_Subtract;
    case NamedKey::NumpadMultiply: return XK_KP_Multiply;
    case NamedKey::NumpadDivide: return XK_KP_Divide;
    case NamedKey::NumpadDecimal: return XK_KP_Decimal;
    case NamedKey::NumpadEnter: return XK_KP_Enter;
    case NamedKey::MediaPlayPause: return XF86XK_AudioPlay;
    case NamedKey::MediaStop: return XF86XK_AudioStop;
    case NamedKey::MediaTrackNext: return XF86XK_AudioNext;
    case NamedKey::MediaTrackPrevious: return XF86XK_AudioPrev;
    case NamedKey::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case NamedKey::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case NamedKey::AudioVolumeMute: return XF86XK_AudioMute;
    default: break;
  }
  if (key >= NamedKey::F1 && key <= NamedKey::F24) {
    return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::F1));
  }
  if (key >= NamedKey::Numpad0 && key <= NamedKey::Numpad9) {
    return XK_KP_0 + (static_cast<int>(key) - static_cast<int>(NamedKey::Numpad0));
  }
  return NoSymbol;
}

// Latin-1 characters are their own key symbols; every other character has the Unicode form.
KeySym character_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

std::string key_part(const Shortcut& s) {
  Shortcut key = s;
  key.modifiers = 0;
  return shortcut_text(key);
}

// The modifier bit (Mod1Mask...) that a key such as Num_Lock is bound to; 0 when none.
unsigned modifier_mask_of(Display* display, XModifierKeymap* map, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0 || map == nullptr) return 0;
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[row * map->max_keypermod + i] == code) return 1u << row;
    }
  }
  return 0;
}

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  X11GlobalShortcuts(Display* display, int wake_read, int wake_write)
      : display_(display), root_(DefaultRootWindow(display)), wake_read_(wake_read), wake_write_(wake_write) {
    XModifierKeymap* map = XGetModifierMapping(display_);
    num_lock_mask_ = modifier_mask_of(display_, map, XK_Num_Lock);
    alt_mask_ = modifier_mask_of(display_, map, XK_Alt_L);
    if (alt_mask_ == 0) alt_mask_ = Mod1Mask;
    super_mask_ = modifier_mask_of(display_, map, XK_Super_L);
    if (super_mask_ == 0) super_mask_ = Mod4Mask;
    if (map) XFreeModifiermap(map);
    run_trapped(display_, [&] {
      Bool supported = False;
      XkbSetDetectableAutoRepeat(display_, True, &supported);
    });
    thread_ = std::thread([this] { run(); });
  }

  ~X11GlobalShortcuts() override {
    stop_.store(true);
    wake();
    thread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run_trapped(display_, [&] {
        for (const auto& g : grabs_) ungrab(g.keycode, g.mods);
      });
      grabs_.clear();
    }
    XCloseDisplay(display_);
    close(wake_read_);
    close(wake_write_);
  }

  Result<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    const std::string name = shortcut_text(shortcut);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& g : grabs_) {
      if (g.shortcut == shortcut) return Err{name + " is already registered"};
    }
    const KeySym sym = shortcut.named != NamedKey::Character ? named_keysym(shortcut.named) : character_keysym(shortcut.character);
    KeyCode code = 0;
    if (sym != NoSymbol) {
      KeySym lower = sym, upper = sym;
      XConvertCase(sym, &lower, &upper);
      code = XKeysymToKeycode(display_, lower);
      if (code == 0) code = XKeysymToKeycode(display_, sym);
    }
    if (code == 0) return Err{"the key " + key_part(shortcut) + " of " + name + " is not on this keyboard"};
    const unsigned mods = x_modifiers(shortcut.modifiers);
    for (const auto& g : grabs_) {
      if (g.keycode == code && g.mods == mods) {
        return Err{name + " is the same key combination as " + shortcut_text(g.shortcut) + ", already registered"};
      }
    }
    const int error = run_trapped(display_, [&] {
      for (unsigned variant : lock_variants()) {
        XGrabKey(display_, code, mods | variant, root_, False, GrabModeAsync, GrabModeAsync);
      }
    });
    if (error != 0) {
      run_trapped(display_, [&] { ungrab(code, mods); });
      wake();  // each sync may have read key events into the queue
      if (error == BadAccess) return Err{"the key combination " + name + " is already grabbed by another X client"};
      return Err{"the X server refused to grab " + name + ": " + error_text(error)};
    }
    grabs_.push_back(Grab{shortcut, code, mods, std::make_shared<Slot>(std::move(handler)), false});
    wake();
    return {};
  }

  Result<void, std::string> unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
      if (it->shortcut != shortcut) continue;
      it->slot->active.store(false);
      const KeyCode code = it->keycode;
      const unsigned mods = it->mods;
      grabs_.erase(it);
      const int error = run_trapped(display_, [&] { ungrab(code, mods); });
      wake();
      if (error != 0) return Err{"the X server refused to release " + shortcut_text(shortcut) + ": " + error_text(error)};
      return {};
    }
    return Err{shortcut_text(shortcut) + " is not registered"};
  }

 private:
  struct Slot {
    explicit Slot(ShortcutHandler h) : handler(std::move(h)) {}
    ShortcutHandler handler;
    std::atomic<bool> active{true};
  };
  struct Grab {
    Shortcut shortcut;
    KeyCode keycode;
    unsigned mods;
    std::shared_ptr<Slot> slot;
    bool down;  // pressed and not yet released: later presses are key repeat
  };
  struct Delivery {
    std::shared_ptr<Slot> slot;
    Shortcut shortcut;
    ShortcutState state;
  };

  unsigned x_modifiers(std::uint8_t bits) const {
    unsigned mods = 0;
    if (bits & kModifierCtrl) mods |= ControlMask;
    if (bits & kModifierShift) mods |= ShiftMask;
    if (bits & kModifierAlt) mods |= alt_mask_;
    if (bits & kModifierSuper) mods |= super_mask_;
    return mods;
  }

  // The lock states a grab is repeated for, so that Caps Lock or Num Lock do not defeat it.
  std::vector<unsigned> lock_variants() const {
    std::vector<unsigned> v{0, LockMask};
    if (num_lock_mask_ != 0 && num_lock_mask_ != LockMask) {
      v.push_back(num_lock_mask_);
      v.push_back(num_lock_mask_ | LockMask);
    }
    return v;
  }

  // REQUIRES: inside run_trapped, mutex_ held.
  void ungrab(KeyCode code, unsigned mods) {
    for (unsigned variant : lock_variants()) XUngrabKey(display_, code, mods | variant, root_);
  }

  std::string error_text(int code) {
    char buffer[256] = {};
    XGetErrorText(display_, code, buffer, sizeof buffer);
    return std::string(buffer) + " (X error " + std::to_string(code) + ")";
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_write_, &byte, 1);  // a full pipe is already a wake-up
  }

  void run() {
    const int x_fd = ConnectionNumber(display_);
    for (;;) {
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (read(wake_read_, drain, sizeof drain) > 0) {
        }
      }
      if (stop_.load()) return;
      // A lost connection: nothing more will arrive; Xlib would end the process on the next read.
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
      std::vector<Delivery> deliveries;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == KeyPress || event.type == KeyRelease) collect(event.xkey, deliveries);
        }
      }
      for (const auto& d : deliveries) {
        if (d.slot->active.load()) d.slot->handler(d.shortcut, d.state);
      }
    }
  }

  // REQUIRES: mutex_ held.
  void collect(const XKeyEvent& key, std::vector<Delivery>& out) {
    const unsigned relevant = ControlMask | ShiftMask | alt_mask_ | super_mask_;
    for (auto& g : grabs_) {
      if (g.keycode != key.keycode) continue;
      if (key.type == KeyPress) {
        if ((key.state & relevant) != g.mods) continue;
        if (g.down) return;  // key repeat
        g.down = true;
        out.push_back({g.slot, g.shortcut, ShortcutState::Pressed});
        return;
      }
      // The modifiers may already be up when the key is released.
      if (g.down) {
        g.down = false;
        out.push_back({g.slot, g.shortcut, ShortcutState::Released});
        return;
      }
    }
  }

  Display* const display_;
  const Window root_;
  const int wake_read_;
  const int wake_write_;
  unsigned num_lock_mask_ = 0;
  unsigned alt_mask_ = 0;
  unsigned super_mask_ = 0;

  std::mutex mutex_;  // the display connection and grabs_
  std::vector<Grab> grabs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_global_shortcuts(std::string_view display_name) {
  const std::string name(display_name);
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    const char* env = std::getenv("DISPLAY");
    const std::string which = !name.empty() ? name : (env && *env ? std::string(env) : std::string());
    if (which.empty()) return Err{std::string("cannot open the X display: DISPLAY is not set")};
    return Err{"cannot open the X display " + which};
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return Err{std::string("cannot create the wake-up pipe of the shortcut thread")};
  }
  return std::unique_ptr<GlobalShortcuts>(new X11GlobalShortcuts(display, fds[0], fds[1]));
}

}  // namespace drovelith::platform
