#include "platform/system_proxy.hpp"

#include <windows.h>
#include <winhttp.h>

namespace drovelith::platform {

namespace {

std::string utf8_of(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(bytes - 1));
  return out;
}

std::wstring wide_of(std::string_view text) {
  if (text.empty()) return {};
  const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
  return out;
}

// The session the configuration scripts are fetched through, made once: direct, since the
// script says which proxy to use. Its limits bound a script's download.
HINTERNET script_session() {
  static const HINTERNET session = [] {
    const HINTERNET s = WinHttpOpen(L"Drovelith", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (s != nullptr) WinHttpSetTimeouts(s, 5000, 5000, 5000, 5000);
    return s;
  }();
  return session;
}

}  // namespace

std::optional<SystemProxySettings> read_system_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  SystemProxySettings settings{utf8_of(config.lpszProxy), utf8_of(config.lpszProxyBypass), config.fAutoDetect != FALSE,
                               utf8_of(config.lpszAutoConfigUrl)};
  for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
    if (text != nullptr) GlobalFree(text);
  }
  if (settings.proxy.empty() && !settings.auto_detect && settings.auto_config_url.empty()) return std::nullopt;
  return settings;
}

std::optional<SystemProxySettings> automatic_system_proxy(const SystemProxySettings& settings, std::string_view url) {
  const HINTERNET session = script_session();
  if (session == nullptr) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  const std::wstring script = wide_of(settings.auto_config_url);
  if (settings.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  const std::wstring address = wide_of(url);
  WINHTTP_PROXY_INFO info{};
  // Without the user's logon first, as the system advises; with it only when the script's server
  // asks for it.
  options.fAutoLogonIfChallenged = FALSE;
  BOOL found = WinHttpGetProxyForUrl(session, address.c_str(), &options, &info);
  if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    found = WinHttpGetProxyForUrl(session, address.c_str(), &options, &info);
  }
  if (!found) return std::nullopt;
  SystemProxySettings answer;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    answer.proxy = utf8_of(info.lpszProxy);
    answer.bypass = utf8_of(info.lpszProxyBypass);
  }
  for (LPWSTR text : {info.lpszProxy, info.lpszProxyBypass}) {
    if (text != nullptr) GlobalFree(text);
  }
  return answer;
}

// Never destroyed: the crash reports' last send at exit still asks it.
AutoProxyCache& system_auto_proxy_cache() {
  static AutoProxyCache* const cache = new AutoProxyCache();
  return *cache;
}

}  // namespace drovelith::platform
