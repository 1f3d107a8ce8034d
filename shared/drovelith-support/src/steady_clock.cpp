#include "drovelith/support/steady_clock.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "drovelith/support/recycled.hpp"

namespace drovelith {

namespace asio = boost::asio;

SteadyClock::time_point SteadyClock::deadline_after(duration d) const {
  const time_point t = now();
  if (d <= duration::zero()) return t;
  if (d >= time_point::max() - t) return time_point::max();
  return t + d;
}

namespace {

// An Asio steady timer of its own; its destructor cancels the wait, and the aborted completion is
// ignored. For executors whose context is not an io_context.
class TimerAlarm final : public SteadyClock::Alarm {
 public:
  TimerAlarm(const asio::any_io_executor& ex, SteadyClock::time_point deadline, AlarmCallback fire)
      : timer_(ex, deadline) {
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) mutable {
      if (!ec) fire();
    });
  }

 private:
  asio::steady_timer timer_;
};

// The alarms of one io_context share one Asio timer, set to the earliest deadline. Time limits
// are started and ended by the thousand (one per wait on a lock, a queue or an answer), nearly
// all of them ended early and most later than one already pending: such an alarm is linked into
// an ordered intrusive set, and ending it unlinks it, with no allocation or search of the hub's
// own. The timer moves only when an alarm due sooner than any other arrives, and stops when the
// last alarm ends. A timer per alarm would take the reactor's lock twice per wait and post an
// aborted completion for every cancellation, waking another thread of the runtime each time.
struct HubState;

// One alarm of a hub: owned by its starter, linked in the hub's set while it is pending.
class HubAlarm final : public SteadyClock::Alarm,
                       public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>,
                       public Recycled {
 public:
  HubAlarm(std::shared_ptr<HubState> state, SteadyClock::time_point deadline, const asio::any_io_executor& ex,
           AlarmCallback fire)
      : state_(std::move(state)), deadline_(deadline), ex_(ex), fire_(std::move(fire)) {}
  ~HubAlarm() override;
  HubAlarm(const HubAlarm&) = delete;
  HubAlarm& operator=(const HubAlarm&) = delete;

 private:
  friend struct HubState;
  struct Order {
    bool operator()(const HubAlarm& a, const HubAlarm& b) const {
      return a.deadline_ != b.deadline_ ? a.deadline_ < b.deadline_ : a.seq_ < b.seq_;
    }
  };

  std::shared_ptr<HubState> state_;
  const SteadyClock::time_point deadline_;
  std::uint64_t seq_ = 0;  // start order among equal deadlines; set when linked
  bool linked_ = false;    // guarded by the hub's mu
  // Moved out by the hub when the alarm fires or the context shuts down, under the hub's mu.
  asio::any_io_executor ex_;
  AlarmCallback fire_;
};

struct HubState : std::enable_shared_from_this<HubState> {
  using time_point = SteadyClock::time_point;
  struct Due {
    asio::any_io_executor ex;
    AlarmCallback fire;
  };
  using Set = boost::intrusive::multiset<HubAlarm, boost::intrusive::compare<HubAlarm::Order>,
                                         boost::intrusive::constant_time_size<false>>;

  explicit HubState(asio::io_context& ioc) : timer(std::in_place, ioc) {}
  ~HubState() { alarms.clear(); }

  std::mutex mu;
  std::optional<asio::steady_timer> timer;  // guarded by mu; gone once the context shuts down
  Set alarms;                               // guarded by mu
  std::uint64_t next_seq = 0;               // guarded by mu
  std::uint64_t generation = 0;             // guarded by mu; tells the current wait's completion
  std::optional<time_point> armed_at;       // guarded by mu; the expiry of the pending wait
  bool closed = false;                      // guarded by mu

  // Under mu: the timer waits for `at`; an earlier wait ends aborted and is ignored.
  void arm_locked(time_point at) {
    const std::uint64_t gen = ++generation;
    armed_at = at;
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this(), gen](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->fired(gen);
    });
  }

  // Under mu: no wait is pending any more.
  void disarm_locked() {
    if (!armed_at) return;
    armed_at.reset();
    ++generation;
    timer->cancel();
  }

  // Links `a`; false when the context has shut down, and then it runs nothing.
  bool add(HubAlarm& a) {
    std::lock_guard lk(mu);
    if (closed) return false;
    a.seq_ = next_seq++;
    a.linked_ = true;
    alarms.insert(a);
    if (!armed_at || a.deadline_ < *armed_at) arm_locked(a.deadline_);
    return true;
  }

  void remove(HubAlarm& a) {
    std::lock_guard lk(mu);
    if (!a.linked_) return;
    a.linked_ = false;
    alarms.erase(alarms.iterator_to(a));
    if (alarms.empty() && !closed) disarm_locked();
  }

  void fired(std::uint64_t gen) {
    std::vector<Due> due;
    {
      std::lock_guard lk(mu);
      if (closed || gen != generation) return;
      armed_at.reset();
      const time_point now = std::chrono::steady_clock::now();
      while (!alarms.empty() && alarms.begin()->deadline_ <= now) {
        HubAlarm& a = *alarms.begin();
        alarms.erase(alarms.begin());
        a.linked_ = false;
        due.push_back(Due{std::move(a.ex_), std::move(a.fire_)});
      }
      if (!alarms.empty()) arm_locked(alarms.begin()->deadline_);
    }
    // Earliest first, each on its own executor, with no lock held.
    for (Due& d : due) asio::dispatch(d.ex, std::move(d.fire));
  }

  void shut_down() {
    std::vector<Due> gone;  // destroyed once the lock is released
    std::lock_guard lk(mu);
    closed = true;
    while (!alarms.empty()) {
      HubAlarm& a = *alarms.begin();
      alarms.erase(alarms.begin());
      a.linked_ = false;
      gone.push_back(Due{std::move(a.ex_), std::move(a.fire_)});
    }
    armed_at.reset();
    timer.reset();
  }
};

// Its callback and executor go with it, outside the hub's lock.
HubAlarm::~HubAlarm() { state_->remove(*this); }

// Moves on whenever a hub shuts down, so that a thread's cached hub (hub_of) is never taken for
// that of a context made later at a dead one's address.
std::atomic<std::uint64_t> hub_epoch{0};

class AlarmHub final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // Made only by hub_of, for io_contexts.
  explicit AlarmHub(asio::execution_context& ctx)
      : service(ctx), state_(std::make_shared<HubState>(static_cast<asio::io_context&>(ctx))) {}

  const std::shared_ptr<HubState>& state() const { return state_; }

 private:
  void shutdown() override {
    hub_epoch.fetch_add(1, std::memory_order_acq_rel);
    state_->shut_down();
  }

  std::shared_ptr<HubState> state_;
};

// The io_context behind `ex`: a plain or work-tracking executor of one, or a strand over either,
// held as itself (make_strand(ctx)) or behind a type-erased executor; null for anything else. An
// executor of the context that is not found here gets a timer of its own, and its alarms then
// keep no order with the hub's: alarms due together would fire hub first.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracking = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  const auto from = [](const asio::any_io_executor& e) -> asio::io_context* {
    if (const auto* p = e.target<Plain>()) return &p->context();
    if (const auto* t = e.target<Tracking>()) return &t->context();
    return nullptr;
  };
  // The plain kinds first: each miss compares type names.
  if (asio::io_context* ioc = from(ex)) return ioc;
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return from(strand->get_inner_executor());
  if (const auto* strand = ex.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
  if (const auto* strand = ex.target<asio::strand<Tracking>>()) return &strand->get_inner_executor().context();
  return nullptr;
}

// The last hub this thread looked up, as plain pointers: a thread_local with a destructor (a
// weak_ptr) ran, in the Windows build, after the thread's storage for it was gone, and wrote to
// freed memory at thread and at process exit. The epoch tells whether that hub may have gone
// since; while its context lives, the hub does.
struct HubCache {
  const asio::io_context* ioc = nullptr;
  HubState* state = nullptr;
  std::uint64_t epoch = 0;
};
thread_local HubCache hub_cache;

// The hub of `ex`'s io_context; null for other contexts. A lookup in the context's service
// registry takes its lock and walks its list, once per alarm started: the thread's last answer
// is kept.
std::shared_ptr<HubState> hub_of(const asio::any_io_executor& ex) {
  asio::io_context* ioc = io_context_of(ex);
  if (ioc == nullptr) return nullptr;
  const std::uint64_t epoch = hub_epoch.load(std::memory_order_acquire);
  HubCache& cache = hub_cache;
  if (cache.ioc == ioc && cache.epoch == epoch && cache.state != nullptr) return cache.state->shared_from_this();
  std::shared_ptr<HubState> state = asio::use_service<AlarmHub>(static_cast<asio::execution_context&>(*ioc)).state();
  cache = HubCache{ioc, state.get(), epoch};
  return state;
}

class SystemSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> start_alarm(const asio::any_io_executor& ex, time_point deadline,
                                     AlarmCallback fire) const override {
    std::shared_ptr<HubState> hub = hub_of(ex);
    if (!hub) return std::make_unique<TimerAlarm>(ex, deadline, std::move(fire));
    HubState& state = *hub;
    auto alarm = std::make_unique<HubAlarm>(std::move(hub), deadline, ex, std::move(fire));
    if (!state.add(*alarm)) return std::make_unique<Alarm>();
    return alarm;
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
  AlarmCallback fire;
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
                                                                   AlarmCallback fire) const {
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
