#pragma once
// Global shortcuts on Windows, through system hot keys (RegisterHotKey).
//
// Hot keys registered without a window are posted to the queue of the thread that registered
// them, so the facility owns one thread with a message loop: registration and unregistration are
// handed to that thread and the caller waits for the answer, and the thread runs the handlers when
// a hot key arrives. A combination that another application holds is refused by the system
// (ERROR_HOTKEY_ALREADY_REGISTERED) and the registration fails with a text that names it. Hot keys
// are registered without auto-repeat; the system reports presses only, so handlers never see
// `ShortcutState::Released`.
//
// Thread-safety: every method may be called from any thread, handlers included (on the facility's
// own thread the call runs at once). Handlers run on the facility's thread, one at a time; the
// facility must not be destroyed from inside one.
#ifdef _WIN32

#include <memory>
#include <string>

#include "drovelith/support/result.hpp"
#include "platform/global_shortcut.hpp"

namespace drovelith::platform {

// Starts the facility's thread. Fails when the thread or its message queue cannot be made.
Result<std::unique_ptr<GlobalShortcuts>, std::string> open_windows_global_shortcuts();

}  // namespace drovelith::platform

#endif  // _WIN32
