#pragma once
// Global shortcuts on an X11 display, through passive key grabs on the root window.
//
// The facility opens its own connection to the display and runs one event thread that reads the
// grabbed key events from it. A grab is made for each state of Caps Lock and Num Lock, so a
// shortcut works whichever of them is on. The X server answers a grab of a combination that
// another client holds with an error; that error is trapped for the grab alone (never the process
// wide default handler, which would end the process) and the registration fails with a text that
// names the combination. Key repeat is turned off for the grabbed keys where the server allows
// it (detectable auto-repeat), so holding a combination reports one press and one release.
//
// Thread-safety: every method may be called from any thread; calls on the display are serialised
// by one lock. Handlers run on the event thread, one at a time, without that lock held, so a
// handler may itself register or unregister shortcuts. A handler must not block for long: the
// next key event waits for it.

#include <memory>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"
#include "platform/global_shortcut.hpp"

namespace drovelith::platform {

// Connects to `display_name` (empty: the DISPLAY variable) and starts the event thread. Fails
// when no display can be opened. Destroying the facility releases every grab, stops the thread
// and closes the connection.
Result<std::unique_ptr<GlobalShortcuts>, std::string> open_x11_global_shortcuts(std::string_view display_name = {});

}  // namespace drovelith::platform
