/*
 * Checks which breadcrumbs and error events the tracking functions pass to the installed crash
 * report client, and that configured keys are cut out of report text. The client, the analytics
 * switch and the list of secrets are global settings that outlive a test, so each has to be put
 * back afterwards. The fixture does that for the first two, and the redaction test clears its own
 * list.
 */
#include <gtest/gtest.h>

#include <thread>

#include "drovelith/support/breadcrumbs.hpp"

using namespace drovelith;

namespace {

// Installs a fresh recording client for each test and keeps a shared pointer to it, so a test can
// read what was recorded. Tear-down removes the client and turns the switch on again, because a
// test that ended with it off would silence those that follow.
class Breadcrumbs : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<RecordingCrashReportClient>();
    set_crash_report_client(client_);
    set_analytics_enabled_flag(true);
  }
  void TearDown() override {
    set_crash_report_client(nullptr);
    set_analytics_enabled_flag(true);
  }
  std::shared_ptr<RecordingCrashReportClient> client_;
};

// Keys come back in the order the data is walked, which is alphabetical; the expected lists are
// written that way.
std::vector<std::string> keys(const Breadcrumb& b) {
  std::vector<std::string> k;
  for (const auto& [key, value] : b.data) k.push_back(key);
  return k;
}

TEST_F(Breadcrumbs, EventMessagesAndData) {
  track_event("ue", "connection_change", "connected");
  track_event("app", "launch");
  // An empty label is not the same as no label: it keeps the ": " separator and the "label" entry,
  // while the call above, without one, has neither.
  track_event("llm", "chat_start", "");
  auto crumbs = client_->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0].message, "ue.connection_change: connected");
  EXPECT_EQ(crumbs[0].category, "ue");
  EXPECT_EQ(crumbs[0].type, "default");
  EXPECT_EQ(crumbs[0].level, "info");
  EXPECT_EQ(keys(crumbs[0]), (std::vector<std::string>{"action", "category", "label"}));
  EXPECT_EQ(crumbs[0].data.at("label"), "connected");
  EXPECT_EQ(crumbs[1].message, "app.launch");
  EXPECT_EQ(keys(crumbs[1]), (std::vector<std::string>{"action", "category"}));
  EXPECT_EQ(crumbs[2].message, "llm.chat_start: ");
  EXPECT_EQ(crumbs[2].data.at("label"), "");
}

TEST_F(Breadcrumbs, TimingAndErrors) {
  // Zero is a real duration and must be recorded, not taken as missing.
  add_timing_breadcrumb("sse", "stream_duration", 0);
  track_error("ipc", "connection_lost: confirmed after threshold checks");
  auto crumbs = client_->breadcrumbs();
  // The error is not among the breadcrumbs: it becomes an event, with its category in the tags and
  // not in front of the message.
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].message, "sse.stream_duration: 0ms");
  EXPECT_EQ(crumbs[0].category, "timing");
  EXPECT_TRUE(crumbs[0].data.at("duration_ms").is_number_unsigned());
  EXPECT_EQ(crumbs[0].data.at("duration_ms"), 0);
  EXPECT_EQ(crumbs[0].data.at("variable"), "stream_duration");
  auto events = client_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "error");
  EXPECT_EQ(events[0].message, "connection_lost: confirmed after threshold checks");
  EXPECT_EQ(events[0].tags, (std::map<std::string, std::string>{{"category", "ipc"}}));
}

TEST_F(Breadcrumbs, SwitchOffRecordsNothingAndTakesEffectAtOnce) {
  track_event("app", "launch");
  set_analytics_enabled_flag(false);
  track_event("ue", "connection_change", "disconnected");
  add_timing_breadcrumb("sse", "stream_duration", 5);
  track_error("sse", "stream_error");
  EXPECT_EQ(client_->breadcrumbs().size(), 1u);  // the earlier one stays
  EXPECT_TRUE(client_->events().empty());
  set_analytics_enabled_flag(true);
  track_error("llm", "x");
  // Just the error sent after switching back on; the one made while off was dropped, not held for
  // later.
  EXPECT_EQ(client_->events().size(), 1u);
}

// A client that holds reports until the user's choice is known hears each setting of the switch.
TEST_F(Breadcrumbs, SettingTheSwitchTellsTheClient) {
  struct Listening final : CrashReportClient {
    void add_breadcrumb(Breadcrumb) override {}
    void capture_event(ErrorEvent) override {}
    void analytics_changed(bool on) override { heard.push_back(on); }
    std::vector<bool> heard;
  };
  auto listening = std::make_shared<Listening>();
  set_crash_report_client(listening);
  set_analytics_enabled_flag(false);
  set_analytics_enabled_flag(true);
  // Exactly two entries: installing the client did not itself report the current setting.
  EXPECT_EQ(listening->heard, (std::vector<bool>{false, true}));
  EXPECT_TRUE(analytics_setting_applied());
}

TEST_F(Breadcrumbs, NoClientAndManyThreadsAreHarmless) {
  set_crash_report_client(nullptr);
  track_event("app", "launch");
  track_error("app", "nobody listens");
  set_crash_report_client(client_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        track_event("llm", "chat_start", std::to_string(t));
        // Writes the value the switch already has, so the flag is set while other threads read it,
        // yet no breadcrumb may be lost: 4 * 200 = 800.
        if (i == 100) set_analytics_enabled_flag(true);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(client_->breadcrumbs().size(), 800u);
}

}  // namespace

namespace {

// The configured keys never reach a report: the texts below once went out with a key echoed by a
// provider in another case, cut short, or whole.
TEST(ReportSecrets, RedactsKeysInAnyCaseAndRunsOfTwelveOrMore) {
  const std::string key = "sk-proj-Abc123Def456Ghi789Jkl0";
  // "short" has five characters and is left alone in the text, while "exactly8" is long enough to
  // be removed as a whole. Part of a longer key goes once twelve characters in a row match,
  // whatever their case: the run after "key ends" has 13 and is replaced, the one after "eleven
  // only:" has 11 and stays. The four characters after the asterisks stay for the same reason.
  drovelith::set_report_secrets({key, "short", "exactly8"});
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"auth failed with " + key, "auth failed with [redacted]"},
      {"Incorrect API key provided: SK-PROJ-ABC123DEF456GHI789JKL0.", "Incorrect API key provided: [redacted]."},
      {"Incorrect API key provided: sk-proj-Abc123De********Jkl0", "Incorrect API key provided: [redacted]********Jkl0"},
      {"key ends 456Ghi789Jkl0 here", "key ends [redacted] here"},
      {"eleven only: 456Ghi789Jk!", "eleven only: 456Ghi789Jk!"},
      {"a short key stays: short", "a short key stays: short"},
      {"an eight-character key goes: EXACTLY8", "an eight-character key goes: [redacted]"},
      {"nothing here", "nothing here"},
      {R"({"message":"bad key sk-proj-Abc123Def456"})", R"({"message":"bad key [redacted]"})"},
      {R"({"m":"x\\\bc123Def456Ghi"})", R"({"m":"x\\[redacted]"})"},
      {R"({"m":"\uA123Def456Ghi789"})", R"({"m":"[redacted]"})"},
      {R"({"m":"\\proj-Abc123Def456"})", R"({"m":"\\[redacted]"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(drovelith::redact_report_secrets(c.text), c.redacted) << c.text;
  // The list outlives the test, so it is emptied here; the next line shows that with no secrets
  // set the text passes unchanged.
  drovelith::set_report_secrets({});
  EXPECT_EQ(drovelith::redact_report_secrets("auth failed with " + key), "auth failed with " + key);
}

}  // namespace
