#include "python/Python_ConnectionPool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "python/Python_Module.h"
#include "tests/access/TestProvider.h"

namespace travo {
namespace {

using namespace testprov;

// A test connection that counts live objects.
class TCountedConnection : public TTestConnection {
 public:
  explicit TCountedConnection(std::shared_ptr<TMemDatabase> db) : TTestConnection(std::move(db)) {
    ++Live;
  }
  ~TCountedConnection() override { --Live; }
  static inline std::atomic<int> Live{0};
};

int CountLog(const TMemDatabase& db, const std::string& entry) {
  return static_cast<int>(std::count(db.Log.begin(), db.Log.end(), entry));
}

// What the connection object does on connect: its own framework connection, the pooling step,
// then connecting whatever connection it ends up with unless it came from the pool open.
struct TOpened {
  std::unique_ptr<TCRConnection> Connection;
  bool Pooled = false;
};

TOpened Open(TPythonConnectionPooling& pooling, const std::shared_ptr<TMemDatabase>& db,
             const TPoolingRequest& request, TCRConnectionParameters& parameters) {
  TOpened result;
  result.Connection = CreateConnection<TCountedConnection>(db);
  result.Pooled = ApplyPooling(pooling, request, result.Connection, parameters);
  if (!result.Pooled) result.Connection->Connect(request.ConnectionText);
  return result;
}

TPoolingRequest Request(const std::string& text, int32_t poolId = 0, bool disable = false) {
  TPoolingRequest request;
  request.ConnectionText = text;
  request.PoolId = poolId;
  request.DisablePooling = disable;
  return request;
}

const TCRConnectionPoolManagerClass& Manager() { return TPythonConnectionPoolManager::Class(); }

class PythonConnectionPool : public ::testing::Test {
 protected:
  void SetUp() override { FreePoolManagerList(); }
  void TearDown() override {
    FreePoolManagerList();
    EXPECT_EQ(TCountedConnection::Live.load(), 0) << "a connection was neither kept nor freed";
  }
  std::shared_ptr<TMemDatabase> Db = std::make_shared<TMemDatabase>();
};

TEST_F(PythonConnectionPool, SettingsPerPoolId) {
  TPythonConnectionPooling pooling;
  EXPECT_FALSE(pooling.Enabled);
  EXPECT_EQ(pooling.Pools.Count(), 1u);  // pool id 0, with the defaults
  const TPythonConnectionPool& zero = pooling.GetPool(0);
  EXPECT_EQ(zero.PoolId, 0);
  EXPECT_EQ(zero.MinPoolSize, 0);
  EXPECT_EQ(zero.MaxPoolSize, 100);
  EXPECT_EQ(zero.ConnectionLifetime, 0);
  EXPECT_FALSE(zero.Validate);

  TPythonConnectionPool& five = pooling.GetPool(5);  // added with the defaults
  EXPECT_EQ(pooling.Pools.Count(), 2u);
  EXPECT_EQ(five.PoolId, 5);
  EXPECT_EQ(five.MaxPoolSize, 100);
  five.MaxPoolSize = 2;
  EXPECT_EQ(&pooling.GetPool(5), &five);
  EXPECT_EQ(pooling.GetPool(5).MaxPoolSize, 2);

  TPythonConnectionPool& added = pooling.AddPool(7, 1, 3, 500, true);
  EXPECT_EQ(added.MinPoolSize, 1);
  EXPECT_EQ(added.MaxPoolSize, 3);
  EXPECT_EQ(added.ConnectionLifetime, 500);
  EXPECT_TRUE(added.Validate);
  try {
    pooling.AddPool(7, 0, 100, 0, false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "A pool with PoolId = 7 already exists");
  }
  EXPECT_EQ(pooling.GetPool(7).MaxPoolSize, 3);
}

TEST_F(PythonConnectionPool, NothingHappensWithPoolingOffOrDisabled) {
  TPythonConnectionPooling pooling;
  TCRConnectionParameters parameters;
  TOpened off = Open(pooling, Db, Request("Database=/srv/a"), parameters);
  EXPECT_FALSE(off.Pooled);
  EXPECT_EQ(off.Connection->Pool, nullptr);
  EXPECT_EQ(Manager().FindManager(), nullptr);
  EXPECT_TRUE(parameters.ConnectionString.empty());

  pooling.Enabled = true;
  TOpened disabled = Open(pooling, Db, Request("Database=/srv/a", 0, true), parameters);
  EXPECT_FALSE(disabled.Pooled);
  EXPECT_EQ(disabled.Connection->Pool, nullptr);
  EXPECT_EQ(Manager().FindManager(), nullptr);
  // Closing such a connection closes it.
  disabled.Connection->Disconnect();
  disabled.Connection.reset();
  off.Connection.reset();
  EXPECT_EQ(CountLog(*Db, "DISCONNECT"), 2);
}

TEST_F(PythonConnectionPool, OwnConnectionJoinsThePoolAndIsHandedOutAgain) {
  TPythonConnectionPooling pooling;
  pooling.Enabled = true;
  pooling.GetPool(3).MaxPoolSize = 2;
  pooling.GetPool(3).ConnectionLifetime = 60000;
  TCRConnectionParameters parameters;
  TOpened first = Open(pooling, Db, Request("Database=/srv/a", 3), parameters);
  EXPECT_FALSE(first.Pooled);  // nothing idle yet: its own connection, attached to the pool
  ASSERT_NE(first.Connection->Pool, nullptr);
  EXPECT_EQ(parameters.ConnectionString, "Database=/srv/a");
  EXPECT_EQ(parameters.PoolId, 3);
  EXPECT_EQ(parameters.MinPoolSize, 0);
  EXPECT_EQ(parameters.MaxPoolSize, 2);
  EXPECT_EQ(parameters.ConnectionLifeTime, 60000);
  EXPECT_FALSE(parameters.Validate);
  EXPECT_EQ(parameters.ResultPool, nullptr);  // the connection holds the pool, not the parameters
  auto manager = Manager().FindManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->PoolCount(), 1);
  EXPECT_EQ(TCROverflowConnectionPoolManager::Class().FindManager(), nullptr);

  // Closing returns it to the pool, open.
  const TCRConnection* address = first.Connection.get();
  ReturnConnectionToPool(std::move(first.Connection));
  EXPECT_EQ(CountLog(*Db, "DISCONNECT"), 0);
  EXPECT_EQ(TCountedConnection::Live.load(), 1);

  // The next connect with the same text and settings takes it; its own connection is freed.
  TCRConnectionParameters again;
  TOpened second = Open(pooling, Db, Request("Database=/srv/a", 3), again);
  EXPECT_TRUE(second.Pooled);
  EXPECT_EQ(second.Connection.get(), address);
  EXPECT_TRUE(second.Connection->GetConnected());
  EXPECT_EQ(TCountedConnection::Live.load(), 1);
  EXPECT_EQ(CountLog(*Db, "CONNECT "), 1);  // connected once

  // Another text, another pool id or a changed setting: another pool, nothing idle there.
  TCRConnectionParameters p1, p2, p3;
  TOpened otherText = Open(pooling, Db, Request("Database=/srv/b", 3), p1);
  TOpened otherId = Open(pooling, Db, Request("Database=/srv/a", 4), p2);
  ReturnConnectionToPool(std::move(second.Connection));
  pooling.GetPool(3).Validate = true;
  TOpened changed = Open(pooling, Db, Request("Database=/srv/a", 3), p3);
  EXPECT_FALSE(otherText.Pooled);
  EXPECT_FALSE(otherId.Pooled);
  EXPECT_FALSE(changed.Pooled);
  EXPECT_EQ(manager->PoolCount(), 4);
  ReturnConnectionToPool(std::move(otherText.Connection));
  ReturnConnectionToPool(std::move(otherId.Connection));
  ReturnConnectionToPool(std::move(changed.Connection));
  EXPECT_EQ(CountLog(*Db, "DISCONNECT"), 0);
  manager.reset();
  FreePoolManagerList();  // closes the idle ones
  EXPECT_EQ(CountLog(*Db, "DISCONNECT"), 4);
}

TEST_F(PythonConnectionPool, MaximumSizeLimitsOnlyTheIdleConnections) {
  TPythonConnectionPooling pooling;
  pooling.Enabled = true;
  pooling.GetPool(0).MaxPoolSize = 2;
  std::vector<TOpened> open;
  TCRConnectionParameters parameters;
  for (int i = 0; i < 5; ++i)
    open.push_back(Open(pooling, Db, Request("Database=/srv/a"), parameters));
  for (auto& o : open) EXPECT_FALSE(o.Pooled);
  EXPECT_EQ(TCountedConnection::Live.load(), 5);
  for (auto& o : open) ReturnConnectionToPool(std::move(o.Connection));
  EXPECT_EQ(TCountedConnection::Live.load(), 2);  // two stay idle, three are closed
  EXPECT_EQ(CountLog(*Db, "DISCONNECT"), 3);

  pooling.GetPool(1).MaxPoolSize = 0;  // keeps nothing
  TOpened none = Open(pooling, Db, Request("Database=/srv/a", 1), parameters);
  ReturnConnectionToPool(std::move(none.Connection));
  EXPECT_EQ(CountLog(*Db, "DISCONNECT"), 4);
}

TEST_F(PythonConnectionPool, ConnectionThatNeverConnectedIsNotKept) {
  TPythonConnectionPooling pooling;
  pooling.Enabled = true;
  TCRConnectionParameters parameters;
  std::unique_ptr<TCRConnection> own = CreateConnection<TCountedConnection>(Db);
  EXPECT_FALSE(ApplyPooling(pooling, Request("Database=/srv/a"), own, parameters));
  // Its connect failed: closing it must not leave it idle for the next user.
  ReturnConnectionToPool(std::move(own));
  EXPECT_EQ(TCountedConnection::Live.load(), 0);
  TCRConnectionParameters again;
  TOpened next = Open(pooling, Db, Request("Database=/srv/a"), again);
  EXPECT_FALSE(next.Pooled);
  ReturnConnectionToPool(std::move(next.Connection));
}

TEST_F(PythonConnectionPool, ModuleObjectsShareTheManagers) {
  TPythonConnectionPooling pooling;
  pooling.Enabled = true;
  TCRConnectionParameters parameters;
  TOpened open = Open(pooling, Db, Request("Database=/srv/a"), parameters);
  ASSERT_NE(Manager().FindManager(), nullptr);
  // A second module object (another import) that goes away leaves the managers to the module
  // object that remains.
  PyObject* second = CreatePythonModule([]() -> std::unique_ptr<TPythonModuleType> {
    return std::make_unique<TPythonTravoModuleType>();
  });
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CurrentModule()->PythonObject(), second);
  Py_DECREF(second);
  PyGC_Collect();  // its functions refer back to it
  EXPECT_NE(CurrentModule(), nullptr);
  EXPECT_NE(CurrentModule()->PythonObject(), second);
  EXPECT_NE(Manager().FindManager(), nullptr);
  ReturnConnectionToPool(std::move(open.Connection));
  EXPECT_EQ(TCountedConnection::Live.load(), 1);
}

// The module's own connection_pool object is what connect consults.
TEST_F(PythonConnectionPool, ModuleObjectHoldsThePoolingObject) {
  TPythonConnectionPooling* pooling = PoolingOf(CurrentModule()->ConnectionPool());
  ASSERT_NE(pooling, nullptr);
  EXPECT_EQ(pooling->PythonObject(), CurrentModule()->ConnectionPool());
  PyRef travo = Check(PyImport_ImportModule("travo"));
  PyRef object = Check(PyObject_GetAttrString(travo.Get(), "connection_pool"));
  EXPECT_EQ(PoolingOf(object.Get()), pooling);
  CheckStatus(PyObject_SetAttrString(object.Get(), "enabled", Py_True));
  EXPECT_TRUE(pooling->Enabled);
  PyRef item = Check(PySequence_GetItem(object.Get(), 9));
  PyRef size = Check(PyLong_FromLong(4));
  CheckStatus(PyObject_SetAttrString(item.Get(), "max_size", size.Get()));
  EXPECT_EQ(pooling->GetPool(9).MaxPoolSize, 4);
  EXPECT_EQ(PoolingOf(item.Get()), nullptr);  // a pool object is no pooling object
  pooling->Enabled = false;
}

// A child forked by Python (os.fork) while the parent has pools, a lent and an idle connection and
// a validation thread: the child neither inherits the pools nor hangs on their locks, pools
// afresh, and its interpreter's exit stops its own validation thread and closes its idle
// connections. The parent's pools go on.
int WaitChild(pid_t child) {
  int status = -1;
  pid_t done = 0;
  for (int i = 0; i < 20000 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;  // hung
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// Waits (up to a bound) until no other thread of the process is running. A thread the fork
// catches inside the address sanitizer's allocator leaves its lock held in the child, where the
// child's first allocation from that size class then waits forever: the sanitizer's allocator,
// unlike the C library's, is not made safe across fork. The pool's validation thread is still
// starting when the test forks.
void WaitForOtherThreadsAsleep() {
  const std::string self = std::to_string(gettid());
  for (int i = 0; i < 5000; ++i) {
    bool running = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R')
        running = true;
    }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(PythonConnectionPool, ForkedChildPoolsAfreshAndExitsCleanly) {
  TPythonConnectionPooling pooling;
  pooling.Enabled = true;
  TCRConnectionParameters parameters;
  TOpened lent = Open(pooling, Db, Request("Database=/srv/a"), parameters);
  TOpened idle = Open(pooling, Db, Request("Database=/srv/a"), parameters);
  const TCRConnection* idleAddress = idle.Connection.get();
  ReturnConnectionToPool(std::move(idle.Connection));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PyRef os = Check(PyImport_ImportModule("os"));
  WaitForOtherThreadsAsleep();
  PyRef pid = Check(PyObject_CallMethod(os.Get(), "fork", nullptr));
  const long child = PyLong_AsLong(pid.Get());
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    int status = 0;
    if (Manager().FindManager() != nullptr) status |= 1;
    // The parent's lent connection is closed, not kept.
    if (lent.Connection->ReturnToPool()) status |= 2;
    (void)lent.Connection.release();  // the parent's pool may not be touched: leave the object
    TCRConnectionParameters q;
    TOpened mine = Open(pooling, Db, Request("Database=/srv/a"), q);
    if (mine.Pooled || mine.Connection.get() == idleAddress) status |= 4;
    if (Manager().FindManager() == nullptr) status |= 8;
    ReturnConnectionToPool(std::move(mine.Connection));
    const size_t before = Db->Log.size();
    // The interpreter's exit frees the child's managers: thread joined, idle connection closed.
    if (Py_FinalizeEx() != 0) status |= 16;
    if (Manager().FindManager() != nullptr) status |= 32;
    if (Db->Log.size() != before + 1 || Db->Log.back() != "DISCONNECT") status |= 64;
    const char byte = static_cast<char>(status);
    (void)!write(fds[1], &byte, 1);
    _exit(status);
  }
  close(fds[1]);
  const int code = WaitChild(static_cast<pid_t>(child));
  char byte = -1;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[0]);
  EXPECT_EQ(code, 0) << "child status " << static_cast<int>(byte);

  // The parent's pool still hands out its idle connection.
  TCRConnectionParameters again;
  TOpened next = Open(pooling, Db, Request("Database=/srv/a"), again);
  EXPECT_TRUE(next.Pooled);
  EXPECT_EQ(next.Connection.get(), idleAddress);
  ReturnConnectionToPool(std::move(next.Connection));
  ReturnConnectionToPool(std::move(lent.Connection));
}

}  // namespace
}  // namespace travo
