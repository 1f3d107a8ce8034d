#pragma once
// The ends of BoundedQueue, Oneshot and Broadcast; not part of the public interface.
//
// Every end holds the channel's shared state and tells it when the end goes away. The rules for
// copying, moving and destroying an end live here once, so that every channel counts its ends
// the same way. A moved-from end holds nothing and tells the state nothing.
//
// The state type may still be incomplete where an end is declared (the state names the
// channel's result types), so the ends call it only from member function bodies.

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "drovelith/support/detail/waiter.hpp"
#include "drovelith/support/result.hpp"
#include "drovelith/support/steady_clock.hpp"
#include "drovelith/support/wait_error.hpp"

namespace drovelith::detail {

// What an end tells the state when it is destroyed or assigned over.
struct DropSender {
  template <class State>
  void operator()(State& s) const {
    s.drop_sender();
  }
};
struct DropReceiver {
  template <class State>
  void operator()(State& s) const {
    s.drop_receiver();
  }
};

// A copyable end: the state counts live copies through add_sender() and drop_sender().
template <class State>
class CountedSender {
 protected:
  explicit CountedSender(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
  CountedSender(const CountedSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  CountedSender(CountedSender&& other) noexcept : state_(std::move(other.state_)) {}
  // Assignment swaps with a copy (or the moved-in end), whose destruction drops the old one.
  CountedSender& operator=(const CountedSender& other) {
    CountedSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  CountedSender& operator=(CountedSender&& other) noexcept {
    CountedSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~CountedSender() {
    if (state_) state_->drop_sender();
  }

  std::shared_ptr<State> state_;
};

// A move-only end: `Drop` tells the state once, when the end is destroyed or assigned over.
template <class State, class Drop>
class UniqueEnd {
 protected:
  explicit UniqueEnd(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
  UniqueEnd(UniqueEnd&& other) noexcept : state_(std::move(other.state_)) {}
  UniqueEnd& operator=(UniqueEnd&& other) noexcept {
    if (this != &other) {
      if (state_) Drop{}(*state_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  UniqueEnd(const UniqueEnd&) = delete;
  UniqueEnd& operator=(const UniqueEnd&) = delete;
  ~UniqueEnd() {
    if (state_) Drop{}(*state_);
  }

  std::shared_ptr<State> state_;
};

// The one receiving end of a channel of T whose waits hand over one item each (BoundedQueue,
// Oneshot). The state provides start_receive(waiter, deadline), try_receive(), waiter_count(),
// drop_receiver() and a `clock`. The channel's Receiver documents and re-exports these members.
template <class State, class T>
class SingleReceiver : protected UniqueEnd<State, DropReceiver> {
 public:
  using ReceiveResult = Result<T, WaitError>;

  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_receive(CompletionToken&& token = {}) {
    return initiate(std::nullopt, std::forward<CompletionToken>(token));
  }

  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_receive_for(SteadyClock::duration timeout, CompletionToken&& token = {}) {
    return initiate(this->state_->clock.deadline_after(timeout), std::forward<CompletionToken>(token));
  }

  ReceiveResult try_receive() { return this->state_->try_receive(); }

  std::size_t waiter_count() const { return this->state_->waiter_count(); }

 protected:
  using UniqueEnd<State, DropReceiver>::UniqueEnd;

 private:
  template <class CompletionToken>
  auto initiate(std::optional<SteadyClock::time_point> deadline, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(ReceiveResult)>(
        [](auto handler, std::shared_ptr<State> state, std::optional<SteadyClock::time_point> deadline) {
          state->start_receive(make_waiter<ReceiveResult, std::optional<T>>(std::move(handler)), deadline);
        },
        token, this->state_, deadline);
  }
};

}  // namespace drovelith::detail
