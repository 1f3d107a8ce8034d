#pragma once
// The windows' process-wide state that the ball, the sidebar, the tray and the shortcut share.
//
// `FloatingBallHidden`: true once the user put the ball away; it must then not come back by itself
// (the sidebar's hide leaves it hidden) until the tray or `show_floatingball` clears it. Never
// stored: every run starts with the ball visible. Behind an asynchronous reader-writer lock, which
// holders keep only for the read or the assignment: never across a window operation, since window
// operations wait for the main thread and the tray's show-ball entry blocks the main thread on this
// lock.
//
// The update lock is a plain atomic bool owned by the update check: set once an update has been
// found, never cleared; read with a plain load.
//
// Thread-safety: the handle may be copied and used from any thread; the flag only through a guard.

#include <atomic>
#include <memory>

#include "drovelith/support/guarded.hpp"

namespace drovelith::app {

struct FloatingBallHidden {
  bool hidden = false;
};

using SharedFloatingBallHidden = std::shared_ptr<RwGuarded<FloatingBallHidden>>;

inline SharedFloatingBallHidden make_floating_ball_hidden() {
  return std::make_shared<RwGuarded<FloatingBallHidden>>();
}

using UpdateLock = std::atomic<bool>;

inline constexpr char kBallLabel[] = "floatingball";
inline constexpr char kSidebarLabel[] = "sidebar";

}  // namespace drovelith::app
