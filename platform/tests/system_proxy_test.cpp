// Which proxy the system's settings choose for a request: per-scheme and common entries, SOCKS as
// the last resort, the bypass patterns, and loopback hosts that never take a proxy.

#include "platform/system_proxy.hpp"

#include <gtest/gtest.h>

namespace drovelith::platform {
namespace {

TEST(SystemProxy, ChoosesTheProxyOfTheSettingsForEachRequest) {
  struct Case {
    const char* proxy;
    const char* bypass;
    const char* url;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "", "https://api.provider.test/v1", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "", "http://feed.test/latest.json", "http://proxy.corp:8080"},
      {"http=web:80;https=secure:443", "", "https://api.provider.test/", "http://secure:443"},
      {"http=web:80;https=secure:443", "", "http://api.provider.test/", "http://web:80"},
      {"HTTPS=Secure:443 http=web:80", "", "https://a.test/", "http://Secure:443"},
      {"ftp=files:21;socks=sox:1080", "", "https://a.test/", "socks4a://sox:1080"},
      {"https=secure:443", "", "http://a.test/", std::nullopt},
      {"http=https://tls-proxy:3129", "", "http://a.test/", "https://tls-proxy:3129"},
      {"", "", "https://a.test/", std::nullopt},
      // Loopback hosts go direct whatever the settings say.
      {"proxy:1", "", "http://127.0.0.1:11434/api/tags", std::nullopt},
      {"proxy:1", "", "http://localhost:1234/v1/models", std::nullopt},
      {"proxy:1", "", "http://[::1]:8080/", std::nullopt},
      // The bypass list: patterns, names without a dot, schemes and ports.
      {"proxy:1", "*.corp.test;10.*", "https://wiki.corp.test/x", std::nullopt},
      {"proxy:1", "*.corp.test;10.*", "https://corp.test.example/x", "http://proxy:1"},
      {"proxy:1", "*.corp.test;10.*", "http://10.1.2.3:8000/", std::nullopt},
      {"proxy:1", "<local>", "http://buildbox/", std::nullopt},
      {"proxy:1", "<local>", "http://buildbox.corp/", "http://proxy:1"},
      {"proxy:1", "https://*.bank.test", "https://www.bank.test/", std::nullopt},
      {"proxy:1", "https://*.bank.test", "http://www.bank.test/", "http://proxy:1"},
      {"proxy:1", "models.test:8443", "https://models.test:8443/v1", std::nullopt},
      {"proxy:1", "MODELS.test", "https://user@models.test/v1", std::nullopt},
      {"proxy:1", " ; ;", "https://a.test/", "http://proxy:1"},
      {"proxy:1", "", "not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_proxy_for({c.proxy, c.bypass}, c.url), c.expected) << c.proxy << " | " << c.bypass << " | " << c.url;
  }
}

}  // namespace
}  // namespace drovelith::platform
