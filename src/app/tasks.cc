#include "app/tasks.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "client/text.h"

namespace larkspan {
namespace {

// An exception's text can be anything; the log gets one line of bounded length.
void log_task_fault(std::string_view what) noexcept {
  try {
    std::string line = "task ended by an exception: " + first_code_points(utf8_lossy(what), 300);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    std::fputs("task ended by an exception\n", stderr);
  }
}

}  // namespace

void run_guarded(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    log_task_fault(e.what());
  } catch (...) {
    log_task_fault("an exception that is not a std::exception");
  }
}

ElasticPool::ElasticPool(std::size_t max_threads) : max_threads_(max_threads) {}

ElasticPool::~ElasticPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ElasticPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  // Every queued job beyond the idle workers needs a worker of its own while room remains.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void ElasticPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = nullptr;  // what the job holds is released before the worker waits again
    lock.lock();
  }
}

// Hundreds of command tasks may wait on the network at once (the API race alone starts one per
// catalogue host and per origin); the caps only guard against a runaway.
TaskRuntime::TaskRuntime() : tasks_(1024), blocking_(256) {}

void TaskRuntime::spawn(std::function<void()> job) { tasks_.submit(std::move(job)); }

void TaskRuntime::spawn_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

TaskRuntime& runtime() {
  static TaskRuntime* rt = new TaskRuntime();  // never destroyed, see the header
  return *rt;
}

void Notify::notify_waiters() {
  {
    std::lock_guard lock(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

std::uint64_t Notify::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

void Notify::wait() { wait_since(epoch()); }

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  return wait_since_for(epoch(), timeout);
}

void Notify::wait_since(std::uint64_t seen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return epoch_ != seen; });
}

bool Notify::wait_since_for(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return epoch_ != seen; });
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace larkspan
