#include "drovelith/ipc/pending.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/handoff.hpp"

namespace drovelith::ipc {

// What an operation found under the lock and does once the lock is released: handlers are never
// run, and nothing whose destructor may come back to the table is destroyed, while it is held.
struct PendingRequests::Delivery {
  std::vector<std::pair<Responder, ResponsePayload>> sends;
  struct Finish {
    std::unique_ptr<Waiting> waiting;
    std::optional<ResponsePayload> payload;  // none: the entry closed without an answer
  };
  std::vector<Finish> finishes;
  std::vector<std::unique_ptr<SteadyClock::Alarm>> alarms;
  std::vector<Entry> gone;  // their channels close, their answers go, with the lock released

  void run(Handoff handoff) {
    alarms.clear();
    for (auto& [responder, payload] : sends) (void)responder.send(std::move(payload), handoff);
    for (Finish& f : finishes) {
      f.waiting->finish(f.payload ? AnswerResult(std::move(*f.payload)) : AnswerResult(Err{WaitError::closed}), handoff);
    }
  }
};


PendingRequests::PendingRequests(const SteadyClock& clock) : clock_(clock) {}

PendingRequests::~PendingRequests() {
  // A wait that outlives the table (only a caller that broke async_wait's rule) must not hear
  // from its alarm or cancellation again.
  for (auto& [id, entry] : entries_) {
    if (auto* a = std::get_if<std::shared_ptr<Answer>>(&entry.waiter)) {
      (*a)->alarm.reset();
      (*a)->waiting.reset();
    }
  }
}

void PendingRequests::deliver_locked(Entry& e, ResponsePayload payload, Delivery& out) {
  if (auto* responder = std::get_if<Responder>(&e.waiter)) {
    out.sends.emplace_back(std::move(*responder), std::move(payload));
  } else {
    Answer& a = *std::get<std::shared_ptr<Answer>>(e.waiter);
    if (a.waiting) {
      out.finishes.push_back(Delivery::Finish{std::move(a.waiting), std::move(payload)});
      if (a.alarm) out.alarms.push_back(std::move(a.alarm));
    } else {
      a.payload.emplace(std::move(payload));
    }
  }
  out.gone.push_back(std::move(e));
}

void PendingRequests::close_locked(Entry& e, Delivery& out) {
  if (auto* a = std::get_if<std::shared_ptr<Answer>>(&e.waiter)) {
    Answer& answer = **a;
    if (answer.waiting) {
      out.finishes.push_back(Delivery::Finish{std::move(answer.waiting), std::nullopt});
      if (answer.alarm) out.alarms.push_back(std::move(answer.alarm));
    } else {
      answer.closed = true;
    }
  }
  out.gone.push_back(std::move(e));
}

boost::asio::awaitable<Result<PendingRequests::Receiver, WaitError>> PendingRequests::register_request(
    std::string request_id, SteadyClock::duration timeout) {
  auto [responder, receiver] = Oneshot<ResponsePayload>::create(clock_);
  const SteadyClock::time_point now = clock_.now();
  Delivery replaced;  // its waiter is told once the table is free
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(request_id);
    if (it == entries_.end()) {
      entries_.try_emplace(RequestKey(request_id), Entry{now, timeout, std::move(responder)});
    } else {
      Entry old = std::exchange(it->second, Entry{now, timeout, std::move(responder)});
      close_locked(old, replaced);
    }
  }
  replaced.run(Handoff::queued);
  co_return std::move(receiver);
}

std::shared_ptr<PendingRequests::Answer> PendingRequests::enter(std::string_view request_id,
                                                                SteadyClock::duration timeout) {
  auto answer = std::allocate_shared<Answer>(RecyclingAllocator<Answer>(), request_id);
  const SteadyClock::time_point now = clock_.now();
  std::optional<Delivery> replaced;
  {
    std::lock_guard lk(mu_);
    auto [it, added] = entries_.try_emplace(RequestKey(request_id), Entry{now, timeout, answer});
    if (!added) {
      Entry old = std::exchange(it->second, Entry{now, timeout, answer});
      close_locked(old, replaced.emplace());
    }
  }
  if (replaced) replaced->run(Handoff::queued);
  return answer;
}

void PendingRequests::begin_wait(Answer& a, SteadyClock::time_point deadline, std::unique_ptr<Waiting> waiting) {
  // The slot belongs to the initiating coroutine, which is here: set before the wait is visible.
  boost::asio::cancellation_slot slot = waiting->cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelWait>(this, a.weak_from_this());
  std::optional<AnswerResult> now;
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    if (a.payload) {
      now.emplace(std::move(*a.payload));
      a.payload.reset();
    } else if (a.closed) {
      now.emplace(Err{WaitError::closed});
    } else if (deadline <= clock_.now()) {
      auto it = entries_.find(a.key_);
      if (it != entries_.end()) {
        const auto* mine = std::get_if<std::shared_ptr<Answer>>(&it->second.waiter);
        if (mine != nullptr && mine->get() == &a) {
          gone.emplace(std::move(it->second));
          entries_.erase(it);
        }
      }
      now.emplace(Err{WaitError::timed_out});
    } else {
      a.alarm = clock_.start_alarm(waiting->executor(), deadline, [this, weak = a.weak_from_this()] {
        if (auto x = weak.lock()) end_wait(x, WaitError::timed_out);
      });
      a.waiting = std::move(waiting);
      return;
    }
  }
  waiting->finish(std::move(*now), Handoff::queued);
}

void PendingRequests::cancel_wait(const std::shared_ptr<Answer>& answer) { end_wait(answer, WaitError::aborted); }

void PendingRequests::end_wait(const std::shared_ptr<Answer>& answer, WaitError error) {
  std::unique_ptr<Waiting> waiting;
  std::unique_ptr<SteadyClock::Alarm> alarm;
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    if (!answer->waiting) return;  // answered, closed or ended already
    waiting = std::move(answer->waiting);
    alarm = std::move(answer->alarm);
    auto it = entries_.find(answer->key_);
    if (it != entries_.end()) {
      const auto* mine = std::get_if<std::shared_ptr<Answer>>(&it->second.waiter);
      if (mine != nullptr && *mine == answer) {
        gone.emplace(std::move(it->second));
        entries_.erase(it);
      }
    }
  }
  alarm.reset();
  waiting->finish(AnswerResult(Err{error}), Handoff::queued);
}

bool PendingRequests::complete_now(ResponsePayload&& payload, Handoff handoff) {
  // The usual answer: one entry, one waiter, handed over without the Delivery's lists.
  std::optional<Entry> taken;
  std::unique_ptr<Waiting> waiting;
  std::unique_ptr<SteadyClock::Alarm> alarm;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(payload.request_id);
    if (it == entries_.end()) return false;
    taken.emplace(std::move(it->second));
    entries_.erase(it);
    if (auto* a = std::get_if<std::shared_ptr<Answer>>(&taken->waiter)) {
      Answer& answer = **a;
      if (answer.waiting) {
        waiting = std::move(answer.waiting);
        alarm = std::move(answer.alarm);
      } else {
        answer.payload.emplace(std::move(payload));
        return true;
      }
    }
  }
  alarm.reset();
  // Handed over once the table is free: with at_once the waiter is resumed right here where it
  // can be, and usually goes straight on to register its next request. A waiter that has gone
  // away is not an error.
  if (waiting) {
    waiting->finish(AnswerResult(std::move(payload)), handoff);
  } else {
    (void)std::get<Responder>(taken->waiter).send(std::move(payload), handoff);
  }
  return true;
}

boost::asio::awaitable<bool> PendingRequests::complete(ResponsePayload payload) {
  co_return complete_now(std::move(payload), Handoff::at_once);
}

boost::asio::awaitable<void> PendingRequests::fail_all(std::string reason) {
  Delivery out;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, entry] : entries_) deliver_locked(entry, ResponsePayload::failed(std::string(id.view()), reason), out);
    entries_.clear();
  }
  out.run(Handoff::queued);
  co_return;
}

boost::asio::awaitable<void> PendingRequests::remove_expired() {
  Delivery out;  // their waiters see the channel closed once the table is free
  {
    std::lock_guard lk(mu_);
    const SteadyClock::time_point now = clock_.now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (elapsed_since(it->second.registered_at, now) >= it->second.timeout) {
        close_locked(it->second, out);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  out.run(Handoff::queued);
  co_return;
}

void PendingRequests::remove_now(std::string_view request_id) {
  Delivery out;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return;
    close_locked(it->second, out);
    entries_.erase(it);
  }
  out.run(Handoff::queued);
}

boost::asio::awaitable<void> PendingRequests::remove(std::string request_id) {
  remove_now(request_id);
  co_return;
}

boost::asio::awaitable<std::size_t> PendingRequests::size() {
  std::size_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = entries_.size();
  }
  co_return n;
}

}  // namespace drovelith::ipc
