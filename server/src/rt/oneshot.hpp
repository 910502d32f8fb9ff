#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.hpp"

namespace velk::rt {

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

  // Ends the channel with a value (true) or closed (false) and wakes a waiting receiver. Returns
  // false when the receiver is already gone.
  bool complete(bool has_value) noexcept;
  void drop_receiver() noexcept;
  // Completes once complete() has run; yields whether a value was sent.
  boost::asio::awaitable<bool> wait();

  // Wakes `waiter` at once when the channel has ended, otherwise parks it; used by wait().
  void admit(Waiter* waiter) noexcept;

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

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    void drop() noexcept {
      if (state_) std::exchange(state_, nullptr)->drop_receiver();
    }
    std::shared_ptr<State> state_;
  };

  // A connected sender and receiver.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace velk::rt
