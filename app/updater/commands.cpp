/*
 * Finds an update, keeps it and installs it on request, tying the updater plug-in to the windows,
 * the pages and the error reports. Both the background check and the page's check go through
 * build_and_check_update and leave what they find in the one PendingUpdate of the state registry,
 * from which the install command takes it. Only the background check sets UPDATE_LOCK and switches
 * windows; a failed install undoes the lock and brings the ball back. The coroutines hold the app
 * by reference, so it must outlive them.
 */
#include "app/updater/commands.hpp"

#include <utility>

#include "app/core/update_lock.hpp"
#include "drovelith/support/breadcrumbs.hpp"

namespace drovelith::updater {
namespace {

constexpr char kCategory[] = "updater";

// Absent values are sent as null, never left out. A release 2.1.0 without notes, seen from 2.0.0,
// gives available true, version "2.1.0", currentVersion "2.0.0" and body null; no release gives
// available false with version and body null.
json::Value check_result(const std::optional<shell::UpdateRelease>& update, const std::string& current) {
  json::Value out = json::Value::object();
  out["available"] = update.has_value();
  out["version"] = update ? json::Value(update->version) : json::Value(nullptr);
  out["currentVersion"] = current;
  out["body"] = update && update->notes ? json::Value(*update->notes) : json::Value(nullptr);
  return out;
}

// The registry's PendingUpdate; made here should the start-up not have registered it yet.
PendingUpdate& pending_update(shell::AppHandle& app) {
  if (auto* pending = app.state().try_get<PendingUpdate>()) return *pending;
  app.state().manage(PendingUpdate{});
  return app.state().get<PendingUpdate>();
}

// A window that does not exist is skipped without a report. The operation is a plain function
// pointer, so the lambdas passed in cannot capture anything.
void with_window(shell::AppHandle& app, std::string_view label, void (*op)(shell::Window&)) {
  if (auto window = app.get_window(label)) op(*window);
}

}  // namespace

void PendingUpdate::replace(shell::UpdateRelease update) {
  std::lock_guard lock(mu_);
  update_ = std::move(update);
}

std::optional<shell::UpdateRelease> PendingUpdate::copy() const {
  std::lock_guard lock(mu_);
  return update_;
}

std::optional<shell::UpdateRelease> PendingUpdate::take() {
  std::lock_guard lock(mu_);
  // The exchange leaves the optional empty; a plain move would leave it engaged with a hollow
  // release. Of two callers at once, one gets the release and the other nothing.
  return std::exchange(update_, std::nullopt);
}

boost::asio::awaitable<UpdateCheck> build_and_check_update(shell::AppHandle& app) {
  const auto& builder = app.plugins().updater;
  if (!builder) co_return UpdateCheck{UpdateCheck::Kind::NoUpdater, "the updater is not available", {}};
  auto updater = builder->build(app.context().config.updater, app.context().config.version);
  if (!updater) co_return UpdateCheck{UpdateCheck::Kind::BuildError, updater.error(), {}};
  auto found = co_await (*updater)->check();
  if (!found) co_return UpdateCheck{UpdateCheck::Kind::CheckError, found.error(), {}};
  // Done with an empty update means the check worked and nothing newer was found; callers must
  // look at both.
  co_return UpdateCheck{UpdateCheck::Kind::Done, {}, std::move(*found)};
}

boost::asio::awaitable<void> check_update_in_background(shell::AppHandle& app) {
  UpdateCheck check = co_await build_and_check_update(app);
  // A run without an updater (no display) checks for nothing; that is no failure to report.
  if (check.kind == UpdateCheck::Kind::NoUpdater) co_return;
  if (check.kind == UpdateCheck::Kind::BuildError) {
    track_error(kCategory, "init_error: " + check.error);
    co_return;
  }
  if (check.kind == UpdateCheck::Kind::CheckError) {
    track_error(kCategory, "check_error: " + check.error);
    co_return;
  }
  if (!check.update) {
    track_event(kCategory, "check", "up_to_date");
    co_return;
  }
  track_event(kCategory, "available", check.update->version);
  // The lock and the kept release come before the window is shown and the event sent, so a page
  // that reacts by calling check_for_update finds the release without a new request. The version
  // was reported above because the move empties it.
  app::UPDATE_LOCK.exchange(true);
  pending_update(app).replace(std::move(*check.update));
  // Window and emission failures change nothing: each step is tried whatever the last one did.
  with_window(app, "floatingball", [](shell::Window& w) { (void)w.hide(); });
  with_window(app, "sidebar", [](shell::Window& w) { (void)w.hide(); });
  with_window(app, "updater", [](shell::Window& w) {
    (void)w.show();
    (void)w.set_focus();
  });
  (void)app.emit("update-available", nullptr);
}

boost::asio::awaitable<CommandResult> check_for_update(shell::AppHandle& app) {
  const std::string current = app.context().config.version;
  auto& pending = pending_update(app);
  if (auto kept = pending.copy()) co_return check_result(kept, current);
  UpdateCheck check = co_await build_and_check_update(app);
  if (check.kind != UpdateCheck::Kind::Done) co_return Err{check.error};
  // Built before the release is moved into pending, since the answer still reads its version and
  // notes.
  json::Value answer = check_result(check.update, current);
  if (check.update) pending.replace(std::move(*check.update));
  co_return answer;
}

boost::asio::awaitable<CommandResult> download_and_install_update(shell::AppHandle& app, shell::Channel on_event) {
  // Taken rather than copied, so a second call during the install answers kNoPendingUpdate. A
  // failed install does not put the release back; the next check_for_update asks the updater
  // again.
  auto update = pending_update(app).take();
  if (!update) co_return Err{std::string(kNoPendingUpdate)};
  // The exchange tells whether the lock was held, so the ball is shown only when there was a lock
  // to release. An update found by check_for_update alone sets none, and its failure then leaves
  // the windows as they are.
  auto fail = [&app](std::string error) -> CommandResult {
    track_error(kCategory, "install_error: " + error);
    // A bad package must not leave the user locked out behind the update window.
    if (app::UPDATE_LOCK.exchange(false)) with_window(app, "floatingball", [](shell::Window& w) { (void)w.show(); });
    return Err{std::move(error)};
  };
  const auto& builder = app.plugins().updater;
  if (!builder) co_return fail("the updater is not available");
  auto updater = builder->build(app.context().config.updater, app.context().config.version);
  if (!updater) co_return fail(updater.error());
  bool started = false;
  // The flag is captured by reference, which holds because this coroutine stays suspended until
  // the download ends. Chunks of 1000 and 500 bytes with a known length give Started 1500,
  // Progress 1000, Progress 500; lengths are per chunk, so the page adds them up.
  auto on_chunk = [&started, on_event](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
    if (!started) {
      (void)on_event.send(download_started_event(content_length));
      started = true;
    }
    (void)on_event.send(download_progress_event(chunk_length));
  };
  // Marks the end of the transfer only. FeedUpdater calls it before it verifies the package, so an
  // error can still follow Finished.
  auto on_downloaded = [on_event] { (void)on_event.send(download_finished_event()); };
  auto installed = co_await (*updater)->download_and_install(std::move(*update), on_chunk, on_downloaded);
  if (!installed) co_return fail(installed.error());
  co_return json::Value(nullptr);
}

json::Value download_started_event(std::optional<std::uint64_t> content_length) {
  json::Value data = json::Value::object();
  data["contentLength"] = content_length ? json::Value(*content_length) : json::Value(nullptr);
  return json::Value{{"event", "Started"}, {"data", std::move(data)}};
}

json::Value download_progress_event(std::uint64_t chunk_length) {
  return json::Value{{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
}

json::Value download_finished_event() { return json::Value{{"event", "Finished"}}; }

}  // namespace drovelith::updater
