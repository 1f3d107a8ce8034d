#pragma once
// PendingRequests: the table that hands each editor answer to the one caller waiting for it.
//
// send_request registers the request's message id (the key the editor echoes as the answer's
// request_id) before queueing the message, so an answer can never arrive before its waiter
// exists, and then waits on the one-shot channel that registration returns. The reader task
// completes entries with decoded Response payloads; the heartbeat task sweeps entries whose time
// limit has passed (their waiters then see the channel closed); a reset or a lost connection
// empties the table with a reason code, which every waiter receives as an ordinary failed answer
// (success false, error = the code), not as an error value.
//
// An exchange waits through enter() and async_wait() instead of register_request's channel: the
// entry then holds the waiting handler itself, so an answer costs one table lookup and one
// hand-over, and no channel, wait list or settle step. Both kinds of entry share the table and
// every rule above.
//
// Thread-safety: every operation may be called from any task on any thread. Each holds the
// table's mutex for the map work only, never across a wait and never while a waiter is answered,
// so none of them suspends; an exchange pays one lock and one unlock for each of its register
// and complete.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "drovelith/ipc/response_payload.hpp"
#include "drovelith/support/handoff.hpp"
#include "drovelith/support/oneshot.hpp"
#include "drovelith/support/recycled.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith::ipc {

// Why a waiter was answered without the editor: the texts put into the failure answers.
namespace reason {
inline constexpr std::string_view kSessionReset = "SESSION_RESET";             // both tables
inline constexpr std::string_view kServerStopped = "SERVER_STOPPED";           // executions only
inline constexpr std::string_view kConnectionLost = "CONNECTION_LOST";         // reader: both; writer: requests
inline constexpr std::string_view kHeartbeatSendFailed = "HEARTBEAT_SEND_FAILED";  // requests only
inline constexpr std::string_view kHeartbeatTimeout = "HEARTBEAT_TIMEOUT";     // requests only
inline constexpr std::string_view kVersionIncompatible = "VERSION_INCOMPATIBLE";  // requests only
}  // namespace reason

// A request id as the table keeps it: without an allocation of its own when it is as short as
// the ids this program makes (36 characters), since a key and an answer's copy of it are made
// for every exchange. Compared and hashed as its text.
class RequestKey {
 public:
  explicit RequestKey(std::string_view id) : size_(id.size()) {
    if (size_ <= kInline) {
      std::memcpy(inline_, id.data(), size_);
    } else {
      heap_.assign(id);
    }
  }
  std::string_view view() const { return size_ <= kInline ? std::string_view(inline_, size_) : std::string_view(heap_); }

  // The ids this program makes are random text: their first and last eight characters, mixed,
  // spread them as well as a hash of every byte, for a third of its cost. Only the program's own
  // ids are keys, so a peer's answer under a crafted id cannot crowd a bucket.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const {
      if (id.size() < 16) return std::hash<std::string_view>{}(id);
      std::uint64_t head = 0;
      std::uint64_t tail = 0;
      std::memcpy(&head, id.data(), 8);
      std::memcpy(&tail, id.data() + id.size() - 8, 8);
      std::uint64_t h = (head ^ (tail << 32 | tail >> 32) ^ id.size()) * 0x9E3779B97F4A7C15ull;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
    std::size_t operator()(const RequestKey& key) const { return (*this)(key.view()); }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view text(std::string_view id) { return id; }
    static std::string_view text(const RequestKey& key) { return key.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return text(a) == text(b);
    }
  };

 private:
  static constexpr std::size_t kInline = 40;
  std::size_t size_;
  char inline_[kInline];
  std::string heap_;  // longer ids
};

class PendingRequests {
 public:
  using Responder = Oneshot<ResponsePayload>::Sender;
  using Receiver = Oneshot<ResponsePayload>::Receiver;

  // `clock` stamps registrations, times the waits and must outlive the table.
  explicit PendingRequests(const SteadyClock& clock = system_steady_clock());
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;
  ~PendingRequests();

  // Registers a waiter for `request_id` with time limit `timeout` and returns its receiving end.
  // An entry already under that id is replaced (its waiter sees the channel closed). Does not
  // fail; the result type leaves room for a table that would have to wait.
  boost::asio::awaitable<Result<Receiver, WaitError>> register_request(std::string request_id,
                                                                      SteadyClock::duration timeout);

  // One exchange's place in the table, made by enter() and waited on with async_wait().
  class Answer;
  using AnswerResult = Result<ResponsePayload, WaitError>;

  // As register_request, in the caller's own step, for a wait through async_wait.
  std::shared_ptr<Answer> enter(std::string_view request_id, SteadyClock::duration timeout);

  // Waits for the entry's answer up to `limit` from now. Completes with the answer (also one made
  // by fail_all); WaitError::closed when the entry was removed without one (sweep, replacement,
  // remove); WaitError::timed_out once the limit has passed; WaitError::aborted when the wait is
  // cancelled (Asio per-operation cancellation). A time-out or a cancellation removes the entry.
  // An answer is handed over as complete_now's `handoff` says. The wait's alarm keeps the
  // handler's context running while it waits.
  // REQUIRES: one wait per Answer; the caller holds `answer` and the table outlives the wait.
  // (Taken by reference: g++ 12 destroys some temporaries of a co_await expression twice.)
  template <class Token>
  auto async_wait(const std::shared_ptr<Answer>& answer, SteadyClock::duration limit, Token&& token) {
    // The caller holds the answer for the whole wait, so the initiation takes no reference of its own.
    return boost::asio::async_initiate<Token, void(AnswerResult)>(
        [this](auto handler, Answer* a, SteadyClock::duration d) {
          begin_wait(*a, clock_.deadline_after(d),
                     std::make_unique<WaitingHandler<std::decay_t<decltype(handler)>>>(std::move(handler)));
        },
        token, answer.get(), limit);
  }

  // Hands `payload` to the entry under its request_id and removes the entry. Returns false, and
  // drops the payload, when no entry is there. A waiter that has gone away is ignored.
  boost::asio::awaitable<bool> complete(ResponsePayload payload);

  // As complete, in the caller's own step; `handoff` says how a waiting exchange is resumed.
  bool complete_now(ResponsePayload&& payload, Handoff handoff = Handoff::queued);
  bool complete_now(const ResponsePayload& payload, Handoff handoff = Handoff::queued) {
    return complete_now(ResponsePayload(payload), handoff);
  }

  // Empties the table, answering every waiter with success false, data absent, error `reason`
  // and reply_flag true. Nothing happens on an empty table.
  boost::asio::awaitable<void> fail_all(std::string reason);

  // Removes every entry registered at least its time limit ago; its waiter sees the channel
  // closed. Entries registered less than that ago stay.
  boost::asio::awaitable<void> remove_expired();

  // Removes the entry under `request_id`, if any, without answering it: the waiter's own time
  // limit passed first.
  boost::asio::awaitable<void> remove(std::string request_id);

  // As remove, in the caller's own step.
  void remove_now(std::string_view request_id);

  // Ends `answer`'s wait with WaitError::aborted and removes its entry; nothing once the wait
  // has ended. For the wait's cancellation handler.
  void cancel_wait(const std::shared_ptr<Answer>& answer);

  // The number of entries. A snapshot, for tests and diagnostics.
  boost::asio::awaitable<std::size_t> size();

  const SteadyClock& clock() const { return clock_; }

 private:
  // The handler of a wait in progress, type-erased. One is made per exchange.
  class Waiting : public Recycled {
   public:
    virtual ~Waiting() = default;
    // Runs the handler with `r` on its executor: inline where at_once and the executor allow it.
    virtual void finish(AnswerResult&& r, Handoff handoff) = 0;
    virtual boost::asio::cancellation_slot cancellation_slot() const = 0;
    virtual boost::asio::any_io_executor executor() const = 0;
  };

  template <class Handler>
  class WaitingHandler final : public Waiting {
   public:
    explicit WaitingHandler(Handler h) : handler_(std::move(h)) {}
    void finish(AnswerResult&& r, Handoff handoff) override {
      const auto ex = boost::asio::get_associated_executor(handler_);
      if (handoff == Handoff::at_once) {
        // What dispatch does on the io_context's own thread, without its type-erased function
        // and the moves of the answer into and out of it.
        using Plain = boost::asio::io_context::executor_type;
        if constexpr (std::is_same_v<std::decay_t<decltype(ex)>, boost::asio::any_io_executor>) {
          const auto* plain = ex.template target<Plain>();
          if (plain != nullptr && plain->running_in_this_thread()) {
            std::move(handler_)(std::move(r));
            return;
          }
        }
      }
      auto run = [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
      if (handoff == Handoff::at_once) {
        boost::asio::dispatch(ex, std::move(run));
      } else {
        boost::asio::defer(ex, std::move(run));
      }
    }
    boost::asio::cancellation_slot cancellation_slot() const override {
      return boost::asio::get_associated_cancellation_slot(handler_);
    }
    boost::asio::any_io_executor executor() const override { return boost::asio::get_associated_executor(handler_); }

   private:
    Handler handler_;
  };

  // Forwards a cancellation of a wait to the table. The slot may keep it after the wait has
  // ended, so it holds the answer weakly; the table outlives every wait (async_wait's rule).
  class CancelWait {
   public:
    CancelWait(PendingRequests* table, std::weak_ptr<Answer> answer) : table_(table), answer_(std::move(answer)) {}
    void operator()(boost::asio::cancellation_type_t type) const {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto a = answer_.lock()) table_->cancel_wait(a);
    }

   private:
    PendingRequests* table_;
    std::weak_ptr<Answer> answer_;
  };

  struct Entry {
    SteadyClock::time_point registered_at;
    SteadyClock::duration timeout;  // the caller's limit, 0 ms already turned into 30 s
    // A register_request channel, or an exchange's Answer.
    std::variant<Responder, std::shared_ptr<Answer>> waiter;
  };

  void begin_wait(Answer& answer, SteadyClock::time_point deadline, std::unique_ptr<Waiting> waiting);
  // The end of a wait by its limit or a cancellation: `error` to the handler, the entry removed.
  void end_wait(const std::shared_ptr<Answer>& answer, WaitError error);
  // Under mu_: the entry `e`, taken out of the table, answered with `payload`; the work to do
  // once the lock is released goes into `out`.
  struct Delivery;
  void deliver_locked(Entry& e, ResponsePayload payload, Delivery& out);
  void close_locked(Entry& e, Delivery& out);

  const SteadyClock& clock_;
  std::mutex mu_;
  // Guarded by mu_. An entry is made per exchange.
  std::unordered_map<RequestKey, Entry, RequestKey::Hash, RequestKey::Equal,
                     RecyclingAllocator<std::pair<const RequestKey, Entry>>>
      entries_;
};

class PendingRequests::Answer : public std::enable_shared_from_this<Answer> {
 public:
  // The request id it waits under.
  std::string_view key() const { return key_.view(); }

  explicit Answer(std::string_view key) : key_(key) {}

 private:
  friend class PendingRequests;
  const RequestKey key_;
  // Guarded by the table's mutex.
  std::optional<ResponsePayload> payload;  // arrived before the wait began
  bool closed = false;                     // removed without an answer before the wait began
  bool waited = false;                     // a wait has begun
  std::unique_ptr<Waiting> waiting;        // the wait in progress
  std::unique_ptr<SteadyClock::Alarm> alarm;
};

}  // namespace drovelith::ipc
