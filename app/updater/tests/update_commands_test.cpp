// The start-up update check and the two update commands on the simulated shell: what each outcome
// records, locks, hides, shows and emits; the answers and error texts of the commands; the
// progress messages on the page's channel; and, against the real feed, the pending update that
// answers without the feed and the failed install that gives the ball back.

#include "app/updater/commands.hpp"

#include <gtest/gtest.h>

#include "app/core/update_lock.hpp"
#include "app/updater/tests/feed_support.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "shell/sim/sim_backend.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::updater {
namespace {

using drovelith::testing::run_coroutine;

// An updater whose answers the test sets.
class ScriptedUpdater final : public shell::Updater {
 public:
  // Holds one of three outcomes: an empty optional means up to date, a release means an update was
  // found, and an Err means the check itself failed. The default is up to date.
  Result<std::optional<shell::UpdateRelease>, std::string> check_answer = std::optional<shell::UpdateRelease>();
  // Sizes reported one by one through on_chunk. When empty, on_chunk is never called, as for a
  // download that delivers no data.
  std::vector<std::size_t> chunks;
  std::optional<std::uint64_t> content_length;
  Result<void, std::string> install_answer;
  int checks = 0;
  std::vector<std::string> downloaded;  // versions

  boost::asio::awaitable<Result<std::optional<shell::UpdateRelease>, std::string>> check() override {
    ++checks;
    co_return check_answer;
  }
  // Runs without suspending and in a fixed order: the chunks, then on_downloaded, then the answer.
  // Since on_downloaded runs even when install_answer is an error, a scripted failure is one that
  // comes after a complete download.
  boost::asio::awaitable<Result<void, std::string>> download_and_install(shell::UpdateRelease release, ChunkCallback on_chunk,
                                                                         std::function<void()> on_downloaded) override {
    downloaded.push_back(release.version);
    for (auto n : chunks) on_chunk(n, content_length);
    on_downloaded();
    co_return install_answer;
  }
};

// Hands out the same updater on each build, so a test can change the answers after the shell
// exists, and the counts add up across separate commands.
class ScriptedBuilder final : public shell::UpdaterBuilder {
 public:
  explicit ScriptedBuilder(std::shared_ptr<shell::Updater> updater) : updater_(std::move(updater)) {}
  // When set, build fails with this text before an updater is handed out. That is a different
  // outcome from a shell that has no builder at all.
  std::optional<std::string> refuse;
  Result<std::shared_ptr<shell::Updater>, std::string> build(const shell::UpdaterConfig&, std::string_view) override {
    if (refuse) return Err{*refuse};
    return updater_;
  }

 private:
  std::shared_ptr<shell::Updater> updater_;
};

// The shell, with every emission recorded.
class RecordingShell final : public shell::AppHandle {
 public:
  // shell_ is constructed from backend_, so backend_ has to stay declared before it. PendingUpdate
  // is registered here because the tests and the commands share the found release through the
  // shell's state.
  RecordingShell(std::shared_ptr<shell::UpdaterBuilder> builder, shell::UpdaterConfig config)
      : shell_(context(std::move(config)), backend_, plugins(std::move(builder))) {
    shell_.state().manage(PendingUpdate{});
  }
  // Records the event and does not forward it to shell_, so a test sees broadcasts only in
  // `emitted`. Messages to one window go through emit_to and do reach the simulated shell.
  Result<void, std::string> emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    emitted.emplace_back(std::string(name), payload);
    return {};
  }
  Result<void, std::string> emit_to(std::string_view label, std::string_view name, const json::Value& payload) override {
    return shell_.emit_to(label, name, payload);
  }
  std::shared_ptr<shell::Window> get_window(std::string_view label) const override { return shell_.get_window(label); }
  shell::StateRegistry& state() override { return shell_.state(); }
  const shell::AppContext& context() const override { return shell_.context(); }
  const shell::Plugins& plugins() const override { return shell_.plugins(); }

  shell::sim::SimWindowState window(std::string_view label) const { return backend_.window(label)->snapshot(); }
  std::vector<std::string> log(std::string_view label) const { return backend_.window(label)->log(); }

  std::vector<std::pair<std::string, json::Value>> emitted;

 private:
  static shell::AppContext context(shell::UpdaterConfig config) {
    // Static, so the empty table outlives the contexts built from it.
    static const shell::AssetTable no_pages;
    auto ctx = shell::build_app_context(no_pages);
    ctx.config.updater = std::move(config);
    return ctx;
  }
  // A null builder yields a plug-in set without an updater, which is how the headless test gets
  // its shell.
  static shell::Plugins plugins(std::shared_ptr<shell::UpdaterBuilder> builder) {
    shell::Plugins p;
    p.updater = std::move(builder);
    return p;
  }

  std::mutex mu_;
  shell::sim::SimBackend backend_;
  shell::Shell shell_;
};

// The scripted updater reads only the version, so the address is never fetched. Passing
// std::nullopt as notes gives the case where the page's "body" is null.
shell::UpdateRelease release(std::string version, std::optional<std::string> notes = "Notes") {
  shell::UpdateRelease r;
  r.version = std::move(version);
  r.notes = std::move(notes);
  r.url = "https://example.invalid/p";
  return r;
}

class UpdateCommands : public ::testing::Test {
 protected:
  // The lock and the crash report client are process-wide, not part of the fixture. A test may end
  // with the lock set, as the one that finds an update does, so both are put in a known state
  // before and after each test.
  void SetUp() override {
    app::UPDATE_LOCK = false;
    set_crash_report_client(reports_);
  }
  void TearDown() override {
    set_crash_report_client(nullptr);
    app::UPDATE_LOCK = false;
  }
  std::vector<std::string> breadcrumbs() const {
    std::vector<std::string> out;
    for (const auto& b : reports_->breadcrumbs()) out.push_back(b.message);
    return out;
  }
  // Joins the category tag and the message, so category "updater" with message "check_error: x"
  // reads "updater: check_error: x". An event without a category tag makes at() throw and fails
  // the test.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : reports_->events()) out.push_back(e.tags.at("category") + ": " + e.message);
    return out;
  }
  // The messages the page received on its channel, as compact JSON.
  static std::vector<std::string> channel_messages(const shell::sim::SimPage& page) {
    // Messages are compared as dumped text, so the order of the JSON keys counts as well as their
    // values.
    std::vector<std::string> out;
    for (const auto& m : page.messages_of("channel")) out.push_back(m.at("message").dump());
    return out;
  }

  // Declaration order matters from here down: builder_ is made from updater_, and app_ from
  // builder_. reports_ can be replaced during a test, and breadcrumbs() and errors() then read the
  // new client.
  std::shared_ptr<RecordingCrashReportClient> reports_ = std::make_shared<RecordingCrashReportClient>();
  std::shared_ptr<ScriptedUpdater> updater_ = std::make_shared<ScriptedUpdater>();
  std::shared_ptr<ScriptedBuilder> builder_ = std::make_shared<ScriptedBuilder>(updater_);
  RecordingShell app_{builder_, {}};
};

TEST_F(UpdateCommands, StartUpCheckFindingAnUpdateLocksAndShowsTheUpdateWindow) {
  (void)app_.get_window("floatingball")->show();
  // The ball was shown just before, so finding it hidden afterwards proves that the check hid it.
  updater_->check_answer = std::optional(release("0.2.0", "Release notes"));
  run_coroutine(check_update_in_background(app_));
  EXPECT_EQ(breadcrumbs(), std::vector<std::string>{"updater.available: 0.2.0"});
  EXPECT_TRUE(app::UPDATE_LOCK.load());
  EXPECT_FALSE(app_.window("floatingball").visible);
  EXPECT_EQ(app_.log("sidebar"), std::vector<std::string>{"hide"});
  // The logs are compared whole, so an extra call or a changed order fails: the window is shown
  // first and focused second.
  EXPECT_EQ(app_.log("updater"), (std::vector<std::string>{"show", "set_focus"}));
  ASSERT_EQ(app_.emitted.size(), 1u);
  EXPECT_EQ(app_.emitted[0].first, "update-available");
  // The event carries no release details. The page has to ask for them with check_for_update, as
  // the next step does.
  EXPECT_TRUE(app_.emitted[0].second.is_null());

  // The page's question is answered from the kept update.
  auto answer = run_coroutine(check_for_update(app_));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"available":true,"version":"0.2.0","currentVersion":"0.1.0","body":"Release notes"})");
  // The start-up check made the count 1. It is still 1 after the page's question, so that answer
  // came from PendingUpdate and not from the updater.
  EXPECT_EQ(updater_->checks, 1);
}

TEST_F(UpdateCommands, StartUpCheckWithoutAnUpdateChangesNothing) {
  struct Case {
    const char* why;
    std::optional<std::string> refuse;
    Result<std::optional<shell::UpdateRelease>, std::string> answer;
    std::vector<std::string> breadcrumbs;
    std::vector<std::string> errors;
  };
  // Being up to date leaves a breadcrumb and no error, while the two failures leave an error event
  // and no breadcrumb. A failed check gives check_error and an updater that could not be built
  // gives init_error.
  std::vector<Case> cases;
  cases.push_back({"up to date", std::nullopt, std::optional<shell::UpdateRelease>(), {"updater.check: up_to_date"}, {}});
  cases.push_back({"feed down", std::nullopt, Err{std::string("Could not fetch a valid release JSON from the remote")}, {},
                   {"updater: check_error: Could not fetch a valid release JSON from the remote"}});
  cases.push_back({"no updater", std::string("no update endpoints are configured"), std::optional<shell::UpdateRelease>(), {},
                   {"updater: init_error: no update endpoints are configured"}});
  for (auto& c : cases) {
    // A new client for each round keeps one case's reports out of the next. app_ is shared by the
    // rounds, so its empty window log and emissions also cover the earlier ones.
    auto reports = std::make_shared<RecordingCrashReportClient>();
    set_crash_report_client(reports);
    reports_ = reports;
    builder_->refuse = c.refuse;
    updater_->check_answer = c.answer;
    run_coroutine(check_update_in_background(app_));
    EXPECT_EQ(breadcrumbs(), c.breadcrumbs) << c.why;
    EXPECT_EQ(errors(), c.errors) << c.why;
    EXPECT_FALSE(app::UPDATE_LOCK.load()) << c.why;
    EXPECT_TRUE(app_.log("updater").empty()) << c.why;
    EXPECT_TRUE(app_.emitted.empty()) << c.why;
  }
}

// A headless run has no updater by design: its start-up check reports nothing at all.
TEST_F(UpdateCommands, StartUpCheckWithoutAnUpdaterReportsNothing) {
  // No builder is passed, unlike the "no updater" case above, where a builder exists but refuses
  // and is reported as init_error.
  RecordingShell headless{nullptr, {}};
  run_coroutine(check_update_in_background(headless));
  EXPECT_TRUE(breadcrumbs().empty());
  EXPECT_TRUE(errors().empty());
  EXPECT_FALSE(app::UPDATE_LOCK.load());
  EXPECT_TRUE(headless.emitted.empty());
}

// Unlike the start-up check, this command takes no lock, opens no window and reports nothing, even
// when the check fails: the caller gets the error text. The three calls share one shell, so they
// also show that an "up to date" answer or an error is not kept as pending, since the next call
// asks the updater again.
TEST_F(UpdateCommands, CheckForUpdateAnswersAndKeepsWhatItFinds) {
  auto none = run_coroutine(check_for_update(app_));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"available":false,"version":null,"currentVersion":"0.1.0","body":null})");

  updater_->check_answer = Err{std::string("Could not fetch a valid release JSON from the remote")};
  auto failed = run_coroutine(check_for_update(app_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not fetch a valid release JSON from the remote");

  updater_->check_answer = std::optional(release("0.3.0", std::nullopt));
  auto found = run_coroutine(check_for_update(app_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dump(), R"({"available":true,"version":"0.3.0","currentVersion":"0.1.0","body":null})");
  // The found release is now pending, which is what download_and_install_update needs in order to
  // run.
  EXPECT_EQ(app_.state().get<PendingUpdate>().copy()->version, "0.3.0");
  EXPECT_FALSE(app::UPDATE_LOCK.load());
  EXPECT_TRUE(app_.log("updater").empty());
  EXPECT_TRUE(breadcrumbs().empty());
  EXPECT_TRUE(errors().empty());
}

TEST_F(UpdateCommands, DownloadSendsProgressOnTheChannel) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> length;
    std::vector<std::string> messages;
  };
  const std::string progress = R"({"event":"Progress","data":{"chunkLength":1000}})";
  const std::string finished = R"({"event":"Finished"})";
  // Started is sent with the first chunk, not when the command begins. Three chunks of 1000
  // therefore give one Started, three Progress and one Finished, five messages in all. An unknown
  // length is sent as null, and with no chunks only Finished arrives although a length of 3000 is
  // set.
  const Case cases[] = {
      {{1000, 1000, 1000}, 3000, {R"({"event":"Started","data":{"contentLength":3000}})", progress, progress, progress, finished}},
      {{1000, 1000, 1000}, std::nullopt, {R"({"event":"Started","data":{"contentLength":null}})", progress, progress, progress, finished}},
      {{}, 3000, {finished}},
  };
  for (const auto& c : cases) {
    // Each round needs a new pending release because the command takes it out of the state, which
    // the last check of the loop confirms.
    app_.state().get<PendingUpdate>().replace(release("0.2.0"));
    updater_->chunks = c.chunks;
    updater_->content_length = c.length;
    auto page = std::make_shared<shell::sim::SimPage>();
    auto answer = run_coroutine(download_and_install_update(app_, shell::Channel(page, 3)));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(channel_messages(*page), c.messages);
    EXPECT_FALSE(app_.state().get<PendingUpdate>().copy());
  }
  // A page that has gone does not stop the download.
  app_.state().get<PendingUpdate>().replace(release("0.2.0"));
  updater_->chunks = {10, 10};
  auto gone = std::make_shared<shell::sim::SimPage>();
  // The channel is made while the page exists and the page is dropped before the download, so the
  // messages have no receiver. The command must still succeed, because the install does not depend
  // on anyone watching.
  shell::Channel channel(gone, 4);
  gone.reset();
  EXPECT_TRUE(run_coroutine(download_and_install_update(app_, channel)));
}

// The refusal comes before the updater is used: nothing is downloaded and no message is sent. It
// is returned to the caller but not reported as an error event, unlike a failed install. The text
// says that no update is waiting to be installed.
TEST_F(UpdateCommands, DownloadWithoutPendingUpdateIsRefused) {
  auto page = std::make_shared<shell::sim::SimPage>();
  auto answer = run_coroutine(download_and_install_update(app_, shell::Channel(page, 1)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "没有待安装的更新");
  EXPECT_TRUE(page->messages().empty());
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(updater_->downloaded.empty());
}

TEST_F(UpdateCommands, FailedInstallReleasesTheLockAndBringsTheBallBack) {
  updater_->check_answer = std::optional(release("0.2.0"));
  // The real start-up check sets up the state to be undone. The two assertions after it make sure
  // that the lock is held and the ball hidden, so the later expectations show a change.
  run_coroutine(check_update_in_background(app_));
  ASSERT_TRUE(app::UPDATE_LOCK.load());
  ASSERT_FALSE(app_.window("floatingball").visible);

  updater_->chunks = {100};
  updater_->install_answer = Err{std::string("the update package does not match its signature")};
  auto page = std::make_shared<shell::sim::SimPage>();
  auto answer = run_coroutine(download_and_install_update(app_, shell::Channel(page, 1)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the update package does not match its signature");
  // Finished marks the end of the download, not a successful install, so it is the last message
  // even here. The page learns of the failure from the command's answer.
  EXPECT_EQ(channel_messages(*page).back(), R"({"event":"Finished"})");
  EXPECT_EQ(errors(), std::vector<std::string>{"updater: install_error: the update package does not match its signature"});
  EXPECT_FALSE(app::UPDATE_LOCK.load());
  EXPECT_TRUE(app_.window("floatingball").visible);

  // The failed attempt used up the pending release, so trying again without a new check is
  // refused.
  auto again = run_coroutine(download_and_install_update(app_, shell::Channel(page, 2)));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "没有待安装的更新");
}

// The real plug-in: the pending update answers without a second request to the feed, and a
// package that does not verify is reported and gives the ball back.
TEST_F(UpdateCommands, AgainstTheFeed) {
  testing::ReleaseFeed feed;
  const std::string package(2048, 'q');
  feed.serve_json("/latest.json", feed.signed_manifest("0.2.0", package, "/pkg"));
  // The manifest signs the 2048-byte package, but the feed serves it with "tampered" appended,
  // 2056 bytes in all. The download itself succeeds and the signature check has to catch the
  // difference.
  feed.serve("/pkg", drovelith::testing::json_response(200, "OK", package + "tampered"));
  // The fixture's app_ is tied to the scripted updater, so this test builds its own shell around
  // the feed's builder. The lock and the crash reports are still the process-wide ones that the
  // fixture resets.
  RecordingShell app(std::make_shared<FeedUpdaterBuilder>(feed.options()), feed.config({"/latest.json"}));

  run_coroutine(check_update_in_background(app), 2);
  ASSERT_TRUE(app::UPDATE_LOCK.load()) << (errors().empty() ? "" : errors()[0]);
  auto answer = run_coroutine(check_for_update(app), 2);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"available":true,"version":"0.2.0","currentVersion":"0.1.0","body":"Fixes"})");
  // Two commands have run but the manifest was requested once: the second answer came from the
  // pending release.
  EXPECT_EQ(feed.requests_for("/latest.json"), 1u);

  auto page = std::make_shared<shell::sim::SimPage>();
  auto installed = run_coroutine(download_and_install_update(app, shell::Channel(page, 1)), 2);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the update package does not match its signature");
  // The package is verified before it is handed over, so the installer never received the altered
  // bytes.
  EXPECT_TRUE(feed.installer()->installed().empty());
  EXPECT_FALSE(app::UPDATE_LOCK.load());
  EXPECT_TRUE(app.window("floatingball").visible);

  // Once the feed serves the right package, a new check makes it pending and it installs.
  feed.serve("/pkg", drovelith::testing::json_response(200, "OK", package));
  // The failed install consumed the pending release, so this check has to ask the feed again
  // before the download can run.
  ASSERT_TRUE(run_coroutine(check_for_update(app), 2));
  auto second = run_coroutine(download_and_install_update(app, shell::Channel(page, 2)), 2);
  ASSERT_TRUE(second) << second.error();
  // One entry with the exact signed bytes: only the second attempt reached the installer.
  EXPECT_EQ(feed.installer()->installed(), std::vector<std::string>{package});
}

}  // namespace
}  // namespace drovelith::updater
