#include "platform/appbar.hpp"

#include "drovelith/support/overloaded.hpp"

namespace drovelith::platform {

const char* dock_side_text(DockSide side) { return side == DockSide::Left ? "left" : "right"; }

std::string AppBarError::display_text() const {
  return std::visit(
      Overloaded{
          [](const NotRegistered&) -> std::string { return "AppBar is not registered"; },
          [](const WindowsApi& e) { return "Windows API error: " + e.text; },
          [](const RegistrationFailed& e) { return "AppBar registration failed: " + e.text; },
          [](const MonitorInfo& e) { return "Monitor info failed: " + e.text; },
          [](const WindowMove& e) { return "Window move failed: " + e.text; },
          [](const InvalidWidth& e) {
            return "Invalid width " + std::to_string(e.width) + ": must be between " + std::to_string(e.min) +
                   " and " + std::to_string(e.max);
          },
          [](const NotInResizeMode&) -> std::string { return "AppBar is not in resize mode"; },
          [](const AlreadyInResizeMode&) -> std::string { return "AppBar is already in resize mode"; },
      },
      what);
}

}  // namespace drovelith::platform
