/*
 * Assembles the constant settings the shell starts from. build_app_context fills one AppContext by
 * value: it takes the window list, splits the updater's address setting, draws the icon pixel by
 * pixel and keeps a pointer to the caller's page set. No step can fail or touches the system.
 * AppContext::window later looks definitions up by label.
 */
#include "shell/config.hpp"

#include <cmath>

// Supplied by the build (empty unless given): the release-feed addresses, comma-separated, and
// the base64 text of the updater's minisign public key.
#ifndef DROVELITH_UPDATER_ENDPOINTS
#define DROVELITH_UPDATER_ENDPOINTS ""
#endif
#ifndef DROVELITH_UPDATER_PUBKEY
#define DROVELITH_UPDATER_PUBKEY ""
#endif

namespace drovelith::shell {

namespace {

// Each window starts as a copy of `common`, so a setting changed there reaches all three; fields
// not set here keep the WindowConfig defaults. The order of the returned list is the creation
// order.
std::vector<WindowConfig> window_definitions() {
  WindowConfig common;
  common.always_on_top = true;
  common.decorations = false;

  WindowConfig updater = common;
  updater.label = "updater";
  updater.url = "/updater.html";
  updater.title = "Drovelith 更新";
  updater.width = 520;
  updater.height = 440;
  updater.visible = false;
  updater.center = true;
  updater.resizable = false;
  updater.closable = false;

  WindowConfig ball = common;
  ball.label = "floatingball";
  ball.url = "/floatingball.html";
  ball.title = "Drovelith";
  ball.width = 70;
  ball.height = 70;
  ball.visible = true;
  ball.resizable = false;
  ball.transparent = true;
  ball.skip_taskbar = true;
  ball.shadow = false;
  ball.background_color = Rgba{0, 0, 0, 0};

  WindowConfig sidebar = common;
  sidebar.label = "sidebar";
  sidebar.url = "/sidebar.html";
  sidebar.title = "Drovelith AI";
  sidebar.width = 380;
  sidebar.height = 800;
  sidebar.visible = false;

  return {updater, ball, sidebar};
}

// A small rendering of the logo: a dark-blue rounded square, a violet ring and a white centre.
WindowIcon make_default_icon() {
  WindowIcon icon;
  constexpr int n = WindowIcon::kSide;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Measured from pixel centres, so the drawing is symmetric: x = 7 gives -0.5 and x = 8 gives
      // 0.5.
      const double cx = x + 0.5 - n / 2.0, cy = y + 0.5 - n / 2.0;
      const double r = std::sqrt(cx * cx + cy * cy);
      // Clears three pixels in each corner: (0,0) has r of about 10.6 and (1,0) about 9.9, while
      // (1,1) at about 9.2 stays blue.
      const bool corner = (x < 2 || x > n - 3) && (y < 2 || y > n - 3) && r > 9.5;
      Rgba px{16, 24, 80, 255};
      if (corner) px = {0, 0, 0, 0};
      else if (r < 2.2) px = {255, 255, 255, 255};
      else if (r > 4.5 && r < 6.0) px = {110, 80, 220, 255};
      auto* out = &icon.rgba[static_cast<std::size_t>((y * n + x) * 4)];
      out[0] = px.r, out[1] = px.g, out[2] = px.b, out[3] = px.a;
    }
  }
  return icon;
}

}  // namespace

std::vector<std::string> split_endpoints(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // Without a comma, `comma` is npos and substr takes the whole rest. "a, ,b" gives "a" and "b",
    // as blank items are dropped.
    const auto comma = text.find(',');
    auto item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The pointer refers into config.windows, so it holds only while that vector is unchanged and the
// context lives.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.config.windows = window_definitions();
  ctx.config.updater.endpoints = split_endpoints(DROVELITH_UPDATER_ENDPOINTS);
  ctx.config.updater.pubkey = DROVELITH_UPDATER_PUBKEY;
  ctx.assets = &assets;
  ctx.default_icon = make_default_icon();
  ctx.access = AccessTable::application_default();
  return ctx;
}

}  // namespace drovelith::shell
