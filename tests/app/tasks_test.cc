#include "app/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkspan {
namespace {

TEST(TaskRuntime, BlockingTasksDoNotStarveEachOther) {
  // 300 tasks that each wait until all of them have started: only a pool that really runs
  // them side by side gets past the latch.
  TaskRuntime rt;
  constexpr int kTasks = 300;
  std::latch all_started(kTasks);
  std::latch all_done(kTasks);
  std::vector<std::atomic<int>> runs(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&, i] {
      runs[i].fetch_add(1);
      all_started.arrive_and_wait();
      all_done.count_down();
    });
  }
  all_done.wait();
  for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

TEST(TaskRuntime, BlockingPoolRunsWhileTasksWaitOnIt) {
  TaskRuntime rt;
  std::latch done(50);
  for (int i = 0; i < 50; ++i) {
    rt.spawn([&rt, &done, i] {
      EXPECT_EQ(rt.run_blocking([i] { return i * 2; }), i * 2);
      done.count_down();
    });
  }
  done.wait();
}

// Counts a latch down when the job that holds it is released: after the job ran, and after
// the pool logged what escaped from it.
struct CountOnRelease {
  std::latch& latch;
  ~CountOnRelease() { latch.count_down(); }
};

TEST(TaskRuntime, AnExceptionEndsItsTaskAndIsLoggedInOneLine) {
  TaskRuntime rt;
  testing::internal::CaptureStderr();
  std::latch faults(2);
  rt.spawn([mark = std::make_shared<CountOnRelease>(faults)] {
    throw std::runtime_error("first line\nsecond line");
  });
  rt.spawn_blocking([mark = std::make_shared<CountOnRelease>(faults)] { throw 42; });
  faults.wait();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("task ended by an exception: first line second line\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("task ended by an exception: an exception that is not a std::exception\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;

  // Both pools go on with later jobs, on the threads that saw the faults as well.
  std::latch after(2);
  rt.spawn([&] { after.count_down(); });
  rt.spawn_blocking([&] { after.count_down(); });
  after.wait();

  // A result handed over by run_blocking carries its exception to the task that waits for it.
  std::promise<std::string> seen;
  rt.spawn([&] {
    try {
      rt.run_blocking([]() -> int { throw std::logic_error("blocking step failed"); });
      seen.set_value("no exception");
    } catch (const std::logic_error& e) {
      seen.set_value(e.what());
    }
  });
  EXPECT_EQ(seen.get_future().get(), "blocking step failed");
}

TEST(Notify, WakesOnlyCurrentWaiters) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  std::latch ready(3);
  const auto before = n.epoch();
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ready.count_down();
      n.wait_since(before);
      woken.fetch_add(1);
    });
  }
  ready.wait();
  n.notify_waiters();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  // A waiter that starts after the wake-up is not woken by it.
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(30)));
}

}  // namespace
}  // namespace larkspan
