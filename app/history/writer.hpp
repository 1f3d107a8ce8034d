#pragma once
// HistoryWriter: the one thread that owns the conversation store. Everything that touches the
// file runs there, in the order it was handed over: the runs' events (handed over without
// waiting, so recording costs a runtime thread one queue push per event) and the history
// commands (awaited by the command's coroutine, which resumes on its own executor).
//
// The file is opened on that thread when the writer starts. When it cannot be opened at all, or
// a write fails (a full disk, an I/O error), the `notice` callback is told once and the chat
// goes on without saving; once a whole run is written again, a later failure is told again.
//
// A file found damaged while in use (SQLite says corrupt or not a database, on any read or write
// of a run or a command) is closed and moved aside as `<name>.corrupt-<ms>`, as a file damaged at
// the start is, and a new one opened at once; the notice is told (kind Damaged, where the file
// went) and an error event sent to the crash reports. The chats of this process are then written
// to the new file: the writer keeps the start and the events of the latest run of each of the
// last kKeptChats conversations, and records them again, so the chat going on loses nothing,
// not even the run that met the damage. The command that met it fails with SQLite's text.
//
// Thread-safety: every member may be called from any thread. Destroying the writer runs what
// was handed over, then closes the file; REQUIRES: not on the writer's own thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/history/recording.hpp"
#include "app/history/store.hpp"

namespace drovelith::history {

struct HistoryNotice {
  enum class Kind { Open, Write, Damaged } kind = Kind::Write;
  std::string message;  // SQLite's text
  std::filesystem::path moved_to;  // Damaged: where the damaged file went
};

// The conversations whose latest run the writer keeps to write again into a new file.
inline constexpr std::size_t kKeptChats = 16;

class HistoryWriter;

// One run's events on their way to the writer. Thread-safety: calls may come from any thread,
// one at a time (a run's stream is one coroutine).
class RunRecorder {
 public:
  // Hands over one event's JSON text; returns at once.
  void event(std::string data);
  // The run is over; later calls do nothing.
  void end();

 private:
  friend class HistoryWriter;
  struct State;
  std::shared_ptr<State> state_;
};

class HistoryWriter {
 public:
  struct Options {
    std::filesystem::path file;
    // Wall-clock milliseconds; the system clock when empty.
    std::function<std::int64_t()> now_ms;
    // Called on the writer's thread; may be empty.
    std::function<void(const HistoryNotice&)> notice;
  };

  explicit HistoryWriter(Options options);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Starts recording a run; its start is written before its first event.
  std::shared_ptr<RunRecorder> begin_run(RunStart start);

  // Runs `f(store)` on the writer's thread (`store` null when no file could be opened) and
  // gives its result on the awaiting coroutine's executor. A damage `f` met is dealt with (see
  // above) before the result is given.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, ConversationStore*>> call(F f) {
    using R = std::invoke_result_t<F&, ConversationStore*>;
    std::optional<R> out;
    co_await boost::asio::co_spawn(
        *core_->pool,
        [&]() -> boost::asio::awaitable<void> {
          out.emplace(f(core_->store()));
          core_->check_damage();
          co_return;
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }

  // Blocks until everything handed over so far has run (suites, and the end of the process).
  void flush();
  // Where the latest damaged file was moved (when the writer opened it, or later); valid after
  // flush().
  std::optional<std::filesystem::path> moved_aside() const;

 private:
  friend class RunRecorder;
  struct Chat;
  struct Core {
    Core();
    // The last owner may be a job on the pool's own thread, which cannot join itself: the pool
    // is then left to end with the process.
    ~Core();
    std::unique_ptr<boost::asio::thread_pool> pool;
    Options options;
    std::unique_ptr<ConversationStore> opened;
    std::optional<std::filesystem::path> moved_aside;
    bool open_failed = false;
    bool notice_told = false;
    bool recovering = false;
    // The latest run of each recent conversation, oldest first; on the writer's thread.
    std::vector<std::shared_ptr<Chat>> chats;

    ConversationStore* store();
    std::int64_t now();
    void open();
    void keep(const std::shared_ptr<Chat>& chat);
    // Records the outcome of a write: the notice on a failure. `run_whole`: the write ended a run
    // that had no failure.
    void note(const SqliteResult<void>& result, bool run_whole = false);
    // After any piece of work: a damage the store met moves the file aside for a new one, into
    // which the kept chats are written again.
    void check_damage();
    void tell(HistoryNotice notice);
  };
  std::shared_ptr<Core> core_;
};

// The writer as the shell's state registry holds it (made by the setup step).
using SharedHistory = std::shared_ptr<HistoryWriter>;

// The page event a notice is sent as; its payload is {"kind": "open" | "write", "message"}.
inline constexpr std::string_view kHistoryNoticeEvent = "history-write-failed";

}  // namespace drovelith::history
