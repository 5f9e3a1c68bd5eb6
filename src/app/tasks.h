// The asynchronous run time: a task pool for command bodies and the prefetch, and a separate
// blocking pool for long blocking steps. Both grow a thread whenever every thread is busy, so a
// task that blocks on HTTP never holds up another task, and neither pool can starve the other.
//
// An exception that escapes a job ends that job only: it is logged in one line on standard
// error and the worker goes on with the next job. Tasks that must answer someone (a command's
// reply, a prefetch's waiters) still catch or clean up for themselves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace larkspan {

/// A set of worker threads that grows up to `max_threads` when no worker is idle.
class ElasticPool {
 public:
  explicit ElasticPool(std::size_t max_threads);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  /// Queues the job; an idle worker takes it, or a new worker is started for it.
  void submit(std::function<void()> job);

  /// Number of worker threads started so far.
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class TaskRuntime {
 public:
  TaskRuntime();
  virtual ~TaskRuntime() = default;

  /// Runs the job as a task. Tasks run concurrently; each runs exactly once. Virtual so that a
  /// test can inject faults into the tasks a subsystem starts.
  virtual void spawn(std::function<void()> job);

  /// Runs the job on the blocking pool.
  virtual void spawn_blocking(std::function<void()> job);

  /// Runs f on the blocking pool and waits for its result (for a task that hands a blocking
  /// step over).
  template <class F>
  auto run_blocking(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return fut.get();
  }

 private:
  ElasticPool tasks_;
  ElasticPool blocking_;
};

/// The process's run time, created on first use and never torn down: tasks still running at
/// exit end with the process.
TaskRuntime& runtime();

/// Runs a job of a pool: an exception that escapes it is logged in one line on standard error
/// ("task ended by an exception: " and its text) and goes no further.
void run_guarded(const std::function<void()>& job) noexcept;

/// A wake-up that reaches every task waiting at the moment it is given; a task that starts
/// waiting afterwards waits for the next one.
class Notify {
 public:
  /// Wakes every current waiter.
  void notify_waiters();

  /// Waits for the next notify_waiters().
  void wait();

  /// Waits at most `timeout`; true when woken.
  bool wait_for(std::chrono::milliseconds timeout);

  /// The wake-ups given so far. A waiter that read it before checking a condition can wait
  /// with wait_since() without missing a wake-up given in between.
  std::uint64_t epoch() const;
  void wait_since(std::uint64_t seen);
  bool wait_since_for(std::uint64_t seen, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t epoch_ = 0;
};

/// A bounded sleep of a polling loop.
void sleep_for(std::chrono::milliseconds d);

}  // namespace larkspan
