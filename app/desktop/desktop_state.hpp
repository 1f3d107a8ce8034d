#pragma once
// The docking side of the windows' process-wide state that start-up creates once and registers
// with the shell's state registry (each is its own type, so a lookup by type finds exactly it; the
// ball's `SharedFloatingBallHidden` is in app/desktop/window_state.hpp):
//  - `ProgrammaticResizeFlag`: raised while the program itself moves or resizes the docked
//    sidebar (always with the AppBar mutex held), so the window-event handler drops the resize
//    events that causes;
//  - `SidebarResizeDebounce`: the latest user resize of the sidebar (wall-clock milliseconds and
//    width), written by the window-event handler and read by the delayed commit.
// The AppBar record itself is `SharedAppBar` (app/desktop/appbar.hpp).
//
// The AppBar mutex and the read lock of FloatingBallHidden are never held together.
//
// Thread-safety: the handles may be copied and used from any thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/desktop/window_state.hpp"

namespace drovelith::app {

struct ProgrammaticResizeFlag {
  std::shared_ptr<std::atomic<bool>> raised = std::make_shared<std::atomic<bool>>(false);
};

struct SidebarResizeDebounce {
  struct Record {
    std::atomic<std::uint64_t> last_request_ms{0};
    std::atomic<std::uint32_t> pending_width{0};
  };
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

// Raises the flag for its own lifetime (nothing when there is no flag). Hold it only with the
// AppBar mutex held.
class RaisedResizeFlag {
 public:
  explicit RaisedResizeFlag(const ProgrammaticResizeFlag* flag) : flag_(flag) {
    if (flag_) flag_->raised->exchange(true);
  }
  ~RaisedResizeFlag() {
    if (flag_) flag_->raised->exchange(false);
  }
  RaisedResizeFlag(const RaisedResizeFlag&) = delete;
  RaisedResizeFlag& operator=(const RaisedResizeFlag&) = delete;

 private:
  const ProgrammaticResizeFlag* flag_;
};

}  // namespace drovelith::app
