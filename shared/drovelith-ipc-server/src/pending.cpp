#include "drovelith/ipc/pending.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "drovelith/ipc/waiter.hpp"
#include "drovelith/support/handoff.hpp"

namespace drovelith::ipc {

namespace {

// The table's lock when it is held: the reader completes answers and senders register them one
// at a time, so callers try it first (try_write) and come here only to wait.
boost::asio::awaitable<RwLock::WriteResult> write_lock(RwLock& lock) {
  if (auto free = lock.try_write()) co_return free;
  co_return co_await lock.async_write();
}

}  // namespace

PendingRequests::PendingRequests(const SteadyClock& clock) : clock_(clock) {}

boost::asio::awaitable<Result<PendingRequests::Receiver, WaitError>> PendingRequests::register_request(
    std::string request_id, SteadyClock::duration timeout) {
  auto [responder, receiver] = Oneshot<ResponsePayload>::create(clock_);
  auto guard = lock_.try_write();
  if (!guard) guard = co_await write_lock(lock_);
  if (!guard) co_return Err{guard.error()};
  entries_.insert_or_assign(std::move(request_id), Entry{clock_.now(), timeout, std::move(responder)});
  co_return std::move(receiver);
}

boost::asio::awaitable<bool> PendingRequests::complete(ResponsePayload payload) {
  std::optional<Responder> responder;
  {
    auto guard = lock_.try_write();
    if (!guard) guard = co_await write_lock(lock_);
    if (!guard) co_return false;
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
  auto guard = co_await write_lock(lock_);
  if (!guard) co_return;
  auto taken = std::move(entries_);
  entries_.clear();
  for (auto& [id, entry] : taken) (void)entry.responder.send(ResponsePayload::failed(id, reason));
}

boost::asio::awaitable<void> PendingRequests::remove_expired() {
  auto guard = co_await write_lock(lock_);
  if (!guard) co_return;
  const SteadyClock::time_point now = clock_.now();
  std::erase_if(entries_, [now](const auto& item) {
    return elapsed_since(item.second.registered_at, now) >= item.second.timeout;
  });
}

boost::asio::awaitable<void> PendingRequests::remove(std::string request_id) {
  auto guard = co_await write_lock(lock_);
  if (!guard) co_return;
  entries_.erase(request_id);
}

boost::asio::awaitable<std::size_t> PendingRequests::size() {
  auto guard = co_await write_lock(lock_);
  if (!guard) co_return 0;
  co_return entries_.size();
}

}  // namespace drovelith::ipc
