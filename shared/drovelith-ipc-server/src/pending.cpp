#include "drovelith/ipc/pending.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/handoff.hpp"

namespace drovelith::ipc {

PendingRequests::PendingRequests(const SteadyClock& clock) : clock_(clock) {}

boost::asio::awaitable<Result<PendingRequests::Receiver, WaitError>> PendingRequests::register_request(
    std::string request_id, SteadyClock::duration timeout) {
  auto [responder, receiver] = Oneshot<ResponsePayload>::create(clock_);
  const SteadyClock::time_point now = clock_.now();
  std::optional<Entry> replaced;  // its waiter is told once the table is free
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(request_id);
    if (it == entries_.end()) {
      entries_.emplace(std::move(request_id), Entry{now, timeout, std::move(responder)});
    } else {
      replaced.emplace(std::exchange(it->second, Entry{now, timeout, std::move(responder)}));
    }
  }
  co_return std::move(receiver);
}

boost::asio::awaitable<bool> PendingRequests::complete(ResponsePayload payload) {
  std::optional<Responder> responder;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(payload.request_id);
    if (it == entries_.end()) co_return false;
    responder.emplace(std::move(it->second.responder));
    entries_.erase(it);
  }
  // Handed over once the table is free: the waiter is resumed right here where it can be, and
  // usually goes straight on to register its next request. A waiter that has gone away is not an
  // error.
  (void)responder->send(std::move(payload), Handoff::at_once);
  co_return true;
}

boost::asio::awaitable<void> PendingRequests::fail_all(std::string reason) {
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lk(mu_);
    taken = std::move(entries_);
    entries_.clear();
  }
  for (auto& [id, entry] : taken) (void)entry.responder.send(ResponsePayload::failed(id, reason));
  co_return;
}

boost::asio::awaitable<void> PendingRequests::remove_expired() {
  std::vector<Entry> expired;  // their waiters see the channel closed once the table is free
  {
    std::lock_guard lk(mu_);
    const SteadyClock::time_point now = clock_.now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (elapsed_since(it->second.registered_at, now) >= it->second.timeout) {
        expired.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  co_return;
}

boost::asio::awaitable<void> PendingRequests::remove(std::string request_id) {
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(request_id);
    if (it != entries_.end()) {
      gone.emplace(std::move(it->second));
      entries_.erase(it);
    }
  }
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
