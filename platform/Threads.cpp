#include "platform/Threads.h"

#include <limits.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"

namespace travo {

// TEvent ----------------------------------------------------------------------------------------

TEvent::TEvent(bool manualReset, bool initialState)
    : manualReset_(manualReset),
      signaled_(initialState),
      mutex_(std::make_unique<std::mutex>()),
      condition_(std::make_unique<std::condition_variable>()) {}

void TEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    signaled_ = true;
  }
  if (manualReset_) {
    condition_->notify_all();
  } else {
    condition_->notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(*mutex_);
  signaled_ = false;
}

bool TEvent::IsSet() {
  std::lock_guard<std::mutex> lock(*mutex_);
  return signaled_;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(*mutex_);
  auto isSignaled = [this] { return signaled_; };
  if (timeoutMs == INFINITE) {
    condition_->wait(lock, isSignaled);
  } else if (!condition_->wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignaled)) {
    return wrTimeout;
  }
  if (!manualReset_) signaled_ = false;
  return wrSignaled;
}

void TEvent::ResetAfterFork() {
  // The inherited objects may be locked by a thread that does not exist in the child: they are
  // abandoned (deliberately leaked), never unlocked or destroyed.
  (void)mutex_.release();
  (void)condition_.release();
  mutex_ = std::make_unique<std::mutex>();
  condition_ = std::make_unique<std::condition_variable>();
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Fork handlers and the live threads --------------------------------------------------------------

namespace {

struct ForkEntry {
  uint64_t id;
  std::function<void()> prepare;
  std::function<void()> parent;
  std::function<void()> child;
};

// The process-wide registry. Its lock is held from the prepare step of a fork to the parent or
// child step, so that the lists are consistent in both processes.
struct ForkRegistry {
  std::mutex mutex;
  std::vector<ForkEntry> entries;
  std::vector<TThread*> threads;
  uint64_t nextId = 1;
};

ForkRegistry& Registry() {
  static TNoDestructor<ForkRegistry> registry;
  return *registry.get();
}

// A callback must not let an exception cross the C boundary of pthread_atfork.
void RunQuietly(const std::function<void()>& callback) {
  if (!callback) return;
  try {
    callback();
  } catch (...) {
  }
}

void PrepareFork() {
  ForkRegistry& registry = Registry();
  registry.mutex.lock();
  for (auto it = registry.entries.rbegin(); it != registry.entries.rend(); ++it) {
    RunQuietly(it->prepare);
  }
}

void AfterForkInParent() {
  ForkRegistry& registry = Registry();
  for (const ForkEntry& entry : registry.entries) RunQuietly(entry.parent);
  registry.mutex.unlock();
}

void AfterForkInChild();

void InstallForkHooks() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(PrepareFork, AfterForkInParent, AfterForkInChild); });
}

}  // namespace

// Called in the child with the registry lock held: the threads of the parent do not exist here.
void ForgetThreadsInForkedChild() {
  for (TThread* thread : Registry().threads) {
    if (thread->started_ && !thread->joined_) thread->orphaned_ = true;
    thread->running_.store(false, std::memory_order_release);
    thread->stopEvent_.ResetAfterFork();
  }
}

namespace {
void AfterForkInChild() {
  ForkRegistry& registry = Registry();
  ForgetThreadsInForkedChild();
  for (const ForkEntry& entry : registry.entries) RunQuietly(entry.child);
  registry.mutex.unlock();  // locked by this very thread in PrepareFork
}
}  // namespace

TForkHandler::TForkHandler(std::function<void()> prepare, std::function<void()> parent,
                           std::function<void()> child) {
  InstallForkHooks();
  ForkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  id_ = registry.nextId++;
  registry.entries.push_back({id_, std::move(prepare), std::move(parent), std::move(child)});
}

TForkHandler::~TForkHandler() {
  ForkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& entries = registry.entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [this](const ForkEntry& e) { return e.id == id_; }),
                entries.end());
}

// TThread ---------------------------------------------------------------------------------------

TThread::TThread(Body body, size_t stackSize) : body_(std::move(body)), stackSize_(stackSize) {
  InstallForkHooks();
  ForkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.threads.push_back(this);
}

TThread::~TThread() {
  if (started_ && !joined_ && !orphaned_) {
    Stop();
    if (pthread_equal(pthread_self(), handle_)) {
      pthread_detach(handle_);  // destroyed by its own body: nobody can wait for it
    } else {
      pthread_join(handle_, nullptr);
    }
  }
  ForkRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& threads = registry.threads;
  threads.erase(std::remove(threads.begin(), threads.end(), this), threads.end());
}

void* TThread::Entry(void* self) {
  auto* thread = static_cast<TThread*>(self);
  try {
    thread->body_(*thread);
  } catch (...) {
    thread->fatal_ = std::current_exception();
  }
  thread->running_.store(false, std::memory_order_release);
  return nullptr;
}

void TThread::Start() {
  TRAVO_ASSERT_MSG(!started_, "Thread already started");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize_ > 0) {
    pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize_, PTHREAD_STACK_MIN));
  }
  // The thread takes no signals: they belong to the process's main thread (the interpreter's).
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  running_.store(true, std::memory_order_release);
  int rc = pthread_create(&handle_, &attr, &TThread::Entry, this);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    running_.store(false, std::memory_order_release);
    throw EOSError(Format("Cannot create thread. %s", {SysErrorMessage(rc)}), rc);
  }
  started_ = true;
}

void TThread::Stop() {
  terminated_.store(true, std::memory_order_release);
  stopEvent_.SetEvent();
}

void TThread::Join() {
  if (!started_ || joined_ || orphaned_) return;
  TRAVO_ASSERT_MSG(!pthread_equal(pthread_self(), handle_), "A thread cannot join itself");
  pthread_join(handle_, nullptr);
  joined_ = true;
}

bool TThread::WaitForStop(uint32_t timeoutMs) {
  if (Terminated()) return true;
  return stopEvent_.WaitFor(timeoutMs) == wrSignaled || Terminated();
}

}  // namespace travo
