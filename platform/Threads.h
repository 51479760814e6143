// Thread primitives: an event with timed waits, a thread that can be told to stop and be joined,
// a sleep, and fork handlers so that a forked child does not inherit a thread or a lock it can
// never see released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <pthread.h>

namespace travo {

constexpr uint32_t INFINITE = 0xFFFFFFFF;

enum TWaitResult : uint8_t { wrSignaled = 0, wrTimeout = 1 };

// A manual-reset (stays set until ResetEvent) or auto-reset (one waiter consumes it) event.
class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or `timeoutMs` milliseconds have passed (INFINITE: no limit).
  TWaitResult WaitFor(uint32_t timeoutMs);
  bool IsSet();

  // In a forked child: a new lock and condition, keeping the signalled state, without touching
  // the inherited lock, which a thread of the parent may have held at the fork (it is abandoned).
  void ResetAfterFork();

 private:
  bool manualReset_;
  bool signaled_;
  std::unique_ptr<std::mutex> mutex_;
  std::unique_ptr<std::condition_variable> condition_;
};

// Suspends the calling thread for at least `ms` milliseconds.
void Sleep(uint32_t ms);

// A thread running one body. Start runs it; Stop asks it to end (Terminated() becomes true and
// the stop event is set, which ends WaitForStop early); Join waits for it. The destructor stops
// and joins a running thread, so an owner whose body uses the owner's own members stops and joins
// in its destructor before those members go. In a forked child every thread object of the parent
// is marked gone: Join and the destructor then neither wait nor touch the inherited state.
class TThread {
 public:
  using Body = std::function<void(TThread&)>;

  // stackSize 0: the system's default stack.
  explicit TThread(Body body, size_t stackSize = 0);
  ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread; a failure raises EOSError "Cannot create thread. %s". Starting a thread
  // that was started before raises EAssertionFailed.
  void Start();
  void Stop();
  // Waits for the body to end; at once when it was never started, has been joined, or belongs to
  // the parent of a forked child. Joining from the thread itself raises EAssertionFailed.
  void Join();
  void StopAndJoin() {
    Stop();
    Join();
  }

  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Waits up to timeoutMs for Stop; true when the thread has been told to stop.
  bool WaitForStop(uint32_t timeoutMs);
  // What the body raised, if anything (the thread catches it so that it cannot end the process).
  // Read it after Join.
  std::exception_ptr FatalException() const { return fatal_; }

 private:
  static void* Entry(void* self);
  friend void ForgetThreadsInForkedChild();

  Body body_;
  size_t stackSize_;
  TEvent stopEvent_{true, false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
  bool joined_ = false;
  bool orphaned_ = false;  // created by a parent process before fork
  pthread_t handle_{};
  std::exception_ptr fatal_;
};

// Callbacks around fork(): `prepare` in the forking thread before the fork (take the locks whose
// state the child must find consistent), `parent` in the parent afterwards (release them), `child`
// in the child (release or rebuild them; forget threads and connections that do not exist there).
// Any callback may be empty. Prepare callbacks run in reverse order of registration, the others in
// order. A callback must not register or unregister fork handlers.
class TForkHandler {
 public:
  TForkHandler(std::function<void()> prepare, std::function<void()> parent,
               std::function<void()> child);
  ~TForkHandler();  // unregisters
  TForkHandler(const TForkHandler&) = delete;
  TForkHandler& operator=(const TForkHandler&) = delete;

 private:
  uint64_t id_;
};

// A process-wide object that is never destroyed: objects destroyed during static destruction, in
// any order, and fork handlers running at exit can still reach it.
template <typename T>
class TNoDestructor {
 public:
  template <typename... Args>
  explicit TNoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  TNoDestructor(const TNoDestructor&) = delete;
  TNoDestructor& operator=(const TNoDestructor&) = delete;
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace travo
