#include "drovelith/support/cancellation_token.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace drovelith {

using detail::Stage;

struct CancellationToken::State : std::enable_shared_from_this<State> {
  using W = TokenWaiter;

  std::atomic<bool> cancelled{false};  // written under mu; read without it
  std::mutex mu;
  detail::WaitList<W> waiters;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 8;  // children size at which expired entries are swept

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      detail::Batch b;
      std::lock_guard lk(mu);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      auto self = shared_from_this();
      for (auto& w : waiters.take_all()) detail::grant(b, self, w);
      kids.swap(children);
    }
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }

  // Returns false if this token is cancelled already, so the child must start cancelled.
  bool adopt(const std::shared_ptr<State>& child) {
    std::lock_guard lk(mu);
    if (cancelled.load(std::memory_order_relaxed)) return false;
    if (children.size() >= prune_at) {
      std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      prune_at = std::max<std::size_t>(8, children.size() * 2);
    }
    children.push_back(child);
    return true;
  }

  void start(std::shared_ptr<W> w) {
    auto self = shared_from_this();
    detail::attach_cancellation(self, w);
    detail::Batch b;
    std::lock_guard lk(mu);
    if (cancelled.load(std::memory_order_relaxed)) {
      detail::grant(b, self, w);
    } else {
      waiters.push_back(w);
    }
  }

  void abort(const std::shared_ptr<W>& w) {
    detail::Batch b;
    std::lock_guard lk(mu);
    if (w->stage == Stage::waiting) {
      waiters.erase(*w);
      detail::fail(b, shared_from_this(), w, WaitError::aborted);
    }
    // A granted wait has nothing to give back: it reports the cancellation it saw.
  }

  void settle(const std::shared_ptr<W>& w) {
    std::optional<WaitResult> r;
    {
      std::lock_guard lk(mu);
      if (w->stage == Stage::granted) {
        r.emplace();
      } else {
        r.emplace(Err{w->error});
      }
      w->stage = Stage::done;
    }
    w->invoke(std::move(*r));
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::~CancellationToken() = default;

void CancellationToken::cancel() { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  if (!state_->adopt(kid)) kid->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(kid));
}

std::size_t CancellationToken::waiter_count() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

void CancellationToken::start_wait(const std::shared_ptr<State>& state, std::shared_ptr<TokenWaiter> w) {
  state->start(std::move(w));
}

}  // namespace drovelith
