// Which proxy the system's settings choose for a request: per-scheme and common entries, SOCKS as
// the last resort, the bypass patterns, loopback hosts that never take a proxy, and the answers of
// an automatic configuration with the manual proxy to fall back on, kept per scheme and host.

#include "platform/system_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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

// A scripted automatic configuration: its answer for every address, and how often it was asked.
struct ScriptedConfiguration {
  std::optional<SystemProxySettings> answer;
  std::vector<std::string> asked;
  AutomaticProxy automatic() {
    return [this](std::string_view url) {
      asked.emplace_back(url);
      return answer;
    };
  }
};

SystemProxySettings automatic_settings(std::string manual, bool detect, std::string script) {
  SystemProxySettings s;
  s.proxy = std::move(manual);
  s.auto_detect = detect;
  s.auto_config_url = std::move(script);
  return s;
}

TEST(SystemProxy, TheAutomaticConfigurationsAnswerWinsThenTheManualProxyThenDirect) {
  const std::string script = "http://wpad.corp.test/proxy.pac";
  struct Case {
    const char* name;
    SystemProxySettings settings;
    std::optional<SystemProxySettings> answer;
    const char* url;
    std::optional<std::string> expected;
    bool asked;
  };
  const Case cases[] = {
      {"off: the manual proxy", automatic_settings("manual:8080", false, ""), SystemProxySettings{"pac:1"},
       "https://a.test/", "http://manual:8080", false},
      {"off, no manual proxy: direct", automatic_settings("", false, ""), SystemProxySettings{"pac:1"},
       "https://a.test/", std::nullopt, false},
      {"discovered script's proxy", automatic_settings("manual:8080", true, ""), SystemProxySettings{"pac:3128"},
       "https://a.test/", "http://pac:3128", true},
      {"the named script's proxy", automatic_settings("", false, script), SystemProxySettings{"pac:3128"},
       "https://a.test/", "http://pac:3128", true},
      {"the first of the script's list", automatic_settings("", false, script), SystemProxySettings{"first:1;second:2"},
       "https://a.test/", "http://first:1", true},
      {"the script says direct, over the manual proxy", automatic_settings("manual:8080", true, script),
       SystemProxySettings{""}, "https://a.test/", std::nullopt, true},
      {"the script's own bypass", automatic_settings("", false, script), SystemProxySettings{"pac:1", "*.corp.test"},
       "https://wiki.corp.test/", std::nullopt, true},
      {"no answer: the manual proxy", automatic_settings("manual:8080", true, script), std::nullopt,
       "https://a.test/", "http://manual:8080", true},
      {"no answer, no manual proxy: direct", automatic_settings("", true, ""), std::nullopt, "https://a.test/",
       std::nullopt, true},
      {"loopback: direct, nothing asked", automatic_settings("manual:8080", true, script),
       SystemProxySettings{"pac:1"}, "http://127.0.0.1:11434/api/tags", std::nullopt, false},
      {"not an address: nothing asked", automatic_settings("", true, script), SystemProxySettings{"pac:1"},
       "not a url", std::nullopt, false},
  };
  const auto now = AutoProxyCache::Clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoProxyCache cache;
    ScriptedConfiguration config{c.answer, {}};
    EXPECT_EQ(asks_automatic_configuration(c.settings, c.url, cache, now), c.asked);
    EXPECT_EQ(system_proxy_for(c.settings, c.url, cache, now, config.automatic()), c.expected);
    EXPECT_EQ(config.asked, c.asked ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
}

// Each answer, and each lack of one, is kept per scheme and host for a minute on the cache's clock.
TEST(SystemProxy, TheAutomaticAnswerIsKeptPerSchemeAndHostForAMinute) {
  using namespace std::chrono_literals;
  const SystemProxySettings settings = automatic_settings("manual:8080", true, "");
  AutoProxyCache cache(60s);
  ScriptedConfiguration config{SystemProxySettings{"first:1"}, {}};
  const auto t0 = AutoProxyCache::Clock::time_point{} + 1h;
  struct Step {
    AutoProxyCache::Clock::duration at;
    const char* url;
    std::optional<SystemProxySettings> answer;  // what the configuration would answer now
    std::optional<std::string> expected;
    std::size_t asked;  // in all, after this step
  };
  const Step steps[] = {
      {0s, "https://a.test/v1/chat", SystemProxySettings{"first:1"}, "http://first:1", 1},
      {10s, "https://a.test/v1/models", SystemProxySettings{"second:2"}, "http://first:1", 1},
      {10s, "https://a.test:8443/", SystemProxySettings{"second:2"}, "http://first:1", 1},
      {10s, "http://a.test/", SystemProxySettings{"second:2"}, "http://second:2", 2},
      {10s, "https://b.test/", std::nullopt, "http://manual:8080", 3},
      {20s, "https://b.test/", SystemProxySettings{"second:2"}, "http://manual:8080", 3},
      {59s, "https://a.test/", SystemProxySettings{"second:2"}, "http://first:1", 3},
      {60s, "https://a.test/", SystemProxySettings{"second:2"}, "http://second:2", 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.url) + " at " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(s.at).count()) + " s");
    config.answer = s.answer;
    EXPECT_EQ(system_proxy_for(settings, s.url, cache, t0 + s.at, config.automatic()), s.expected);
    EXPECT_EQ(config.asked.size(), s.asked);
  }
  // A cache that holds many hosts still keeps the newest.
  for (int i = 0; i < 300; ++i) cache.keep("https://host" + std::to_string(i) + ".test/", "http://p:1", t0 + 61s);
  EXPECT_EQ(cache.find("https://host299.test/", t0 + 61s), std::optional<std::optional<std::string>>("http://p:1"));
}

}  // namespace
}  // namespace drovelith::platform
