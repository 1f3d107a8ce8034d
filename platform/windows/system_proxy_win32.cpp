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

}  // namespace

std::optional<SystemProxySettings> read_system_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  SystemProxySettings settings{utf8_of(config.lpszProxy), utf8_of(config.lpszProxyBypass)};
  for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
    if (text != nullptr) GlobalFree(text);
  }
  if (settings.proxy.empty()) return std::nullopt;
  return settings;
}

}  // namespace drovelith::platform
