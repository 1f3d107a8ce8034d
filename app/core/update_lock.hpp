#pragma once
// UPDATE_LOCK: set while a verified-looking update waits for the user, so that the tray and the
// global shortcut cannot bring back the ball or the sidebar behind the update window. Set by the
// start-up update check when it finds an update; cleared again when that update's download or
// installation fails, so a bad package never leaves the user locked out for the whole run.
//
// Read and written with plain atomic operations; nothing else is published through it.

#include <atomic>

namespace drovelith::app {

inline std::atomic<bool> UPDATE_LOCK{false};

}  // namespace drovelith::app
