#include "platform/Threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "platform/Exceptions.h"

namespace travo {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ThreadsEvent, WaitTimesOutAndWakesUp) {
  TEvent event;
  auto start = Clock::now();
  EXPECT_EQ(event.WaitFor(60), wrTimeout);
  EXPECT_GE(MsSince(start), 60);

  start = Clock::now();
  TThread setter([&](TThread& self) {
    if (!self.WaitForStop(50)) event.SetEvent();
  });
  setter.Start();
  EXPECT_EQ(event.WaitFor(30000), wrSignaled);
  EXPECT_LT(MsSince(start), 10000);  // woken by the setter, long before the timeout
  setter.Join();
  EXPECT_EQ(event.WaitFor(0), wrSignaled);  // manual reset: stays set
  event.ResetEvent();
  EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(ThreadsEvent, AutoResetWakesOneWaiter) {
  TEvent event(false, true);
  EXPECT_EQ(event.WaitFor(0), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);  // consumed by the first wait

  std::atomic<int> woken{0};
  TThread a([&](TThread&) { if (event.WaitFor(3000) == wrSignaled) ++woken; });
  TThread b([&](TThread&) { if (event.WaitFor(3000) == wrSignaled) ++woken; });
  a.Start();
  b.Start();
  event.SetEvent();
  for (int i = 0; i < 500 && woken.load() == 0; ++i) Sleep(10);
  Sleep(50);  // time for a second, wrong wake-up to show
  EXPECT_EQ(woken.load(), 1);
  event.SetEvent();
  a.Join();
  b.Join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(ThreadsThread, StopsPromptlyAndJoins) {
  std::atomic<int> passes{0};
  TThread worker([&](TThread& self) {
    while (!self.WaitForStop(30000)) ++passes;  // a validation loop with a long period
  });
  EXPECT_FALSE(worker.Running());
  worker.Start();
  EXPECT_TRUE(worker.Running());
  EXPECT_THROW(worker.Start(), EAssertionFailed);
  auto start = Clock::now();
  worker.StopAndJoin();
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_FALSE(worker.Running());
  EXPECT_TRUE(worker.Terminated());
  EXPECT_EQ(passes.load(), 0);
  worker.Join();  // again: nothing to wait for
}

TEST(ThreadsThread, DestructorStopsARunningThreadAndExceptionsStayInside) {
  std::atomic<bool> ended{false};
  {
    TThread worker([&](TThread& self) {
      self.WaitForStop(INFINITE);
      ended = true;
    });
    worker.Start();
  }
  EXPECT_TRUE(ended.load());

  TThread failing([](TThread&) { throw std::runtime_error("boom"); });
  failing.Start();
  failing.Join();
  ASSERT_TRUE(failing.FatalException());
  EXPECT_THROW(std::rethrow_exception(failing.FatalException()), std::runtime_error);
}

TEST(ThreadsThread, StackSizeIsHonoured) {
  size_t stack = 0;
  TThread worker(
      [&](TThread&) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
        }
      },
      4 * 1024 * 1024);
  worker.Start();
  worker.Join();
  EXPECT_GE(stack, size_t{4 * 1024 * 1024});
}

// A child forked while a worker runs and while the worker holds a lock: the fork handler keeps
// the lock consistent, and the child neither waits for the parent's thread nor deadlocks.
TEST(ThreadsFork, ChildForgetsThreadsAndResetsState) {
  std::mutex lock;
  std::atomic<int> prepared{0};
  std::atomic<int> inParent{0};
  bool childRan = false;
  TForkHandler handler([&] { lock.lock(); ++prepared; },
                       [&] { ++inParent; lock.unlock(); },
                       [&] { childRan = true; lock.unlock(); });

  TThread worker([&](TThread& self) {
    while (!self.Terminated()) {
      std::lock_guard<std::mutex> guard(lock);
      self.WaitForStop(1);
    }
  });
  worker.Start();
  Sleep(20);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (!childRan) code = 1;
    if (worker.Running()) code = 2;
    worker.StopAndJoin();  // must return at once: the thread is not in this process
    if (!lock.try_lock()) code = 3;
    TEvent event;  // events still work in the child
    event.SetEvent();
    if (event.WaitFor(0) != wrSignaled) code = 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_EQ(inParent.load(), 1);
  EXPECT_TRUE(worker.Running());  // the parent's thread is untouched
  worker.StopAndJoin();
}

}  // namespace
}  // namespace travo
