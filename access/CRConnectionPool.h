// Connection pooling: closed connections are kept open and idle, so that a later open with the
// same settings takes one instead of connecting again.
//
// A connection is described by TCRConnectionParameters; connections whose parameters are equal
// share one pool. A pool manager class has at most one manager, created on first use, which owns
// its pools and one validation thread that checks idle connections, shrinks pools toward their
// minimum size and frees pools nobody uses.
//
// Lifetimes: the manager list holds its managers, a manager its pools, and every lent connection a
// share of its pool (TCRConnection::Pool), so closing a connection after its manager is gone only
// disconnects it. FreePoolManagerList stops and joins every validation thread; it runs from an
// explicit call and at the latest when the process exits. A forked child forgets the parent's
// managers without touching their locks or threads and starts afresh.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "access/CRAccess.h"
#include "access/CRVio.h"
#include "platform/Threads.h"
#include "platform/Variant.h"

namespace travo {

inline constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";

// Timing of every pool and validation thread. Tests replace the clock and shorten the waits; the
// fields are atomic because the validation threads read them.
using TPoolTickSource = uint32_t (*)();
struct TConnectionPoolTiming {
  std::atomic<TPoolTickSource> TickCount{nullptr};  // none: the system tick count
  std::atomic<uint32_t> WaitTimeout{30000};         // wait for a free slot of a bounded pool, ms
  std::atomic<uint32_t> ValidateInterval{30000};    // between validation passes, ms
};
TConnectionPoolTiming& ConnectionPoolTiming();
uint32_t PoolTickCount();

class TCRConnectionPool;
class TCRConnectionPoolManager;

// What a connection is asked for with: the pool id, the whole connection text, the pool's sizes,
// lifetime and validation, the login and the transport options. After a request the manager
// writes the pool that served it and that pool's validation stamp into the result fields.
class TCRConnectionParameters {
 public:
  TCRConnectionParameters() = default;
  virtual ~TCRConnectionParameters() = default;
  TCRConnectionParameters(const TCRConnectionParameters&) = delete;
  TCRConnectionParameters& operator=(const TCRConnectionParameters&) = delete;

  // A new object of this class (the pool keeps its own copy, made with it and AssignTo).
  virtual std::unique_ptr<TCRConnectionParameters> NewInstance() const {
    return std::make_unique<TCRConnectionParameters>();
  }
  // Copies every field but the result fields. An option holder is assigned only where the target
  // has one.
  virtual void AssignTo(TCRConnectionParameters& dest) const;
  virtual std::string GetLoginText() const;
  virtual std::string GetPoolText() const;
  // Pool id, text (exact), sizes, lifetime, validation and IO handler equal; user name and server
  // equal ignoring ASCII case; password exact; each option holder absent on both sides or present
  // and equal on both.
  virtual bool Equals(const TCRConnectionParameters* other) const;
  // Codes 50-60 and 62-65 set a field of the option holders; any other code, or a holder that
  // this object does not have, is a programming error.
  virtual bool SetProp(int code, const Variant& value);
  std::string AsString() const { return GetLoginText() + GetPoolText(); }

  std::unique_ptr<TSSLOptions> SSLOptions;
  std::unique_ptr<THttpOptions> HttpOptions;
  std::unique_ptr<TProxyOptions> ProxyOptions;
  int32_t PoolId = 0;
  std::string ConnectionString;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  std::string Username;
  std::string Server;
  std::string Password;
  int32_t ConnectionLifeTime = 0;  // ms, 0 = unlimited
  bool Validate = false;
  TCRIOHandlerLink* IOHandler = nullptr;  // not owned
  // Results of the last request.
  std::shared_ptr<TCRConnectionPool> ResultPool;
  int32_t ResultPoolVersion = 0;
};

// What a connection's settings were when it entered service, restored whenever it comes back, so
// that the next user never sees what the previous one changed.
struct TPooledSettings {
  std::string Username;
  std::string Password;
  std::string Server;
  bool AutoCommit = false;
  bool ConvertEOL = false;
  bool Prop19 = false;
  bool Prop47 = true;
  bool NumericAsCurrency = false;
  bool NumericAsBCD = false;
  uint8_t IsolationLevel = 0;
  uint8_t DefaultSortType = 0;
  TTimeKind TimeKind = tkLocal;
  TCRIOHandlerLink* IOHandler = nullptr;
  THttpOptions HttpOptions;
  TProxyOptions ProxyOptions;
  TSSLOptions SSLOptions;
  std::unique_ptr<TCRMapRules> MapRules;

  static std::unique_ptr<TPooledSettings> Capture(TCRConnection& connection);
  void Restore(TCRConnection& connection) const;
};

// One pool: the connections of one set of parameters.
class TCRConnectionPool : public TCRConnectionPoolLink,
                          public std::enable_shared_from_this<TCRConnectionPool> {
 public:
  TCRConnectionPool(TCRConnectionPoolManager* manager, const TCRConnectionParameters& parameters);
  ~TCRConnectionPool() override = default;
  TCRConnectionPool(const TCRConnectionPool&) = delete;
  TCRConnectionPool& operator=(const TCRConnectionPool&) = delete;

  virtual void Validate() {}
  virtual void FreeIdleConnections() {}
  virtual void ExpireConnections() {}
  virtual int32_t GetTotalConnectionsCount();
  // Takes a returned connection: true when kept (the pool owns it now), false when disposed
  // (disconnected; the caller frees the object).
  virtual bool PutConnection(TCRConnection* connection);
  // A connection for the caller, or none (called with the pool lock held).
  virtual std::unique_ptr<TCRConnection> GetConnection();
  virtual void InvalidateConnections() {}
  virtual int32_t GetValidationStamp() const { return 0; }

  // The put-back operation of TCRConnection::ReturnToPool: PutConnection of what the manager's
  // PrepareConnectionForPool answers. On a pool whose manager is gone, or in a forked child,
  // every connection is disposed.
  bool ReturnConnection(TCRConnection* connection) final;
  void ConnectionDestroyed(TCRConnection* connection) override;
  // Gives a connection the caller opened itself to this pool (after a request that answered none):
  // it takes the slot that request kept for it, and its settings now are what it gets back on
  // every return. Attach before connecting, like the binding: a connection that then fails to
  // connect is disposed when it is returned. A caller that attaches nothing gives the slot back
  // with ConnectionDestroyed(nullptr).
  void AttachConnection(TCRConnection& connection, int32_t poolVersion);

  // The manager is gone: idle connections are disposed, returned ones from now on too.
  virtual void Close();
  // In a forked child: the pool is left alone, its locks may be held by threads that do not exist.
  void Forsake() { FForsaken.store(true, std::memory_order_release); }

  const TCRConnectionParameters& Parameters() const { return *FParameters; }
  bool Overflow() const { return FOverflow; }
  int32_t Used();
  bool Closed() const { return FClosed.load(std::memory_order_acquire); }
  std::mutex& PoolLock() { return FPoolLock; }

  int32_t Callers = 0;  // requests inside the manager's GetConnection; guarded by its lock

 protected:
  // Disconnects (errors swallowed) and frees a connection the pool owns; a counted disposal gives
  // its slot back.
  void Dispose(std::unique_ptr<TCRConnection> connection, bool counted);
  void DisconnectQuietly(TCRConnection& connection);
  // One lent connection fewer (its slot is free again), under the used lock.
  void ReleaseSlot(TCRConnection* connection);
  virtual void SlotFreed() {}  // called with the used lock held
  // The settings of the lent connections. A returned connection's entry travels with it into the
  // ring and back, so lending an idle connection allocates nothing.
  using TLentMap = std::unordered_map<const TCRConnection*, std::unique_ptr<TPooledSettings>>;
  using TLentNode = TLentMap::node_type;
  // Counts the connection as lent by this pool, with its entry (reused) or new settings.
  void Lend(TCRConnection& connection, TLentNode entry,
            std::unique_ptr<TPooledSettings> settings);
  TLentNode TakeLentSettings(TCRConnection* connection);

  std::mutex FManagerLock;  // guards FManager against the manager's destruction
  TCRConnectionPoolManager* FManager;
  std::unique_ptr<TCRConnectionParameters> FParameters;
  std::mutex FPoolLock;
  bool FOverflow = false;
  std::mutex FUsedLock;  // used count, lent settings, free-slot event
  int32_t FUsed = 0;
  TLentMap FLent;
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FForsaken{false};
};

// A pool that keeps at most its maximum size of idle connections in a ring and hands out at most
// its maximum size of connections, creating them from the parameters when none is idle.
class TCRLocalConnectionPool : public TCRConnectionPool {
 public:
  TCRLocalConnectionPool(TCRConnectionPoolManager* manager,
                         const TCRConnectionParameters& parameters);
  ~TCRLocalConnectionPool() override;

  void Validate() override;
  void FreeIdleConnections() override;
  void ExpireConnections() override;
  int32_t GetTotalConnectionsCount() override;
  bool PutConnection(TCRConnection* connection) override;
  std::unique_ptr<TCRConnection> GetConnection() override;
  void InvalidateConnections() override;
  int32_t GetValidationStamp() const override { return FValidationStamp.load(); }
  void Close() override;

  int32_t IdleCount();
  int32_t ExpiryStamp() const { return FExpiryStamp.load(); }

 protected:
  struct TIdleEntry {
    std::unique_ptr<TCRConnection> Connection;
    int32_t Stamp = 0;
    TLentNode Lent;
  };

  // An object of the pool's connection class (abstract: a pool that creates connections says
  // which).
  virtual std::unique_ptr<TCRConnection> NewConnection();
  virtual std::unique_ptr<TCRConnection> CreateNewConnection();
  virtual void ConnectNewConnection(TCRConnection& connection);
  virtual void InitNewConnection(TCRConnection& connection);
  virtual void ApplyConnectionOptions(TCRConnection& connection);
  // Stores an idle connection at the put position and gives its slot back; a ring without room
  // (or a closed pool) disposes it instead.
  virtual void ReturnToRing(TIdleEntry entry);
  // Only a bounded pool has callers waiting for a slot.
  void SlotFreed() override {
    if (!FOverflow) FFreeSlot.SetEvent();
  }

 private:
  bool TakeFromRing(TIdleEntry& entry);
  // Room for one more idle connection, under the ring lock (the caller checked the maximum);
  // false when the memory for it cannot be had.
  bool GrowRing();
  bool LifetimeOver(const TCRConnection& connection) const;
  bool CheckQuietly(TCRConnection& connection);

  int32_t FCapacity;             // the maximum size: most idle connections kept
  std::vector<TIdleEntry> FRing;  // grown on demand up to FCapacity
  int32_t FIdleCount = 0;
  int32_t FTakeIndex = 0;
  int32_t FPutIndex = 0;
  int32_t FReturnCounter = 0;
  std::array<int32_t, 8> FHistory{};
  int32_t FPreviousExcess = 0;
  std::atomic<int32_t> FValidationStamp{0};
  std::atomic<int32_t> FExpiryStamp{0};
  TEvent FFreeSlot{true, true};
  std::mutex FRingLock;
  std::mutex FCounterLock;
};

// A pool that never limits how many connections are handed out: its maximum size limits only the
// idle connections kept. It creates nothing; when no idle connection fits, the caller opens its
// own and attaches it.
class TCROverflowConnectionPool : public TCRLocalConnectionPool {
 public:
  TCROverflowConnectionPool(TCRConnectionPoolManager* manager,
                            const TCRConnectionParameters& parameters);

 protected:
  std::unique_ptr<TCRConnection> CreateNewConnection() override { return nullptr; }
  void ConnectNewConnection(TCRConnection&) override {}
  void InitNewConnection(TCRConnection&) override {}
};

// The class-level operations of a pool manager class: where its one manager sits in the manager
// list (-1: none), and a new manager. Each concrete class keeps its index in a variable of its
// own (TPoolManagerClassOf), read and written under the manager-list lock.
class TCRConnectionPoolManagerClass {
 public:
  virtual ~TCRConnectionPoolManagerClass() = default;
  virtual int GetPoolManagerIndex() const;
  virtual void SetPoolManagerIndex(int index) const;
  virtual std::shared_ptr<TCRConnectionPoolManager> NewManager() const;

  // The one entry point: a connection from the pool of these parameters, or none (an overflow
  // pool with no idle connection that fits). The pool and its stamp are written into the
  // parameters' result fields.
  std::unique_ptr<TCRConnection> GetConnection(TCRConnectionParameters& parameters) const;
  // This class's manager, or none.
  std::shared_ptr<TCRConnectionPoolManager> FindManager() const;
};

template <class TManager>
class TPoolManagerClassOf : public TCRConnectionPoolManagerClass {
 public:
  int GetPoolManagerIndex() const override { return FIndex; }
  void SetPoolManagerIndex(int index) const override { FIndex = index; }
  std::shared_ptr<TCRConnectionPoolManager> NewManager() const override {
    return std::make_shared<TManager>(*this);
  }

 private:
  mutable int FIndex = -1;
};

class TCRConnectionPoolManager {
 public:
  explicit TCRConnectionPoolManager(const TCRConnectionPoolManagerClass& managerClass);
  // Stops and joins the validation thread, then closes every pool.
  virtual ~TCRConnectionPoolManager();
  TCRConnectionPoolManager(const TCRConnectionPoolManager&) = delete;
  TCRConnectionPoolManager& operator=(const TCRConnectionPoolManager&) = delete;

  // Second construction phase: starts the validation thread.
  void Init();

  virtual std::shared_ptr<TCRConnectionPool> CreateConnectionPool(
      const TCRConnectionParameters& parameters);
  virtual std::unique_ptr<TCRConnection> InternalGetConnection(
      TCRConnectionPool& pool, TCRConnectionParameters& parameters);
  // The connection that goes back into the pool: the same one, with an open transaction rolled
  // back (a connection whose rollback fails is no longer valid and is not kept). Runs under the
  // pool's manager guard: it must not take this manager's lock.
  virtual TCRConnection* PrepareConnectionForPool(TCRConnection* connection);

  std::shared_ptr<TCRConnectionPool> GetConnectionPool(const TCRConnectionParameters& parameters);
  void ReleaseConnectionPool(TCRConnectionPool& pool);
  // One validation pass over the pools, last to first, as the thread makes it every interval:
  // Validate each, and free those without callers and connections.
  void ValidatePools();
  int PoolCount();
  // A snapshot of the pools, in list order.
  std::vector<std::shared_ptr<TCRConnectionPool>> Pools();
  const TCRConnectionPoolManagerClass& ManagerClass() const { return FClass; }

  // Fork support (manager list only): the lock held from the prepare step to the parent or child.
  std::mutex& Lock() { return FLock; }
  // In a forked child, with the lock held: every pool is forsaken, nothing is freed or joined.
  void ForsakeInChild();

 private:
  void Execute(TThread& thread);
  void ValidatePass(const TThread* thread);

  const TCRConnectionPoolManagerClass& FClass;
  std::vector<std::shared_ptr<TCRConnectionPool>> FPools;
  std::mutex FLock;
  std::unique_ptr<TThread> FValidateThread;
};

class TCROverflowConnectionPoolManager : public TCRConnectionPoolManager {
 public:
  using TCRConnectionPoolManager::TCRConnectionPoolManager;
  static const TCRConnectionPoolManagerClass& Class();

  std::shared_ptr<TCRConnectionPool> CreateConnectionPool(
      const TCRConnectionParameters& parameters) override;
  std::unique_ptr<TCRConnection> InternalGetConnection(
      TCRConnectionPool& pool, TCRConnectionParameters& parameters) override;
};

// The process-wide list of managers. InitPoolManagerList creates it (GetConnection creates it too
// when it is missing); FreePoolManagerList destroys every manager, stopping and joining its
// thread, and runs by itself at process exit when nobody called it before.
void InitPoolManagerList();
void FreePoolManagerList();

// Returns a lent connection held by the caller: kept by the pool, or freed.
void ReturnConnectionToPool(std::unique_ptr<TCRConnection> connection);

}  // namespace travo
