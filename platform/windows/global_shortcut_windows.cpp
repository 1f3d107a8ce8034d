// System hot keys on Windows; see the header.
#ifdef _WIN32
#include "platform/windows/global_shortcut_windows.hpp"

#include <windows.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace drovelith::platform {
namespace {

constexpr UINT kTaskMessage = WM_APP + 1;

#ifndef MOD_NOREPEAT
#define MOD_NOREPEAT 0x4000
#endif

std::string utf8_of(const wchar_t* text, int units) {
  if (units <= 0) return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? utf8_of(buffer, static_cast<int>(n)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text + " (error " + std::to_string(code) + ")";
}

UINT named_vk(NamedKey key) {
  switch (key) {
    case NamedKey::Character: return 0;
    case NamedKey::Enter: return VK_RETURN;
    case NamedKey::Tab: return VK_TAB;
    case NamedKey::Space: return VK_SPACE;
    case NamedKey::Backspace: return VK_BACK;
    case NamedKey::Delete: return VK_DELETE;
    case NamedKey::Insert: return VK_INSERT;
    case NamedKey::Escape: return VK_ESCAPE;
    case NamedKey::Home: return VK_HOME;
    case NamedKey::End: return VK_END;
    case NamedKey::PageUp: return VK_PRIOR;
    case NamedKey::PageDown: return VK_NEXT;
    case NamedKey::ArrowUp: return VK_UP;
    case NamedKey::ArrowDown: return VK_DOWN;
    case NamedKey::ArrowLeft: return VK_LEFT;
    case NamedKey::ArrowRight: return VK_RIGHT;
    case NamedKey::PrintScreen: return VK_SNAPSHOT;
    case NamedKey::ScrollLock: return VK_SCROLL;
    case NamedKey::Pause: return VK_PAUSE;
    case NamedKey::ContextMenu: return VK_APPS;
    case NamedKey::NumpadAdd: return VK_ADD;
    case NamedKey::NumpadSubtract: return VK_SUBTRACT;
    case NamedKey::NumpadMultiply: return VK_MULTIPLY;
    case NamedKey::NumpadDivide: return VK_DIVIDE;
    case NamedKey::NumpadDecimal: return VK_DECIMAL;
    case NamedKey::NumpadEnter: return VK_RETURN;  // hot keys cannot tell the two Enter keys apart
    case NamedKey::MediaPlayPause: return VK_MEDIA_PLAY_PAUSE;
    case NamedKey::MediaStop: return VK_MEDIA_STOP;
    case NamedKey::MediaTrackNext: return VK_MEDIA_NEXT_TRACK;
    case NamedKey::MediaTrackPrevious: return VK_MEDIA_PREV_TRACK;
    case NamedKey::AudioVolumeUp: return VK_VOLUME_UP;
    case NamedKey::AudioVolumeDown: return VK_VOLUME_DOWN;
    case NamedKey::AudioVolumeMute: return VK_VOLUME_MUTE;
    default: break;
  }
  if (key >= NamedKey::F1 && key <= NamedKey::F24) {
    return VK_F1 + static_cast<UINT>(static_cast<int>(key) - static_cast<int>(NamedKey::F1));
  }
  if (key >= NamedKey::Numpad0 && key <= NamedKey::Numpad9) {
    return VK_NUMPAD0 + static_cast<UINT>(static_cast<int>(key) - static_cast<int>(NamedKey::Numpad0));
  }
  return 0;
}

// The virtual key of a character on the current keyboard layout; 0 when no key produces it.
UINT character_vk(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return static_cast<UINT>(c);
  if (c > 0xFFFF) return 0;
  const SHORT scan = VkKeyScanW(static_cast<wchar_t>(c));
  if (scan == -1) return 0;
  return static_cast<UINT>(scan & 0xFF);
}

UINT hot_key_modifiers(std::uint8_t bits) {
  UINT mods = MOD_NOREPEAT;
  if (bits & kModifierCtrl) mods |= MOD_CONTROL;
  if (bits & kModifierAlt) mods |= MOD_ALT;
  if (bits & kModifierShift) mods |= MOD_SHIFT;
  if (bits & kModifierSuper) mods |= MOD_WIN;
  return mods;
}

class WindowsGlobalShortcuts final : public GlobalShortcuts {
 public:
  WindowsGlobalShortcuts() = default;

  // Starts the thread and waits until its message queue exists.
  bool start() {
    std::promise<DWORD> ready;
    auto id = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    thread_id_ = id.get();
    return thread_id_ != 0;
  }

  ~WindowsGlobalShortcuts() override {
    if (!thread_.joinable()) return;
    on_thread([this] {
      for (const auto& e : entries_) UnregisterHotKey(nullptr, e.id);
      entries_.clear();
      PostQuitMessage(0);
      return true;
    });
    thread_.join();
  }

  Result<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    return on_thread([&]() -> Result<void, std::string> {
      const std::string name = shortcut_text(shortcut);
      for (const auto& e : entries_) {
        if (e.shortcut == shortcut) return Err{name + " is already registered"};
      }
      const UINT vk = shortcut.named != NamedKey::Character ? named_vk(shortcut.named) : character_vk(shortcut.character);
      if (vk == 0) {
        Shortcut key = shortcut;
        key.modifiers = 0;
        return Err{"the key " + shortcut_text(key) + " of " + name + " is not on this keyboard"};
      }
      const int id = next_id_++;
      if (!RegisterHotKey(nullptr, id, hot_key_modifiers(shortcut.modifiers), vk)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HOTKEY_ALREADY_REGISTERED) {
          return Err{"the key combination " + name + " is already registered by another application"};
        }
        return Err{"the system refused the hot key " + name + ": " + system_message(code)};
      }
      entries_.push_back(Entry{id, shortcut, std::move(handler)});
      return {};
    });
  }

  Result<void, std::string> unregister_shortcut(const Shortcut& shortcut) override {
    return on_thread([&]() -> Result<void, std::string> {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->shortcut != shortcut) continue;
        const int id = it->id;
        entries_.erase(it);
        if (!UnregisterHotKey(nullptr, id)) {
          return Err{"the system refused to release " + shortcut_text(shortcut) + ": " + system_message(GetLastError())};
        }
        return {};
      }
      return Err{shortcut_text(shortcut) + " is not registered"};
    });
  }

 private:
  struct Entry {
    int id;
    Shortcut shortcut;
    ShortcutHandler handler;
  };

  // Runs `task` on the facility's thread and gives its result; runs it at once when called from
  // that thread (from inside a handler).
  template <class F>
  auto on_thread(F task) -> decltype(task()) {
    using R = decltype(task());
    if (GetCurrentThreadId() == thread_id_) return task();
    std::promise<R> done;
    auto result = done.get_future();
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      tasks_.push_back([&] { done.set_value(task()); });
    }
    PostThreadMessageW(thread_id_, kTaskMessage, 0, 0);
    return result.get();
  }

  void run(std::promise<DWORD>& ready) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates this thread's queue
    ready.set_value(GetCurrentThreadId());
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == kTaskMessage) {
        std::deque<std::function<void()>> batch;
        {
          std::lock_guard<std::mutex> lock(tasks_mutex_);
          batch.swap(tasks_);
        }
        for (auto& t : batch) t();
      } else if (msg.message == WM_HOTKEY) {
        const int id = static_cast<int>(msg.wParam);
        for (const auto& e : entries_) {
          if (e.id != id) continue;
          // A copy, so that the handler may unregister its own shortcut.
          const Shortcut shortcut = e.shortcut;
          const ShortcutHandler handler = e.handler;
          handler(shortcut, ShortcutState::Pressed);
          break;
        }
      }
    }
  }

  std::thread thread_;
  DWORD thread_id_ = 0;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  // Touched only on the facility's thread.
  std::vector<Entry> entries_;
  int next_id_ = 1;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>, std::string> open_windows_global_shortcuts() {
  auto facility = std::make_unique<WindowsGlobalShortcuts>();
  if (!facility->start()) return Err{std::string("cannot start the hot-key thread")};
  return std::unique_ptr<GlobalShortcuts>(std::move(facility));
}

}  // namespace drovelith::platform

#endif  // _WIN32
