#pragma once
// The editor session supervisor: for the whole life of the application one task keeps the bridge
// available. Each pass runs one session round: reset the bridge, start the listener (and tell the
// pages with "ipc-server-status"), wait for the editor plug-in, start the connection tasks, mark
// the editor connected, learn its version and project, run the event loop, and check the link
// once a second until five checks in a row find it gone; then stop and listen again, 500 ms after
// a round that returned, 2,000 ms after one that failed.
//
// A short connection does not show as a disconnection at once. When a round that connected ends
// less than 30 s after its start, the "not connected" report is held back for 8 s, and sent when
// they have passed: at the top of the next pass, or while the next round still waits for the
// editor. A round that accepts the editor before then keeps the status connected (its expiry is
// then judged at the next pass), and a round that learns a version drops the held-back report when
// it ends. A longer round reports "not connected" at once.
//
// Which rounds count: a round that learned the editor's version, and also a round that marked the
// editor connected without learning a version and ended with the connection record still saying
// connected (without the latter, such an editor would show as connected for ever after leaving).
//
// The bridge operations of a round sit behind SessionBridge, so that the round is the same over
// the real server (ServerSessionBridge) and over a test double; the context fetch, the status
// updates and the event loop work on the shared state directly. The timings are the fixed values
// below unless a caller (a test) gives its own.
//
// Thread-safety: the supervisor and its rounds run in one task; each round's event loop is a task
// of its own, cancelled when the round ends. The supervisor's marks belong to that task alone.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/core/app_handle.hpp"
#include "app/session/connection_status.hpp"
#include "app/core/shared_state.hpp"
#include "drovelith/ipc/ipc_error.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::app {

inline constexpr std::string_view kIpcServerStatusEvent = "ipc-server-status";

// The bridge operations a session round drives; each takes the server's mutex as it needs it.
class SessionBridge {
 public:
  virtual ~SessionBridge() = default;
  // Under the mutex: a new outgoing queue and broadcast, the heartbeat clock reset, every waiter
  // answered with "SESSION_RESET".
  virtual boost::asio::awaitable<void> reset_for_session() = 0;
  // Under the mutex: creates the pipe listener unless there is one.
  virtual boost::asio::awaitable<Result<void, ipc::IPCError>> start_async() = 0;
  // Waits without a time limit, and without holding the mutex, for the editor plug-in; on success
  // the server's connected flag is set.
  virtual boost::asio::awaitable<Result<void, ipc::IPCError>> accept_connection() = 0;
  // Under the mutex: starts the writer, reader and heartbeat tasks of the accepted connection.
  virtual boost::asio::awaitable<void> start_tasks() = 0;
  // Under the mutex: drops the accepted connection and clears the server's connected flag; the
  // listener and the running flag stay.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // Under the mutex for its whole duration: the server's stop (tasks ended, execution waiters
  // failed with "SERVER_STOPPED", 500 ms pause, pipe closed and listener removed).
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The supervisor's fixed values; tests compress them.
struct SessionTimings {
  SteadyClock::duration grace = std::chrono::seconds(8);               // held-back "not connected"
  SteadyClock::duration quick_round = std::chrono::seconds(30);        // a shorter round is quick
  SteadyClock::duration pause_after_round = std::chrono::milliseconds(500);
  SteadyClock::duration pause_after_failure = std::chrono::milliseconds(2000);
  SteadyClock::duration recheck_pause = std::chrono::milliseconds(500);  // no version came back
  SteadyClock::duration health_period = std::chrono::seconds(1);
  std::uint32_t health_misses = 5;  // consecutive failed checks that end a round
};

struct SessionOptions {
  SessionTimings timings;
  // Times every pause and every round; must outlive the supervisor.
  const SteadyClock* clock = &system_steady_clock();
  // Where the context fetch writes its diagnostic lines.
  DiagnosticLines fetch_lines = stderr_diagnostic_lines();
};

// The held-back "not connected" report: the supervisor's two marks and the rules that move them.
// A plain value; the decisions are pure functions of the marks and the times given.
struct DisconnectGrace {
  std::optional<SteadyClock::time_point> last_success_start;       // start of the last counted round
  std::optional<SteadyClock::time_point> pending_disconnect_since;  // when the report was held back

  // When the held-back report falls due; none while nothing is held back.
  std::optional<SteadyClock::time_point> due_at(SteadyClock::duration grace) const;
  // Whether the held-back report is due at `now`; when it is, both marks are cleared.
  bool take_due(SteadyClock::time_point now, SteadyClock::duration grace);
  // After a round that ran from `start` to `end`: `learned_version` when it learned the editor's
  // version, `left_connected` when the connection record still says connected. Returns whether
  // "not connected" is to be reported at once (both marks then cleared); a quick round instead
  // holds the report back from `now` on, unless it is held back already.
  bool after_round(bool learned_version, bool left_connected, SteadyClock::time_point start,
                   SteadyClock::time_point end, SteadyClock::time_point now, SteadyClock::duration quick_round);
};

// One supervisor: the task body and its rounds.
class SessionSupervisor {
 public:
  SessionSupervisor(std::shared_ptr<AppHandle> app, std::shared_ptr<SessionBridge> bridge,
                    SessionOptions options = {});

  // Runs one round after another; never returns (ends only by cancellation).
  boost::asio::awaitable<void> run();

  // One session round: whether it learned the editor's version, or the error that ended it (the
  // listener could not be made, or no client was accepted).
  boost::asio::awaitable<Result<bool, ipc::IPCError>> run_session();

  const DisconnectGrace& marks() const { return marks_; }

 private:
  boost::asio::awaitable<Result<void, ipc::IPCError>> accept_within_grace();
  boost::asio::awaitable<void> report_not_connected();
  boost::asio::awaitable<bool> bridge_connected();
  boost::asio::awaitable<void> pause(SteadyClock::duration d);

  const std::shared_ptr<AppHandle> app_;
  const std::shared_ptr<SessionBridge> bridge_;
  const SessionOptions options_;
  const SteadyClock& clock_;
  DisconnectGrace marks_;
  // The start failure the pages were last told of; cleared by a start that succeeds.
  std::optional<std::string> told_start_error_;
};

// The session bridge over the real server: each operation takes the server's mutex (accept only
// to take what it needs, then waits without it).
class ServerSessionBridge final : public SessionBridge {
 public:
  explicit ServerSessionBridge(SharedServer server) : server_(std::move(server)) {}

  boost::asio::awaitable<void> reset_for_session() override;
  boost::asio::awaitable<Result<void, ipc::IPCError>> start_async() override;
  boost::asio::awaitable<Result<void, ipc::IPCError>> accept_connection() override;
  boost::asio::awaitable<void> start_tasks() override;
  boost::asio::awaitable<void> disconnect() override;
  boost::asio::awaitable<void> stop() override;

 private:
  const SharedServer server_;
};

// The supervisor task that start-up runs with the application handle: over the application's
// own server with the real timings. Never returns.
boost::asio::awaitable<void> ipc_session_supervisor(std::shared_ptr<AppHandle> app);

// The same over `bridge`, with `options`.
boost::asio::awaitable<void> ipc_session_supervisor(std::shared_ptr<AppHandle> app,
                                                    std::shared_ptr<SessionBridge> bridge,
                                                    SessionOptions options = {});

}  // namespace drovelith::app
