// A bounded many-producer, one-consumer channel for handing results of tasks to the task that
// waits for the first good one. The channel closes for the receiver when every sender is gone;
// the receiver closes it for the senders when it wants no more, and a late result is dropped.
//
// Use:
//   auto [tx, rx] = make_channel<Outcome>(racers.size());
//   for (...) runtime.spawn([tx] { tx.send(work()); });  // each task holds a copy of tx
//   tx = {};                                             // drop our own sender
//   while (auto got = rx.receive()) { ... rx.close(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace larkspan {

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable changed;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_closed = false;
};

}  // namespace channel_detail

/// The sending side; copies share the channel. The last copy gone ends the channel for the
/// receiver. A default-made sender is not connected.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    detach();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  /// Waits for room and queues the value. False when the receiver has closed: the value is
  /// dropped.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    state_->changed.wait(
        lock, [&] { return state_->receiver_closed || state_->queue.size() < state_->capacity; });
    if (state_->receiver_closed) return false;
    state_->queue.push_back(std::move(value));
    state_->changed.notify_all();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

/// The receiving side (one owner). Destroying it closes the channel for the senders.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) close();
  }

  /// The next value in arrival order; none once every sender is gone and nothing is queued.
  std::optional<T> receive() { return receive_until(std::nullopt); }

  /// As receive(), but none as well when the deadline passes first.
  std::optional<T> receive_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (deadline) {
      if (!state_->changed.wait_until(lock, *deadline, ready)) return std::nullopt;
    } else {
      state_->changed.wait(lock, ready);
    }
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->changed.notify_all();
    return value;
  }

  /// Tells the senders that no more values are wanted: queued values are dropped, senders
  /// waiting for room return, and later sends drop their value.
  void close() {
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_closed = true;
      state_->queue.clear();
    }
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

/// A channel with room for `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace larkspan
