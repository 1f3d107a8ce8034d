#include "platform/system_proxy.hpp"

#include <cctype>
#include <utility>
#include <vector>

namespace drovelith::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The entries of a settings text: separated by ';', and by white space as older tools wrote them.
std::vector<std::string> entries_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// '*' matches any run of characters, everything else itself (case already folded).
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct UrlParts {
  std::string scheme;  // folded
  std::string host;    // folded, an IPv6 address without its brackets
  std::string port;    // as written, empty when absent
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts u;
  u.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = lower(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(':')) u.port = std::string(rest.substr(1));
  } else {
    const auto colon = rest.find(':');
    u.host = lower(rest.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(rest.substr(colon + 1));
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::string with_scheme(const std::string& address, std::string_view scheme) {
  return address.find("://") == std::string::npos ? std::string(scheme) + "://" + address : address;
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

bool bypassed(const UrlParts& u, std::string_view bypass) {
  for (const std::string& raw : entries_of(bypass)) {
    std::string entry = lower(raw);
    if (entry == "<local>") {
      if (u.host.find('.') == std::string::npos && u.host.find(':') == std::string::npos) return true;
      continue;
    }
    // An entry may name the scheme ("https://*.example.com") and the port ("host:8080").
    if (const auto sep = entry.find("://"); sep != std::string::npos) {
      if (entry.substr(0, sep) != u.scheme) continue;
      entry = entry.substr(sep + 3);
    }
    if (glob_match(entry, u.host)) return true;
    if (!u.port.empty() && glob_match(entry, u.host + ":" + u.port)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> system_proxy_for(const SystemProxySettings& settings, std::string_view url) {
  const auto u = split_url(url);
  if (!u || is_loopback(u->host) || bypassed(*u, settings.bypass)) return std::nullopt;
  std::optional<std::string> any, same_scheme, socks;
  for (const std::string& entry : entries_of(settings.proxy)) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (!any) any = entry;
      continue;
    }
    const std::string scheme = lower(entry.substr(0, eq));
    std::string address = entry.substr(eq + 1);
    if (address.empty()) continue;
    if (scheme == u->scheme && !same_scheme) same_scheme = address;
    if (scheme == "socks" && !socks) socks = address;
  }
  // A proxy named for this scheme wins over the one for all schemes; a SOCKS server is the last
  // resort, as the system itself uses it.
  if (same_scheme) return with_scheme(*same_scheme, "http");
  if (any) return with_scheme(*any, "http");
  if (socks) return with_scheme(*socks, "socks4a");
  return std::nullopt;
}

namespace {

bool automatic_configuration_on(const SystemProxySettings& settings) {
  return settings.auto_detect || !settings.auto_config_url.empty();
}

// The cache's key: the scheme and host, as the answer of a script rarely depends on more.
std::optional<std::string> host_key(std::string_view url) {
  const auto u = split_url(url);
  if (!u) return std::nullopt;
  return u->scheme + "://" + u->host;
}

}  // namespace

std::optional<std::optional<std::string>> AutoProxyCache::find(std::string_view url, Clock::time_point now) const {
  const auto key = host_key(url);
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(*key);
  if (it == entries_.end() || now >= it->second.until) return std::nullopt;
  return it->second.proxy;
}

void AutoProxyCache::keep(std::string_view url, std::optional<std::string> proxy, Clock::time_point now) {
  auto key = host_key(url);
  if (!key) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxHosts) {
    std::erase_if(entries_, [&](const auto& entry) { return now >= entry.second.until; });
    if (entries_.size() >= kMaxHosts) entries_.clear();
  }
  entries_.insert_or_assign(std::move(*key), Entry{std::move(proxy), now + keep_});
}

bool asks_automatic_configuration(const SystemProxySettings& settings, std::string_view url, const AutoProxyCache& cache,
                                  AutoProxyCache::Clock::time_point now) {
  const auto u = split_url(url);
  return u && !is_loopback(u->host) && automatic_configuration_on(settings) && !cache.find(url, now);
}

std::optional<std::string> system_proxy_for(const SystemProxySettings& settings, std::string_view url,
                                            AutoProxyCache& cache, AutoProxyCache::Clock::time_point now,
                                            const AutomaticProxy& automatic) {
  const auto u = split_url(url);
  if (!u || is_loopback(u->host)) return std::nullopt;
  if (!automatic_configuration_on(settings)) return system_proxy_for(settings, url);
  if (auto kept = cache.find(url, now)) return *kept;
  const auto answer = automatic(url);
  auto proxy = system_proxy_for(answer ? *answer : settings, url);
  cache.keep(url, proxy, now);
  return proxy;
}

}  // namespace drovelith::platform
