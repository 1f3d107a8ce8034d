#pragma once
// The application configuration built into the program, and the application context the shell is
// built from: identity, the three windows in creation order, the pages' security settings, the
// updater plug-in's settings, the default window icon, the page permissions and the embedded
// pages. Everything is a constant; the release-feed addresses and the updater's public key are
// build-time settings (empty unless the build supplies them).
//
// Built once, before the shell exists, and read-only afterwards.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace drovelith::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// One window definition. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;    // page path in the embedded set
  std::string title;
  double width = 800;
  double height = 600;
  bool create = true;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool closable = true;
  bool transparent = false;
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<Rgba> background_color;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool maximizable = true;
  bool minimizable = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_enabled = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // release manifests, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file
  std::string windows_install_mode = "passive";
};

struct SecurityConfig {
  // No policy is configured in the shell: each page carries its own, which the shells also send
  // as a response header (see document_security_policy).
  std::optional<std::string> csp;
  bool asset_protocol_enabled = false;
};

struct AppConfig {
  std::string product_name = "Drovelith";
  std::string version = "0.1.0";
  std::string identifier = "cn.drovelith.desktop";
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  UpdaterConfig updater;
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
};

// The 16 x 16 default window icon, RGBA rows top to bottom.
struct WindowIcon {
  static constexpr std::uint32_t kSide = 16;
  std::array<std::uint8_t, kSide * kSide * 4> rgba{};
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;  // the embedded pages; outlives the context
  WindowIcon default_icon;
  AccessTable access;

  // The definition of the window `label`, or nullptr.
  const WindowConfig* window(std::string_view label) const;
};

// Builds the application context around the embedded page set `assets` (which must outlive it).
AppContext build_app_context(const AssetTable& assets);

// The comma-separated endpoint list of a build setting, blanks around each item dropped.
std::vector<std::string> split_endpoints(std::string_view text);

}  // namespace drovelith::shell
