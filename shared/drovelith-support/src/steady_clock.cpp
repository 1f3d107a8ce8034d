#include "drovelith/support/steady_clock.hpp"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <utility>
#include <vector>

namespace drovelith {

namespace asio = boost::asio;

SteadyClock::time_point SteadyClock::deadline_after(duration d) const {
  const time_point t = now();
  if (d <= duration::zero()) return t;
  if (d >= time_point::max() - t) return time_point::max();
  return t + d;
}

namespace {

// An Asio steady timer; its destructor cancels the wait, and the aborted completion is ignored.
class TimerAlarm final : public SteadyClock::Alarm {
 public:
  TimerAlarm(const asio::any_io_executor& ex, SteadyClock::time_point deadline, std::function<void()> fire)
      : timer_(ex, deadline) {
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }

 private:
  asio::steady_timer timer_;
};

class SystemSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> start_alarm(const asio::any_io_executor& ex, time_point deadline,
                                     std::function<void()> fire) const override {
    return std::make_unique<TimerAlarm>(ex, deadline, std::move(fire));
  }
};

}  // namespace

const SteadyClock& system_steady_clock() {
  static const SystemSteadyClock clock;
  return clock;
}

// One pending alarm of the manual clock. The executor is tracked so that a pending alarm keeps
// run() from returning, as a real timer would.
struct ManualSteadyClock::Entry {
  asio::any_io_executor ex;
  std::function<void()> fire;
};

class ManualSteadyClock::ManualAlarm final : public SteadyClock::Alarm {
 public:
  ManualAlarm(const ManualSteadyClock& clock, Key key) : clock_(clock), key_(key) {}
  ~ManualAlarm() override {
    std::shared_ptr<Entry> doomed;
    {
      std::lock_guard lk(clock_.mu_);
      auto it = clock_.alarms_.find(key_);
      if (it != clock_.alarms_.end()) {
        doomed = std::move(it->second);
        clock_.alarms_.erase(it);
      }
    }
    // `doomed`, and with it the executor's tracked work, goes away outside the clock's lock.
  }

 private:
  const ManualSteadyClock& clock_;
  Key key_;
};

ManualSteadyClock::ManualSteadyClock() : now_(std::chrono::hours(1000)) {}

ManualSteadyClock::~ManualSteadyClock() = default;

SteadyClock::time_point ManualSteadyClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::unique_ptr<SteadyClock::Alarm> ManualSteadyClock::start_alarm(const asio::any_io_executor& ex,
                                                                   time_point deadline,
                                                                   std::function<void()> fire) const {
  auto entry = std::make_shared<Entry>(
      Entry{asio::prefer(ex, asio::execution::outstanding_work.tracked), std::move(fire)});
  std::unique_lock lk(mu_);
  if (deadline <= now_) {
    lk.unlock();
    asio::post(entry->ex, std::move(entry->fire));
    return std::make_unique<SteadyClock::Alarm>();
  }
  const Key key{deadline, next_id_++};
  alarms_.emplace(key, std::move(entry));
  return std::make_unique<ManualAlarm>(*this, key);
}

void ManualSteadyClock::advance(duration d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lk(mu_);
    if (d > duration::zero()) now_ += d;
    while (!alarms_.empty() && alarms_.begin()->first.first <= now_) {
      due.push_back(std::move(alarms_.begin()->second));
      alarms_.erase(alarms_.begin());
    }
  }
  for (auto& e : due) asio::post(e->ex, std::move(e->fire));
}

std::size_t ManualSteadyClock::pending_alarms() const {
  std::lock_guard lk(mu_);
  return alarms_.size();
}

}  // namespace drovelith
