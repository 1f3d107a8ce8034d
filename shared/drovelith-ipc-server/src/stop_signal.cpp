#include "drovelith/ipc/stop_signal.hpp"

#include <atomic>
#include <vector>

namespace drovelith::ipc {

struct StopSignal::State {
  mutable std::mutex mu;
  // Written under mu; read without it by stopped(), which the connection tasks ask every step.
  std::atomic<bool> stopped{false};
  std::list<std::shared_ptr<Sleep>> sleeps;  // guarded by mu; the pending ones

  // The alarm of `sleep` went off.
  void reached(const std::shared_ptr<Sleep>& sleep) {
    std::unique_ptr<SteadyClock::Alarm> alarm;
    {
      std::lock_guard lk(mu);
      if (sleep->done) return;
      sleep->done = true;
      sleeps.erase(sleep->pos);
      alarm = std::move(sleep->alarm);
    }
    // The alarm is destroyed outside the lock: its clock has a lock of its own.
    alarm.reset();
    finish(sleep, true);
  }

  static void finish(const std::shared_ptr<Sleep>& sleep, bool reached) {
    sleep->complete(reached);
    // Breaks the cycle between the state and its pending sleeps.
    sleep->state.reset();
  }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::stop() {
  std::list<std::shared_ptr<Sleep>> ended;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped.load(std::memory_order_relaxed)) return;
    state_->stopped.store(true, std::memory_order_release);
    ended.swap(state_->sleeps);
    for (auto& s : ended) s->done = true;
  }
  for (auto& s : ended) {
    s->alarm.reset();
    State::finish(s, false);
  }
}

bool StopSignal::stopped() const { return state_->stopped.load(std::memory_order_acquire); }

std::size_t StopSignal::sleeper_count() const {
  std::lock_guard lk(state_->mu);
  return state_->sleeps.size();
}

void StopSignal::start(const std::shared_ptr<State>& state, std::shared_ptr<Sleep> sleep, const SteadyClock& clock,
                       SteadyClock::time_point deadline) {
  std::unique_lock lk(state->mu);
  if (state->stopped.load(std::memory_order_relaxed)) {
    sleep->done = true;
    lk.unlock();
    State::finish(sleep, false);
    return;
  }
  sleep->pos = state->sleeps.insert(state->sleeps.end(), sleep);
  // The clock submits the callback to the executor, never runs it inside start_alarm, so the
  // alarm may be made under the lock. The callback holds weak references: it may run late.
  std::weak_ptr<State> ws = state;
  std::weak_ptr<Sleep> wsleep = sleep;
  sleep->alarm = clock.start_alarm(sleep->executor(), deadline, [ws, wsleep] {
    auto s = ws.lock();
    auto sl = wsleep.lock();
    if (s && sl) s->reached(sl);
  });
}

}  // namespace drovelith::ipc
