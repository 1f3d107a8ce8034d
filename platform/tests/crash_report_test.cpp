// The crash-report client against a loopback capture server: the exact request, read back also
// by the service's own envelope reader; scopes and their limit; rate limits; proxies; repeated
// messages; and the user's analytics choice, with fatal reports waiting in their files.

#include "platform/crash_report.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/host_program.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_environment.hpp"

#ifndef DROVELITH_PARSE_ENVELOPE_SCRIPT
#error "DROVELITH_PARSE_ENVELOPE_SCRIPT must name platform/tests/parse_envelope.py"
#endif

namespace drovelith::platform {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using testing::LoopbackHttpServer;
namespace fs = std::filesystem;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> ms{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return base + std::chrono::milliseconds(ms.load()); };
  }
};

struct Capture {
  LoopbackHttpServer server;
  Capture() { server.respond_always(testing::json_response(200, "OK", "{}")); }
  std::string dsn(std::string_view path = "") const {
    return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port()) + std::string(path) + "/42";
  }
  // The event JSON of each request, in arrival order.
  std::vector<ojson> events() const {
    std::vector<ojson> out;
    for (const auto& r : server.requests()) {
      std::istringstream in(r.body);
      std::string line;
      std::getline(in, line);
      std::getline(in, line);
      std::getline(in, line);
      out.push_back(ojson::parse(line, nullptr, false));
    }
    return out;
  }
};

// The server reads the request and then says nothing.
void ScriptedResponseStall(LoopbackHttpServer& server) {
  testing::ScriptedResponse r;
  r.head_delay = 30s;
  server.respond_always(r);
}

CrashReportOptions options_for(const Capture& c, std::string_view path = "") {
  CrashReportOptions o;
  o.dsn = parse_dsn(c.dsn(path));
  o.release = "drovelith-backend@0.1.0";
  o.environment = "staging";
  o.timeout = 5s;
  return o;
}

ErrorEvent error(std::string message, std::string category = "ipc") {
  ErrorEvent e;
  e.message = std::move(message);
  e.tags["category"] = std::move(category);
  return e;
}

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override { set_analytics_enabled_flag(true); }
  void TearDown() override {
    set_crash_report_client(nullptr);
    set_analytics_enabled_flag(true);
  }
};

TEST(CrashReportDsn, ParsesTheServiceAddress) {
  struct Case {
    const char* text;
    bool ok;
    const char* url;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.com/123", true, "https://o1.ingest.example.com/api/123/envelope/"},
      {"http://abc@127.0.0.1:9000/sub/path/7", true, "http://127.0.0.1:9000/sub/path/api/7/envelope/"},
      {"https://abc@host/7/", true, "https://host/api/7/envelope/"},
      {"https://host/7", false, ""},             // no key
      {"https://abc:secret@host/7", false, ""},  // password part
      {"https://abc@host", false, ""},           // no project
      {"ftp://abc@host/7", false, ""},
      {"https://abc@host:99999/7", false, ""},
      {"https://abc@host:x/7", false, ""},
      {"https://abc@/7", false, ""},
      {"https://abc@host/7?x=1", false, ""},
      {"not a dsn", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto d = parse_dsn(c.text);
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(d->envelope_url(), c.url) << c.text;
      EXPECT_EQ(d->public_key, "abc");
      EXPECT_EQ(d->text, c.text);
    }
  }
}

TEST(CrashReportDsn, ReadsRateLimitsAndRetryAfter) {
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  RateLimits limits;
  EXPECT_TRUE(apply_rate_limit_header("60:error;transaction:key, 2700::organization", t, limits));
  EXPECT_EQ(limits.at("error"), t + 60s);
  EXPECT_EQ(limits.at("transaction"), t + 60s);
  EXPECT_EQ(limits.at(""), t + 2700s);
  EXPECT_FALSE(apply_rate_limit_header("soon:error", t, limits));
  EXPECT_EQ(retry_after_delay("30"), 30s);
  EXPECT_EQ(retry_after_delay("2.5"), 2500ms);
  EXPECT_EQ(retry_after_delay(std::nullopt), 60s);
  EXPECT_EQ(retry_after_delay("Wed, 21 Oct 2026 07:28:00 GMT"), 60s);
  char stamp[24];
  format_rfc3339_ms(1'798'000'000'123, stamp);
  EXPECT_EQ(std::string(stamp, 24), "2026-12-23T04:26:40.123Z");
  format_rfc3339_ms(951'782'400'000, stamp);  // a leap day
  EXPECT_EQ(std::string(stamp, 24), "2000-02-29T00:00:00.000Z");
}

TEST_F(CrashReport, SendsOneEventAsTheServiceReadsIt) {
  Capture c;
  auto o = options_for(c, "/sub");
  o.context = ojson{{"contexts", {{"os", {{"type", "os"}, {"name", "Linux"}}}}}};
  CrashReporter reporter(std::move(o));
  Breadcrumb b;
  b.timestamp = std::chrono::system_clock::time_point{} + 1'798'000'000'000ms;
  b.category = "ue";
  b.message = "ue.connection_change: connected";
  b.data["category"] = "ue";
  b.data["action"] = "connection_change";
  reporter.add_breadcrumb(b);
  reporter.capture_event(error("connection_lost: confirmed after threshold checks"));
  ASSERT_TRUE(reporter.flush(5s));
  auto requests = c.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/sub/api/42/envelope/");
  EXPECT_EQ(r.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.header("X-Sentry-Auth"),
            std::string("Sentry sentry_version=7, sentry_client=drovelith-crash-report/0.1.0, sentry_key=") + kKey);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

  // Three lines, each ended by a line feed.
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  const auto header = ojson::parse(lines[0]);
  const std::string id = header.at("event_id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(header.at("dsn"), c.dsn("/sub"));
  const std::string sent_at = header.at("sent_at");
  EXPECT_TRUE(std::regex_match(sent_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << sent_at;
  std::vector<std::string> keys;
  for (const auto& [k, v] : header.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "dsn", "sent_at"}));
  EXPECT_EQ(lines[1], "{\"type\":\"event\",\"length\":" + std::to_string(lines[2].size()) + "}");

  const auto event = ojson::parse(lines[2]);
  keys.clear();
  for (const auto& [k, v] : event.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "timestamp", "platform", "level", "message", "release",
                                            "environment", "tags", "breadcrumbs", "contexts"}));
  EXPECT_EQ(event.at("event_id"), id);
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("message"), "connection_lost: confirmed after threshold checks");
  EXPECT_EQ(event.at("release"), "drovelith-backend@0.1.0");
  EXPECT_EQ(event.at("environment"), "staging");
  EXPECT_EQ(event.at("tags"), (ojson{{"category", "ipc"}}));
  EXPECT_EQ(event.at("contexts").at("os").at("name"), "Linux");
  const auto& crumb = event.at("breadcrumbs").at("values").at(0);
  EXPECT_EQ(crumb.dump(),
            R"({"timestamp":"2026-12-23T04:26:40.000Z","type":"default","category":"ue","level":"info",)"
            R"("message":"ue.connection_change: connected","data":{"action":"connection_change","category":"ue"}})");

  // The service's own reader takes the same bytes.
  testing::TempEnvironment tmp("crash-envelope");
  const fs::path body = tmp.root() / "envelope.bin";
  const fs::path out = tmp.root() / "parsed.json";
  std::ofstream(body, std::ios::binary) << r.body;
  ASSERT_EQ(testing::run_host_program("/usr/bin/python3", {DROVELITH_PARSE_ENVELOPE_SCRIPT, testing::host_path(body)}, out), 0)
      << std::ifstream(out).rdbuf();
  std::ifstream parsed_in(out);
  std::stringstream parsed_text;
  parsed_text << parsed_in.rdbuf();
  const auto parsed = ojson::parse(parsed_text.str(), nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << parsed_text.str();
  EXPECT_EQ(parsed.at("headers"), header);
  ASSERT_EQ(parsed.at("items").size(), 1u);
  const auto& item = parsed.at("items").at(0);
  EXPECT_EQ(item.at("type"), "event");
  EXPECT_EQ(item.at("headers").at("length"), lines[2].size());
  EXPECT_EQ(item.at("payload_length"), lines[2].size());
  EXPECT_EQ(item.at("event"), event);
}

TEST_F(CrashReport, KeepsTheLastHundredBreadcrumbsPerScope) {
  Capture c;
  CrashReporter reporter(options_for(c));
  for (int i = 0; i < 150; ++i) {
    Breadcrumb b;
    b.category = "llm";
    b.message = "b" + std::to_string(i);
    reporter.add_breadcrumb(std::move(b));
  }
  // Another thread starts from a copy of the process-wide scope and keeps its own after that.
  std::thread other([&] {
    Breadcrumb b;
    b.message = "other";
    reporter.add_breadcrumb(std::move(b));
    const auto mine = reporter.scope_breadcrumbs();
    EXPECT_EQ(mine.size(), 100u);
    EXPECT_EQ(mine.back().message, "other");
    EXPECT_EQ(mine.front().message, "b51");
  });
  other.join();
  reporter.capture_event(error("after 150"));
  ASSERT_TRUE(reporter.flush(5s));
  const auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& values = events[0].at("breadcrumbs").at("values");
  ASSERT_EQ(values.size(), 100u);
  EXPECT_EQ(values.front().at("message"), "b50");
  EXPECT_EQ(values.back().at("message"), "b149");
}

// A 429, told either way, holds back the events of its category until its time is up.
TEST_F(CrashReport, RateLimitsHoldEventsBack) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool holds;
  };
  const Case cases[] = {
      {"Retry-After", {{"Retry-After", "60"}}, true},
      {"X-Sentry-Rate-Limits", {{"X-Sentry-Rate-Limits", "60:error:key"}}, true},
      {"all categories", {{"X-Sentry-Rate-Limits", "60::organization"}}, true},
      {"another category", {{"X-Sentry-Rate-Limits", "60:transaction:key"}}, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Capture c;
    std::atomic<int> seen{0};
    c.server.set_handler([&](const testing::RecordedRequest&) {
      auto r = testing::json_response(200, "OK", "{}");
      if (seen++ == 0) {
        r = testing::json_response(429, "Too Many Requests", "{}");
        r.headers.insert(r.headers.end(), cs.headers.begin(), cs.headers.end());
      }
      return r;
    });
    ManualClock clock;
    auto o = options_for(c);
    o.now = clock.fn();
    CrashReporter reporter(std::move(o));
    reporter.capture_event(error("first"));
    ASSERT_TRUE(reporter.flush(5s));
    reporter.capture_event(error("held back"));
    ASSERT_TRUE(reporter.flush(5s));
    clock.ms += 59'000;
    reporter.capture_event(error("still held back"));
    ASSERT_TRUE(reporter.flush(5s));
    clock.ms += 2'000;
    reporter.capture_event(error("after the limit"));
    ASSERT_TRUE(reporter.flush(5s));
    std::vector<std::string> messages;
    for (const auto& e : c.events()) messages.push_back(e.at("message"));
    if (cs.holds) {
      EXPECT_EQ(messages, (std::vector<std::string>{"first", "after the limit"}));
    } else {
      EXPECT_EQ(messages, (std::vector<std::string>{"first", "held back", "still held back", "after the limit"}));
    }
  }
}

TEST_F(CrashReport, PostsThroughTheProxyOfTheEnvironment) {
  struct Case {
    const char* set;
    const char* scheme;
    bool used;
  };
  const Case cases[] = {
      {"HTTP_PROXY", "http", true},  {"http_proxy", "http", true},   {"HTTPS_PROXY", "https", true},
      {"https_proxy", "https", true}, {"HTTP_PROXY", "https", true}, {"HTTPS_PROXY", "http", false},
  };
  for (const auto& cs : cases) {
    testing::TempEnvironment env("crash-proxy");
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) env.unset(v);
    env.set(cs.set, "http://127.0.0.1:9");
    EXPECT_EQ(proxy_from_environment(cs.scheme).has_value(), cs.used) << cs.set << " " << cs.scheme;
  }
  // The loopback server stands in for the proxy: the request line carries the absolute URL.
  LoopbackHttpServer proxy;
  proxy.respond_always(testing::json_response(200, "OK", "{}"));
  testing::TempEnvironment env("crash-proxy");
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) env.unset(v);
  env.set("HTTP_PROXY", proxy.base_url());
  CrashReportOptions o;
  o.dsn = parse_dsn(std::string("http://") + kKey + "@crash.invalid/7");
  o.timeout = 5s;
  CrashReporter reporter(std::move(o));
  reporter.capture_event(error("through the proxy"));
  ASSERT_TRUE(reporter.flush(5s));
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://crash.invalid/api/7/envelope/");
  EXPECT_NE(requests[0].body.find("through the proxy"), std::string::npos);
}

// A failing round reports the same text every few seconds: one a minute goes, and the next one
// says how many were left out.
TEST_F(CrashReport, SendsTheSameMessageAtMostOnceAMinute) {
  Capture c;
  ManualClock clock;
  auto o = options_for(c);
  o.now = clock.fn();
  CrashReporter reporter(std::move(o));
  for (int i = 0; i < 30; ++i) {  // every 2 s for a minute
    reporter.capture_event(error("connection_lost"));
    if (i == 3) reporter.capture_event(error("another text"));
    clock.ms += 2'000;
  }
  reporter.capture_event(error("connection_lost"));  // 60 s after the first
  ASSERT_TRUE(reporter.flush(5s));
  const auto events = c.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("message"), "connection_lost");
  EXPECT_FALSE(events[0].contains("extra"));
  EXPECT_EQ(events[1].at("message"), "another text");
  EXPECT_EQ(events[2].at("message"), "connection_lost");
  EXPECT_EQ(events[2].at("extra").at("repeats_suppressed"), 29);
}

// The end of the process does not wait out a post's time limit: the client cancels it.
TEST_F(CrashReport, StoppingCancelsAPostUnderWay) {
  Capture c;
  ScriptedResponseStall(c.server);
  auto o = options_for(c);
  o.timeout = 60s;
  auto reporter = std::make_unique<CrashReporter>(std::move(o));
  reporter->capture_event(error("slow service"));
  ASSERT_TRUE(c.server.wait_for_requests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  reporter.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

ojson pending_event(int i) {
  return ojson{{"event_id", std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i)},
               {"timestamp", "2026-12-16T10:00:00.000Z"},
               {"platform", "native"},
               {"level", "fatal"},
               {"message", "fatal signal SIGSEGV " + std::to_string(i)},
               {"tags", ojson::object()}};
}

// With the user's analytics switch off, nothing leaves the machine: live events are dropped,
// fatal reports stay in their files (the newest ten) until the switch is on again.
TEST_F(CrashReport, SendsNothingWhileTheSwitchIsOff) {
  Capture c;
  testing::TempEnvironment tmp("crash-pending");
  for (int i = 0; i < 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof(name), "pending-%016d-1.json", 1000 + i);
    std::ofstream(tmp.root() / name) << pending_event(i).dump();
  }
  std::ofstream(tmp.root() / "pending-0000000000002000-1.json.tmp") << "{\"event_id\":";  // cut short
  set_analytics_enabled_flag(false);
  auto o = options_for(c);
  o.pending_dir = tmp.root();
  auto reporter = std::make_shared<CrashReporter>(std::move(o));
  set_crash_report_client(reporter);
  reporter->capture_event(error("while off"));
  EXPECT_TRUE(reporter->flush(5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c.server.requests().empty());
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(tmp.root())) files += entry.path().extension() == ".json";
  EXPECT_EQ(files, 10u);

  set_analytics_enabled_flag(true);
  EXPECT_TRUE(reporter->flush(5s));
  const auto events = c.events();
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.front().at("message"), "fatal signal SIGSEGV 2");  // the two oldest are gone
  EXPECT_EQ(events.back().at("message"), "fatal signal SIGSEGV 11");
  EXPECT_EQ(events.front().at("level"), "fatal");
  EXPECT_EQ(events.front().at("release"), "drovelith-backend@0.1.0");
  EXPECT_TRUE(fs::is_empty(tmp.root()));
}

// A fatal report belongs to the run that crashed: it goes under that run's release and
// environment, with its breadcrumbs, not under those of the run that sends it.
TEST_F(CrashReport, APendingReportKeepsTheReleaseAndEnvironmentOfTheRunThatCrashed) {
  Capture c;
  testing::TempEnvironment tmp("crash-pending-run");
  ojson crashed = pending_event(1);
  crashed["release"] = "drovelith-backend@0.0.9";
  crashed["environment"] = "staging";
  crashed["breadcrumbs"] = {{"values", ojson::array({ojson{{"message", "app.launch"}}})}};
  std::ofstream(tmp.root() / "pending-0000000000001000-1.json") << crashed.dump();
  std::ofstream(tmp.root() / "pending-0000000000001001-1.json") << pending_event(2).dump();  // names neither
  set_analytics_enabled_flag(true);
  auto o = options_for(c);
  o.pending_dir = tmp.root();
  o.environment = "production";
  CrashReporter reporter(std::move(o));
  ASSERT_TRUE(reporter.flush(5s));
  const auto events = c.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("release"), "drovelith-backend@0.0.9");
  EXPECT_EQ(events[0].at("environment"), "staging");
  EXPECT_EQ(events[0].at("breadcrumbs").at("values").at(0).at("message"), "app.launch");
  EXPECT_EQ(events[1].at("release"), "drovelith-backend@0.1.0");
  EXPECT_EQ(events[1].at("environment"), "production");
}

// Before the settings have set the switch, events wait rather than go.
TEST(CrashReportConsent, HoldsEventsUntilTheSettingIsKnown) {
  if (analytics_setting_applied()) GTEST_SKIP() << "needs a process of its own (ctest runs each test so)";
  Capture c;
  auto reporter = std::make_shared<CrashReporter>(options_for(c));
  set_crash_report_client(reporter);
  reporter->capture_event(error("before setup"));
  EXPECT_FALSE(reporter->flush(300ms));
  EXPECT_TRUE(c.server.requests().empty());
  set_analytics_enabled_flag(true);
  EXPECT_TRUE(reporter->flush(5s));
  EXPECT_EQ(c.server.requests().size(), 1u);
  set_crash_report_client(nullptr);
}

}  // namespace
}  // namespace drovelith::platform
