#pragma once
// The update check at start-up, the two update commands of the pages, and `PendingUpdate`, the
// update the last check found, kept for the install command.
//
// The start-up check (`check_update_in_background`) asks the updater plug-in once; when it finds an
// update it records it, sets UPDATE_LOCK, keeps the update, hides the ball and the sidebar, shows
// the update window and tells the pages "update-available". The updater reports an update only
// when its announcement is signed by the configured key for that very version, so a feed mirror
// cannot lock the program with an invented release. The update page then asks for the details
// (`check_for_update`, answered from the kept update without asking the feed again) and runs
// `download_and_install_update`, which reports the download on a channel. When the download,
// the verification or the install fails, the lock is released and the ball comes back.
//
// Thread-safety: any number of checks and commands may run at once; PendingUpdate's mutex is held
// only to test, copy, take or replace its content.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/core/command_result.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/result.hpp"
#include "shell/shell.hpp"

namespace drovelith::updater {

using app::CommandResult;

inline constexpr char kNoPendingUpdate[] = "没有待安装的更新";

// The update found by the last check. Lives in the shell's state registry.
class PendingUpdate {
 public:
  PendingUpdate() = default;
  // For the registry's hand-over at start-up only, before anyone shares the state.
  PendingUpdate(PendingUpdate&& other) noexcept : update_(other.take()) {}
  PendingUpdate& operator=(PendingUpdate&&) = delete;

  // Replaces the content (an earlier update is dropped).
  void replace(shell::UpdateRelease update);
  // A copy of the content.
  std::optional<shell::UpdateRelease> copy() const;
  // Takes the content out, leaving none.
  std::optional<shell::UpdateRelease> take();

 private:
  mutable std::mutex mu_;
  std::optional<shell::UpdateRelease> update_;  // guarded by mu_
};

// How one check ended: the run has no updater (a headless run, by design), the updater could not
// be built, the check failed, or its result.
struct UpdateCheck {
  enum class Kind { NoUpdater, BuildError, CheckError, Done };
  Kind kind = Kind::Done;
  std::string error;
  std::optional<shell::UpdateRelease> update;
};

// Builds the updater plug-in from the configuration's updater settings and the running version,
// and asks it for an update.
boost::asio::awaitable<UpdateCheck> build_and_check_update(shell::AppHandle& app);

// The start-up check, a task of its own started by the setup step once PendingUpdate is
// registered (the commands register one themselves should it be missing).
boost::asio::awaitable<void> check_update_in_background(shell::AppHandle& app);

// Command `check_for_update` (no arguments): {available, version, currentVersion, body} in that
// order; from PendingUpdate when it holds an update (the feed is not asked), otherwise from a
// check whose update, if any, is kept. The error is the updater's text. Neither sets the lock nor
// touches a window.
boost::asio::awaitable<CommandResult> check_for_update(shell::AppHandle& app);

// Command `download_and_install_update` ({onEvent: channel}): takes the pending update out and
// downloads and installs it, sending {"event":"Started","data":{"contentLength":N|null}} with the
// first chunk, {"event":"Progress","data":{"chunkLength":N}} per chunk and {"event":"Finished"}
// at the end of the download, whatever the channel does with them. Null on success (an
// installer that ends the process never answers); kNoPendingUpdate when nothing is pending; the
// updater's text when the download, the verification or the install fails, which is reported
// as "install_error: " + text, releases UPDATE_LOCK and shows the floating ball again.
boost::asio::awaitable<CommandResult> download_and_install_update(shell::AppHandle& app, shell::Channel on_event);

// The progress messages, as sent.
json::Value download_started_event(std::optional<std::uint64_t> content_length);
json::Value download_progress_event(std::uint64_t chunk_length);
json::Value download_finished_event();

}  // namespace drovelith::updater
