#pragma once
// Machinery shared by the async primitives; not part of the public interface.
//
// Every wait is a Waiter node: the type-erased completion handler, the executor it completes
// on, and a few fields that belong to the owning primitive and are guarded by its std::mutex.
//   waiting  linked in the owner's wait list;
//   granted  unlinked and handed what it waited for; owner->settle(node) is posted;
//   failed   unlinked with an error (aborted, timed out, closed); owner->settle(node) is posted;
//   done     settle() has run and called the handler.
// Exactly one party moves a node out of `waiting`, under the owner's lock, which decides every
// race between a hand-off, a cancellation and a time limit. A cancellation that arrives while a
// node is `granted` sets `cancel_requested`; settle() then gives back what the node was handed
// (the lock, the item) before reporting `aborted`, so nothing is lost when both happen at once.
// Handlers are never called, and nodes never posted, while the owner's lock is held: the owner
// collects that work in a Batch that runs after the lock is released.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/container/small_vector.hpp>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "drovelith/support/handoff.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith::detail {

struct Empty {};

enum class Stage : unsigned char { waiting, granted, failed, done };

class WaiterBase;

// owner->settle(w) for a wait that left `waiting`, as one small object: handed to the waiter's
// executor without a std::function of its own (which would allocate for the two references).
// Runs once.
class SettleTask {
 public:
  template <class Owner, class W>
  SettleTask(std::shared_ptr<Owner> owner, std::shared_ptr<W> w)
      : owner_(std::move(owner)), w_(std::move(w)), settle_(&settle_as<Owner, W>) {}

  const std::shared_ptr<WaiterBase>& waiter() const noexcept { return w_; }

  void operator()() {
    void* owner = owner_.get();
    settle_(owner, w_);
  }

 private:
  template <class Owner, class W>
  static void settle_as(void* owner, const std::shared_ptr<WaiterBase>& w) {
    static_cast<Owner*>(owner)->settle(std::shared_ptr<W>(w, static_cast<W*>(w.get())));
  }

  std::shared_ptr<void> owner_;
  std::shared_ptr<WaiterBase> w_;
  void (*settle_)(void*, const std::shared_ptr<WaiterBase>&);
};

class WaiterBase {
 public:
  WaiterBase() = default;
  WaiterBase(const WaiterBase&) = delete;
  WaiterBase& operator=(const WaiterBase&) = delete;
  virtual ~WaiterBase() = default;

  // Submits `task` to the handler's executor; never runs it inline.
  virtual void post(SettleTask task) = 0;
  // Runs `task` on the handler's executor, inline when that executor allows it (Handoff::at_once).
  virtual void dispatch(SettleTask task) = 0;
  // The handler's executor, for alarms.
  virtual boost::asio::any_io_executor executor() const = 0;
  // The handler's cancellation slot, possibly unconnected. Read only while initiating.
  virtual boost::asio::cancellation_slot cancellation_slot() const = 0;

  // Guarded by the owner's mutex.
  Stage stage = Stage::waiting;
  bool cancel_requested = false;
  WaitError error = WaitError::aborted;  // meaningful when failed
  std::optional<SteadyClock::time_point> deadline;
  std::unique_ptr<SteadyClock::Alarm> alarm;
};

// R: the handler's argument. P: what the owner keeps per wait (an item, a reader flag).
template <class R, class P>
class Waiter : public WaiterBase {
 public:
  using List = std::list<std::shared_ptr<Waiter>>;

  // Calls the handler with `r`. REQUIRES: running on the handler's executor; called once.
  virtual void invoke(R r) = 0;

  P payload{};                  // guarded by the owner's mutex
  typename List::iterator pos;  // valid while linked
  bool linked = false;          // guarded by the owner's mutex
};

// The default conversion from a waiter's outcome to its handler's argument.
struct Identity {
  template <class X>
  X&& operator()(X&& x) const {
    return std::forward<X>(x);
  }
};

// Adapt: stateless conversion from R to the handler's argument, for owners whose waits of
// several result types share one queue.
template <class R, class P, class Handler, class Adapt>
class WaiterImpl final : public Waiter<R, P> {
 public:
  using Executor = boost::asio::associated_executor_t<Handler>;

  explicit WaiterImpl(Handler h)
      : handler_(std::move(h)), work_(boost::asio::get_associated_executor(handler_)) {}

  // Deferred rather than posted: the party that hands over is about to go on or suspend, so
  // the woken wait runs next on this same thread instead of waking another one.
  void post(SettleTask task) override { boost::asio::defer(work_.get_executor(), std::move(task)); }
  void dispatch(SettleTask task) override { boost::asio::dispatch(work_.get_executor(), std::move(task)); }

  boost::asio::any_io_executor executor() const override {
    if constexpr (std::is_convertible_v<Executor, boost::asio::any_io_executor>) {
      return work_.get_executor();
    } else {
      return boost::asio::system_executor();
    }
  }

  boost::asio::cancellation_slot cancellation_slot() const override {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  void invoke(R r) override { std::move(handler_)(Adapt{}(std::move(r))); }

 private:
  Handler handler_;
  // Keeps the handler's execution context running while the wait is pending, as Asio's own
  // I/O objects do.
  boost::asio::executor_work_guard<Executor> work_;
};

template <class R, class P, class Adapt = Identity, class Handler>
std::shared_ptr<Waiter<R, P>> make_waiter(Handler&& h) {
  return std::make_shared<WaiterImpl<R, P, std::decay_t<Handler>, Adapt>>(std::forward<Handler>(h));
}

// FIFO of waiting nodes with O(1) removal of any node. Guarded by the owner's mutex.
template <class W>
class WaitList {
 public:
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  W& front() { return *list_.front(); }

  void push_back(std::shared_ptr<W> w) {
    W& ref = *w;
    ref.pos = list_.insert(list_.end(), std::move(w));
    ref.linked = true;
  }
  std::shared_ptr<W> pop_front() {
    std::shared_ptr<W> w = std::move(list_.front());
    list_.pop_front();
    w->linked = false;
    return w;
  }
  // REQUIRES: w is linked in this list.
  void erase(W& w) {
    list_.erase(w.pos);
    w.linked = false;
  }
  typename W::List take_all() {
    typename W::List out;
    out.swap(list_);
    for (auto& w : out) w->linked = false;
    return out;
  }

 private:
  typename W::List list_;
};

// Work collected under an owner's lock and done after it is released: posting settle() calls
// (or dispatching them, for an at_once hand-off), cancelling alarms, and destroying objects whose
// destructors may re-enter a primitive. The first few of each are kept in the Batch itself, so
// the usual hand-off of one wait allocates nothing here.
class Batch {
 public:
  Batch() = default;
  // With Handoff::at_once the waits are resumed through dispatch instead of being posted.
  explicit Batch(Handoff handoff) : handoff_(handoff) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Declare a Batch before the lock guard so that this runs once the lock is released.
  ~Batch() { run(); }

  void post(SettleTask task) { posts_.push_back(std::move(task)); }
  void drop_alarm(WaiterBase& w) {
    if (w.alarm) alarms_.push_back(std::move(w.alarm));
  }
  template <class X>
  void discard(X&& x) {
    garbage_.push_back(std::make_shared<std::decay_t<X>>(std::forward<X>(x)));
  }

  void run() {
    alarms_.clear();
    garbage_.clear();
    auto posts = std::move(posts_);
    posts_.clear();
    for (SettleTask& task : posts) {
      const std::shared_ptr<WaiterBase> w = task.waiter();  // alive until the call returns
      if (handoff_ == Handoff::at_once) {
        w->dispatch(std::move(task));
      } else {
        w->post(std::move(task));
      }
    }
  }

 private:
  Handoff handoff_ = Handoff::queued;
  boost::container::small_vector<SettleTask, 2> posts_;
  boost::container::small_vector<std::unique_ptr<SteadyClock::Alarm>, 2> alarms_;
  boost::container::small_vector<std::shared_ptr<void>, 1> garbage_;
};

// Under the owner's lock: ends an unlinked wait with a grant and schedules owner->settle(w).
template <class Owner, class W>
void grant(Batch& b, const std::shared_ptr<Owner>& owner, const std::shared_ptr<W>& w) {
  w->stage = Stage::granted;
  b.drop_alarm(*w);
  b.post(SettleTask(owner, w));
}

// Under the owner's lock: ends an unlinked wait with `e` and schedules owner->settle(w).
template <class Owner, class W>
void fail(Batch& b, const std::shared_ptr<Owner>& owner, const std::shared_ptr<W>& w, WaitError e) {
  w->stage = Stage::failed;
  w->error = e;
  b.drop_alarm(*w);
  b.post(SettleTask(owner, w));
}

// The cancellation handler installed in a wait's slot: forwards to owner->abort(w). It may run
// long after the wait ended (the slot keeps it until the next operation), so it holds only weak
// references.
template <class Owner, class W>
class CancelBridge {
 public:
  CancelBridge(std::weak_ptr<Owner> owner, std::weak_ptr<W> w) : owner_(std::move(owner)), w_(std::move(w)) {}
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto owner = owner_.lock();
    auto w = w_.lock();
    if (owner && w) owner->abort(w);
  }

 private:
  std::weak_ptr<Owner> owner_;
  std::weak_ptr<W> w_;
};

// Installs the cancellation handler. Call while initiating and before `w` is visible to any
// other thread: the slot belongs to the initiating coroutine.
template <class Owner, class W>
void attach_cancellation(const std::shared_ptr<Owner>& owner, const std::shared_ptr<W>& w) {
  boost::asio::cancellation_slot slot = w->cancellation_slot();
  if (slot.is_connected()) slot.template emplace<CancelBridge<Owner, W>>(owner, w);
}

// Under the owner's lock: starts the alarm for w->deadline, which calls owner->expire(w).
template <class Owner, class W>
void arm_alarm(const SteadyClock& clock, const std::shared_ptr<Owner>& owner, const std::shared_ptr<W>& w) {
  std::weak_ptr<Owner> wo = owner;
  std::weak_ptr<W> ww = w;
  w->alarm = clock.start_alarm(w->executor(), *w->deadline, [wo, ww] {
    auto o = wo.lock();
    auto x = ww.lock();
    if (o && x) o->expire(x);
  });
}

}  // namespace drovelith::detail
