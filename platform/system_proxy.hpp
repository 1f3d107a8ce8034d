#pragma once
// The proxy the user set in the system's own settings (Windows' per-user Internet settings), which
// the HTTP layer uses when neither its options nor the environment name a proxy.
//
// The settings are the system's texts as they are stored: the proxy either one address for every
// scheme ("host:port") or one per scheme ("http=host:port;https=host:port;socks=host:port"), and a
// bypass list of host patterns separated by ';' ("*.example.com", "10.*", "<local>" for names
// without a dot). Loopback hosts never go through a proxy: local model servers stay reachable
// whatever the settings say. The settings may also ask for automatic configuration: a script at
// a given address (PAC), or one found on the network (WPAD). Its answer for a request's address
// wins; when it gives none (no script found, the script failed) the manual proxy is taken, and
// without one the connection is direct. Finding that answer may take seconds, so it is asked
// for where waiting is allowed and kept for a minute per scheme and host.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drovelith::platform {

struct SystemProxySettings {
  std::string proxy{};            // empty: no proxy
  std::string bypass{};           // empty: nothing bypassed but loopback
  bool auto_detect = false;       // find a configuration script on the network
  std::string auto_config_url{};  // a configuration script's address; empty: none
};

// The proxy URL (with its scheme, as libcurl takes it) for a request to `url` by the manual part of
// `settings`; absent: connect directly.
std::optional<std::string> system_proxy_for(const SystemProxySettings& settings, std::string_view url);

// What an automatic configuration answers for one address, in the settings' own form (`proxy`
// empty: connect directly); absent when it gives no answer. May block.
using AutomaticProxy = std::function<std::optional<SystemProxySettings>(std::string_view url)>;

// The proxies the automatic configuration decided, per scheme and host, each for `keep`: a chat
// makes many requests to one host, and each answer may have taken seconds to find.
// Thread-safe.
class AutoProxyCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AutoProxyCache(Clock::duration keep = std::chrono::minutes(1)) : keep_(keep) {}

  // The proxy decided for `url`'s scheme and host (absent inside: direct) if it is still kept at
  // `now`; absent when none is.
  std::optional<std::optional<std::string>> find(std::string_view url, Clock::time_point now) const;
  void keep(std::string_view url, std::optional<std::string> proxy, Clock::time_point now);

 private:
  static constexpr std::size_t kMaxHosts = 256;
  struct Entry {
    std::optional<std::string> proxy;
    Clock::time_point until;
  };
  const Clock::duration keep_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
};

// Whether deciding the proxy for `url` by `settings` at `now` asks the automatic configuration
// (and so may block): it is on, the host is not loopback and no answer for it is kept.
bool asks_automatic_configuration(const SystemProxySettings& settings, std::string_view url, const AutoProxyCache& cache,
                                  AutoProxyCache::Clock::time_point now);

// The proxy URL for a request to `url` by the whole of `settings`: loopback goes direct; with
// automatic configuration on, what `automatic` answers for the address (kept in `cache`), else
// the manual proxy, else direct.
std::optional<std::string> system_proxy_for(const SystemProxySettings& settings, std::string_view url,
                                            AutoProxyCache& cache, AutoProxyCache::Clock::time_point now,
                                            const AutomaticProxy& automatic);

#ifdef _WIN32
// The current user's settings, read afresh (the user may change them while the program runs);
// absent when they name neither a proxy nor automatic configuration.
std::optional<SystemProxySettings> read_system_proxy_settings();

// The automatic configuration's answer for `url` (WinHttpGetProxyForUrl: discovery, the script's
// download and its run). Blocks, for seconds at worst: never on a runtime thread.
std::optional<SystemProxySettings> automatic_system_proxy(const SystemProxySettings& settings, std::string_view url);

// The process's cache of those answers.
AutoProxyCache& system_auto_proxy_cache();
#endif

}  // namespace drovelith::platform
