#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.hpp"

namespace velk::rt {

namespace detail {
class OneShotCore;
}  // namespace detail

// Wake-ups of several channels delivered together. A send into a batch stores its value at once
// but holds back the receiver's resumption until release() (or the batch's destruction): then
// the receivers that wait on one executor resume in one posted run, one after another in the
// order of their sends, so that waking n tasks costs one post per executor instead of n posts
// (and up to n thread wake-ups). The post is deferred: released on a thread of that executor,
// the run follows there once the releasing handler returns, waking no other thread. A receiver that did not wait yet finds its value at once, as
// with a plain send. Not synchronised: one task uses it at a time. release() never suspends and
// never runs a receiver on the caller's stack.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { release(); }

  // Posts the wake-ups collected so far, one post per executor; the batch is empty afterwards
  // and may collect again.
  void release() noexcept;

 private:
  friend class detail::OneShotCore;
  detail::WaiterList waiters_;
};

namespace detail {

// The synchronisation of one channel; the value itself lives in OneShotState<T>. The sender
// writes the value before complete(), the receiver reads it after wait() returned true, and the
// mutex orders the two.
class OneShotCore {
 public:
  OneShotCore() = default;
  OneShotCore(const OneShotCore&) = delete;
  OneShotCore& operator=(const OneShotCore&) = delete;
  ~OneShotCore();

  // Ends the channel with a value (true) or closed (false) and wakes a waiting receiver, or
  // hands its wake-up to `batch` when one is given. Returns false when the receiver is already
  // gone.
  bool complete(bool has_value, WakeBatch* batch = nullptr) noexcept;
  void drop_receiver() noexcept;
  // Completes once complete() has run; yields whether a value was sent.
  boost::asio::awaitable<bool> wait();
  // Completes once complete() has run (true) or when `timeout` has passed first (false); the
  // channel is unchanged by a timeout. `self` keeps the channel alive for the timer.
  static boost::asio::awaitable<bool> wait_for(std::shared_ptr<OneShotCore> self,
                                               std::chrono::steady_clock::duration timeout);

  // Wakes `waiter` at once when the channel has ended, otherwise parks it; used by wait().
  void admit(Waiter* waiter) noexcept;
  // Takes `waiter` back when it is still parked (the caller then owns it); false when
  // complete() has taken it and will wake it.
  [[nodiscard]] bool withdraw(Waiter* waiter) noexcept;

 private:
  std::mutex mutex_;
  bool done_ = false;
  bool has_value_ = false;
  bool receiver_gone_ = false;
  Waiter* waiter_ = nullptr;
};

template <class T>
struct OneShotState : OneShotCore {
  std::optional<T> value;
};

}  // namespace detail

// A channel that carries at most one value from one sender to one receiver. A sender destroyed
// without sending closes the channel, and the receiver learns of it. Both ends may live on
// different tasks and threads.
//
//   auto [tx, rx] = rt::OneShot<Status>::make();
//   tx.send(Status{});                       // elsewhere
//   std::optional<Status> got = co_await rx.receive();   // nullopt: closed
template <class T>
class OneShot {
  using State = detail::OneShotState<T>;

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers `value`. Returns false, dropping the value, when the receiver is gone or this
    // sender has already sent. Never suspends.
    bool send(T value) {
      if (!state_) return false;
      std::shared_ptr<State> state = std::move(state_);
      state->value.emplace(std::move(value));
      return state->complete(true);
    }
    // The same, with the receiver's wake-up left to `batch`.
    bool send(T value, WakeBatch& batch) {
      if (!state_) return false;
      std::shared_ptr<State> state = std::move(state_);
      state->value.emplace(std::move(value));
      return state->complete(true, &batch);
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    void close() noexcept {
      if (state_) std::exchange(state_, nullptr)->complete(false);
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        drop();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { drop(); }

    // Completes when the sender has sent (the value) or is gone without sending (nullopt). The
    // value is handed out once; a second call yields nullopt.
    boost::asio::awaitable<std::optional<T>> receive() {
      std::shared_ptr<State> state = state_;
      if (!state) co_return std::nullopt;
      const bool has_value = co_await state->wait();
      if (!has_value || !state->value) co_return std::nullopt;
      std::optional<T> out(std::move(*state->value));
      state->value.reset();
      co_return out;
    }

    // Completes when the channel has ended, sent or closed (true; receive() then completes at
    // once), or when `timeout` has passed first (false; the channel stays as it was and may be
    // waited on again). True at once for a receiver that has been moved from.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) {
      if (!state_) return ended_at_once();
      return detail::OneShotCore::wait_for(state_, timeout);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    void drop() noexcept {
      if (state_) std::exchange(state_, nullptr)->drop_receiver();
    }
    static boost::asio::awaitable<bool> ended_at_once() { co_return true; }
    std::shared_ptr<State> state_;
  };

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velk::rt
