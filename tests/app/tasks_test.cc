#include "app/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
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
