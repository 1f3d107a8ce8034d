#pragma once
// The proxy the user set in the system's own settings (Windows' per-user Internet settings), which
// the HTTP layer uses when neither its options nor the environment name a proxy.
//
// The settings are the system's texts as they are stored: the proxy either one address for every
// scheme ("host:port") or one per scheme ("http=host:port;https=host:port;socks=host:port"), and a
// bypass list of host patterns separated by ';' ("*.example.com", "10.*", "<local>" for names
// without a dot). Loopback hosts never go through a proxy: local model servers stay reachable
// whatever the settings say. Automatic configuration (a PAC script, discovery) is not read.

#include <optional>
#include <string>
#include <string_view>

namespace drovelith::platform {

struct SystemProxySettings {
  std::string proxy;   // empty: no proxy
  std::string bypass;  // empty: nothing bypassed but loopback
};

// The proxy URL (with its scheme, as libcurl takes it) for a request to `url`; absent: connect
// directly.
std::optional<std::string> system_proxy_for(const SystemProxySettings& settings, std::string_view url);

#ifdef _WIN32
// The current user's settings, read afresh (the user may change them while the program runs);
// absent when proxies are off there.
std::optional<SystemProxySettings> read_system_proxy_settings();
#endif

}  // namespace drovelith::platform
