/*
 * Keeps database connections open between uses and hands them out again to callers whose
 * parameters match. A request finds or creates the manager of its class, then the pool whose
 * parameters equal its own, and there takes a slot and an idle connection from a ring, or opens a
 * new one. A returned connection is rolled back, checked, given back its captured settings and put
 * into the ring, or else closed. Each manager's thread runs passes that close aged or surplus idle
 * connections and remove empty pools. The used count, the idle ring and the version stamps each
 * have a lock of their own, and connections hold a shared reference to the pool that lent them.
 */
#include "access/CRConnectionPool.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "foundation/CRFunctions.h"
#include "foundation/MemData.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"

namespace travo {

// The validation thread's stack, as large as the connections' own code may need while it checks
// and closes them.
constexpr size_t kValidateThreadStackSize = 4 * 1024 * 1024;

TConnectionPoolTiming& ConnectionPoolTiming() {
  static TNoDestructor<TConnectionPoolTiming> timing;
  return *timing.get();
}

// Reads the source on each call, so one installed while pools are running takes effect at the next
// reading; a null source falls back to the system tick count. LifetimeOver takes the current time
// from here.
uint32_t PoolTickCount() {
  TPoolTickSource source = ConnectionPoolTiming().TickCount.load(std::memory_order_acquire);
  return source != nullptr ? source() : GetTickCount();
}

// TCRConnectionParameters ------------------------------------------------------------------------

void TCRConnectionParameters::AssignTo(TCRConnectionParameters& dest) const {
  // An option holder is copied only where both sides have one. A destination without the holder
  // stays without it and no error is raised, so a caller that needs an equal copy must create the
  // missing holders first, as the pool constructor does.
  if (SSLOptions && dest.SSLOptions) SSLOptions->AssignTo(*dest.SSLOptions);
  if (HttpOptions && dest.HttpOptions) HttpOptions->AssignTo(*dest.HttpOptions);
  if (ProxyOptions && dest.ProxyOptions) ProxyOptions->AssignTo(*dest.ProxyOptions);
  dest.PoolId = PoolId;
  dest.ConnectionString = ConnectionString;
  dest.MinPoolSize = MinPoolSize;
  dest.MaxPoolSize = MaxPoolSize;
  dest.Username = Username;
  dest.Server = Server;
  dest.Password = Password;
  dest.ConnectionLifeTime = ConnectionLifeTime;
  dest.Validate = Validate;
  dest.IOHandler = IOHandler;
}

std::string TCRConnectionParameters::GetLoginText() const {
  return Format("Username=%s\rServer=%s\r", {Username, Server});
}

std::string TCRConnectionParameters::GetPoolText() const {
  return Format("PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=",
                {PoolId, MinPoolSize, MaxPoolSize, ConnectionLifeTime}) +
         (Validate ? "True" : "False") + "\r";
}

namespace {
// Absent on both sides, or present on both and equal.
template <class T>
bool SameHolder(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  // With either side empty the result is true only if both are, so the dereference below is
  // reached with two real objects.
  if (!a || !b) return !a && !b;
  return a->Equals(b.get());
}
}  // namespace

// Decides whether two requests share a pool. Username and Server are compared with SameText, while
// ConnectionString and Password must match exactly. A field that changes how a connection behaves
// has to be compared here and copied in AssignTo, or requests that differ in it would share
// connections.
bool TCRConnectionParameters::Equals(const TCRConnectionParameters* other) const {
  if (other == nullptr) return false;
  return PoolId == other->PoolId && ConnectionString == other->ConnectionString &&
         MinPoolSize == other->MinPoolSize && MaxPoolSize == other->MaxPoolSize &&
         ConnectionLifeTime == other->ConnectionLifeTime && Validate == other->Validate &&
         IOHandler == other->IOHandler && SameText(Username, other->Username) &&
         SameText(Server, other->Server) && Password == other->Password &&
         SameHolder(SSLOptions, other->SSLOptions) && SameHolder(HttpOptions, other->HttpOptions) &&
         SameHolder(ProxyOptions, other->ProxyOptions);
}

// Routes a property by its code to the holder that owns that range. This relies on the codes of
// each group being contiguous, with both ends included; a code outside the three ranges ends in
// RaiseUnknownProp.
bool TCRConnectionParameters::SetProp(int code, const Variant& value) {
  if (code >= pkUseHttp && code <= pkHttpTrustServerCertificate) {
    TRAVO_ASSERT_MSG(HttpOptions != nullptr, "No HTTP options");
    return HttpOptions->SetProp(code, value);
  }
  if (code >= pkProxyHostname && code <= pkProxyResolveDNS) {
    TRAVO_ASSERT_MSG(ProxyOptions != nullptr, "No proxy options");
    return ProxyOptions->SetProp(code, value);
  }
  if (code >= pkSSLCA && code <= pkSSLCipher) {
    TRAVO_ASSERT_MSG(SSLOptions != nullptr, "No SSL options");
    return SSLOptions->SetProp(code, value);
  }
  RaiseUnknownProp(code);
}

// TPooledSettings --------------------------------------------------------------------------------

std::unique_ptr<TPooledSettings> TPooledSettings::Capture(TCRConnection& connection) {
  auto s = std::make_unique<TPooledSettings>();
  s->Username = connection.Username;
  s->Password = connection.Password;
  s->Server = connection.Server;
  s->AutoCommit = connection.AutoCommit;
  s->ConvertEOL = connection.ConvertEOL;
  s->Prop19 = connection.Prop19;
  s->Prop47 = connection.Prop47;
  s->NumericAsCurrency = connection.NumericAsCurrency;
  s->NumericAsBCD = connection.NumericAsBCD;
  s->IsolationLevel = connection.IsolationLevel;
  s->DefaultSortType = connection.DefaultSortType;
  s->TimeKind = connection.TimeKind;
  s->IOHandler = connection.IOHandler;
  connection.HttpOptions.AssignTo(s->HttpOptions);
  connection.ProxyOptions.AssignTo(s->ProxyOptions);
  connection.SSLOptions.AssignTo(s->SSLOptions);
  // The copy is created through the connection's own GetMapRulesClass, so it has the kind of rules
  // that this connection uses. Enabled is set separately, after Assign, here and in Restore.
  if (connection.MapRules) {
    s->MapRules = connection.GetMapRulesClass();
    s->MapRules->Assign(*connection.MapRules);
    s->MapRules->Enabled = connection.MapRules->Enabled;
  }
  return s;
}

// The counterpart of Capture: a field added to one must be added to the other, or a user's change
// to it would leak to the next user. A setter may throw, in which case PutConnection closes the
// connection instead of keeping it half restored.
void TPooledSettings::Restore(TCRConnection& connection) const {
  connection.SetUsername(Username);
  connection.SetPassword(Password);
  connection.SetServer(Server);
  connection.AutoCommit = AutoCommit;
  connection.ConvertEOL = ConvertEOL;
  connection.Prop19 = Prop19;
  connection.Prop47 = Prop47;
  connection.NumericAsCurrency = NumericAsCurrency;
  connection.NumericAsBCD = NumericAsBCD;
  connection.SetIsolationLevel(IsolationLevel);
  connection.DefaultSortType = DefaultSortType;
  connection.TimeKind = TimeKind;
  connection.IOHandler = IOHandler;
  HttpOptions.AssignTo(connection.HttpOptions);
  ProxyOptions.AssignTo(connection.ProxyOptions);
  SSLOptions.AssignTo(connection.SSLOptions);
  if (MapRules && connection.MapRules) {
    connection.MapRules->Assign(*MapRules);
    connection.MapRules->Enabled = MapRules->Enabled;
  }
}

// TCRConnectionPool ------------------------------------------------------------------------------

TCRConnectionPool::TCRConnectionPool(TCRConnectionPoolManager* manager,
                                     const TCRConnectionParameters& parameters)
    : FManager(manager), FParameters(parameters.NewInstance()) {
  // The pool's copy must equal what it was made from, holders included, or no later request
  // would ever find this pool again.
  if (parameters.SSLOptions && !FParameters->SSLOptions)
    FParameters->SSLOptions = std::make_unique<TSSLOptions>();
  if (parameters.HttpOptions && !FParameters->HttpOptions)
    FParameters->HttpOptions = std::make_unique<THttpOptions>();
  if (parameters.ProxyOptions && !FParameters->ProxyOptions)
    FParameters->ProxyOptions = std::make_unique<TProxyOptions>();
  // Comes after the holders are created, since AssignTo skips any holder missing on the
  // destination.
  parameters.AssignTo(*FParameters);
}

int32_t TCRConnectionPool::GetTotalConnectionsCount() { return Used(); }

int32_t TCRConnectionPool::Used() {
  std::lock_guard<std::mutex> lock(FUsedLock);
  return FUsed;
}

bool TCRConnectionPool::PutConnection(TCRConnection*) { RaiseAbstractError(); }
std::unique_ptr<TCRConnection> TCRConnectionPool::GetConnection() { RaiseAbstractError(); }

// Returns true when the pool has taken ownership of the connection, and false when it was only
// disconnected and still belongs to the caller, who must free it.
bool TCRConnectionPool::ReturnConnection(TCRConnection* connection) {
  TRAVO_ASSERT(connection != nullptr);
  if (FForsaken.load(std::memory_order_acquire)) {
    // A forked child: this pool's locks may never be released; the connection is only closed.
    connection->Pool.reset();
    DisconnectQuietly(*connection);
    return false;
  }
  TCRConnection* prepared = connection;
  {
    // The lock is held for the whole call into the manager. Close clears FManager under the same
    // lock, so a manager being destroyed waits for this call to end, and later returns find null
    // and skip the preparation.
    std::lock_guard<std::mutex> lock(FManagerLock);
    if (FManager != nullptr) prepared = FManager->PrepareConnectionForPool(connection);
  }
  return PutConnection(prepared);
}

// For a connection destroyed while lent: its slot is given back and its entry leaves FLent, so
// that no settings stay filed under the address of a freed object.
void TCRConnectionPool::ConnectionDestroyed(TCRConnection* connection) {
  if (FForsaken.load(std::memory_order_acquire)) return;
  ReleaseSlot(connection);
}

// Does not raise FUsed. The slot must already be counted, as it is after GetConnection returned
// null and left it to the caller; a second count here would use up the pool's limit.
void TCRConnectionPool::AttachConnection(TCRConnection& connection, int32_t poolVersion) {
  TRAVO_ASSERT_MSG(connection.Pool == nullptr, "Connection already pooled");
  connection.PoolVersion = poolVersion;
  Lend(connection, {}, TPooledSettings::Capture(connection));
}

void TCRConnectionPool::Close() {
  // Set before the lock is taken, so returns that arrive from now on see the pool closed even
  // while another return still holds the manager.
  FClosed.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(FManagerLock);
  FManager = nullptr;
}

void TCRConnectionPool::DisconnectQuietly(TCRConnection& connection) {
  try {
    connection.Disconnect();
  } catch (...) {
    // A connection that cannot even close cleanly is gone all the same.
  }
}

// The counted flag says whether the connection holds a slot in FUsed. Pass true for one that was
// lent or taken by a validation pass, and false for an idle one or when the caller keeps the slot
// for a replacement.
void TCRConnectionPool::Dispose(std::unique_ptr<TCRConnection> connection, bool counted) {
  if (connection) {
    connection->Pool.reset();  // owned by the pool: not lent, nothing to tell on destruction
    DisconnectQuietly(*connection);
    connection.reset();
  }
  if (counted) ReleaseSlot(nullptr);
}

// The count and the signal change together under FUsedLock, the lock GetConnection holds when it
// tests FUsed and resets the event. Otherwise a slot freed between that test and the reset would
// go unnoticed and a waiter could time out.
void TCRConnectionPool::ReleaseSlot(TCRConnection* connection) {
  std::lock_guard<std::mutex> lock(FUsedLock);
  if (connection != nullptr) FLent.erase(connection);
  --FUsed;
  SlotFreed();
}

void TCRConnectionPool::Lend(TCRConnection& connection, TLentNode entry,
                             std::unique_ptr<TPooledSettings> settings) {
  // The shared reference keeps the pool alive for as long as the connection is out, even after its
  // manager has dropped it.
  connection.Pool = shared_from_this();
  std::lock_guard<std::mutex> lock(FUsedLock);
  // A reused connection brings back the map node it had when last lent, settings included, so the
  // node is given its key again and inserted instead of allocated. A new connection has no node
  // and gets one with the settings just captured.
  if (entry) {
    entry.key() = &connection;
    FLent.insert(std::move(entry));
  } else {
    FLent[&connection] = std::move(settings);
  }
}

TCRConnectionPool::TLentNode TCRConnectionPool::TakeLentSettings(TCRConnection* connection) {
  std::lock_guard<std::mutex> lock(FUsedLock);
  // Extract removes the entry but keeps its node alive, so it can travel with the idle connection
  // and be used again by Lend. The node is empty if the connection was not listed.
  return FLent.extract(connection);
}

// TCRLocalConnectionPool -------------------------------------------------------------------------

TCRLocalConnectionPool::TCRLocalConnectionPool(TCRConnectionPoolManager* manager,
                                               const TCRConnectionParameters& parameters)
    : TCRConnectionPool(manager, parameters),
      FCapacity(parameters.MaxPoolSize > 0 ? parameters.MaxPoolSize : 0) {}

TCRLocalConnectionPool::~TCRLocalConnectionPool() { FreeIdleConnections(); }

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::NewConnection() { RaiseAbstractError(); }

int32_t TCRLocalConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> lock(FRingLock);
  return FIdleCount;
}

// Both locks are held at once, ring lock first, so the two numbers belong to the same moment; code
// that needs both must keep this order. ValidatePass removes a pool when this is zero, so a
// connection must not drop out of both counts while it is coming back.
int32_t TCRLocalConnectionPool::GetTotalConnectionsCount() {
  std::lock_guard<std::mutex> ring(FRingLock);
  std::lock_guard<std::mutex> used(FUsedLock);
  return FIdleCount + FUsed;
}

// Takes the connection that has been in the ring longest. A count above zero means the ring has
// been allocated, so the modulo below does not divide by zero.
bool TCRLocalConnectionPool::TakeFromRing(TIdleEntry& entry) {
  std::lock_guard<std::mutex> lock(FRingLock);
  if (FIdleCount == 0) return false;
  entry = std::move(FRing[static_cast<size_t>(FTakeIndex)]);
  FTakeIndex = (FTakeIndex + 1) % static_cast<int32_t>(FRing.size());
  --FIdleCount;
  return true;
}

// The entry must hold a slot, which is given up on both paths. It is stored first and the slot
// released afterwards, so for a moment it is counted as idle and used rather than as neither.
void TCRLocalConnectionPool::ReturnToRing(TIdleEntry entry) {
  bool stored = false;
  {
    std::lock_guard<std::mutex> lock(FRingLock);
    if (!Closed() && FIdleCount < FCapacity && GrowRing()) {
      FRing[static_cast<size_t>(FPutIndex)] = std::move(entry);
      FPutIndex = (FPutIndex + 1) % static_cast<int32_t>(FRing.size());
      ++FIdleCount;
      stored = true;
    }
  }
  if (!stored) {
    // Another return filled the last place first, or the manager is gone.
    Dispose(std::move(entry.Connection), true);
    return;
  }
  ReleaseSlot(nullptr);
}

// Called under FRingLock with FIdleCount below FCapacity, which makes the new size larger than the
// old one whenever the ring is full. Returns true if there is a free place.
bool TCRLocalConnectionPool::GrowRing() {
  const size_t size = FRing.size();
  if (static_cast<size_t>(FIdleCount) < size) return true;
  // The ring grows with the idle connections it holds, up to the maximum size: a pool allowed
  // many idle connections costs nothing until it has them.
  const size_t capacity = static_cast<size_t>(FCapacity);
  // Doubles from a first size of 8 and stops at the capacity: with a capacity of 20 the sizes are
  // 8, 16 and 20, with a capacity of 3 the first size is already 3.
  const size_t grown = std::min(capacity, std::max<size_t>(8, size * 2));
  try {
    // Allocated before any entry is moved, so a failed allocation leaves the old ring and its
    // indexes as they were.
    std::vector<TIdleEntry> ring(grown);
    // Unrolls the ring into order from place 0. With size 8 and FTakeIndex 5, places 5, 6, 7, 0, 1
    // and so on become 0, 1, 2, 3, 4. An empty ring skips the loop, so the modulo by zero is not
    // reached.
    for (int32_t i = 0; i < FIdleCount; ++i)
      ring[static_cast<size_t>(i)] =
          std::move(FRing[(static_cast<size_t>(FTakeIndex) + static_cast<size_t>(i)) % size]);
    FRing.swap(ring);
  } catch (const std::bad_alloc&) {
    return false;  // no room: the connection is closed instead of kept
  }
  FTakeIndex = 0;
  FPutIndex = FIdleCount;
  return true;
}

// A lifetime of zero or less means no limit. The comparison is strict: with a lifetime of 30000 an
// interval of 30000 is still kept and 30001 is over.
bool TCRLocalConnectionPool::LifetimeOver(const TCRConnection& connection) const {
  const int32_t lifetime = FParameters->ConnectionLifeTime;
  if (lifetime <= 0) return false;
  return GetTickInterval(connection.ConnectTickCount, PoolTickCount()) >
         static_cast<uint32_t>(lifetime);
}

bool TCRLocalConnectionPool::CheckQuietly(TCRConnection& connection) {
  try {
    return connection.CheckIsValid();
  } catch (...) {
    return false;  // a check that fails says the connection is unusable
  }
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::GetConnection() {
  const int32_t maxSize = FParameters->MaxPoolSize;
  // A slot: at once for an overflow pool. A bounded pool waits for one up to the wait time in
  // all; when another caller (or a validation pass) takes the slot signalled to this one, it
  // waits again for the rest of that time instead of failing early.
  const uint32_t timeout = ConnectionPoolTiming().WaitTimeout.load();
  const uint64_t start = GetTickCount64();
  // An overflow pool counts the slot without comparing it with MaxPoolSize; there the maximum
  // limits only how many idle connections are kept.
  if (FOverflow) {
    std::lock_guard<std::mutex> lock(FUsedLock);
    ++FUsed;
  }
  while (!FOverflow) {
    const uint64_t spent = GetTickCount64() - start;
    // With a timeout of 30000 and 12000 already spent, 18000 remain; once the time is used up this
    // is 0, and the event is still tested one last time. Clamping first keeps the unsigned
    // subtraction from wrapping.
    const uint32_t remaining = spent >= timeout ? 0 : timeout - static_cast<uint32_t>(spent);
    // No slot is counted yet, here or at the throw at the end of the loop, so both lie outside the
    // try block that gives one back.
    if (FFreeSlot.WaitFor(remaining) == wrTimeout) throw Exception(SMaxConnectionsReached);
    std::lock_guard<std::mutex> lock(FUsedLock);
    // The event only says that a slot may be free; the count under the lock decides. Whoever takes
    // the last slot resets the event so that later callers wait.
    if (FUsed < maxSize) {
      ++FUsed;
      if (FUsed >= maxSize) FFreeSlot.ResetEvent();
      break;
    }
    FFreeSlot.ResetEvent();  // signalled again by the next slot given back
    if (remaining == 0) throw Exception(SMaxConnectionsReached);
  }

  // From here on the slot is counted, and any exception must pass through the handler below, which
  // releases it. Without that, each failed connect would shrink a bounded pool by one place for
  // good.
  try {
    std::unique_ptr<TCRConnection> result;
    std::unique_ptr<TPooledSettings> settings;
    TLentNode lent;
    TIdleEntry entry;
    if (TakeFromRing(entry)) {
      TCRConnection& c = *entry.Connection;
      const int32_t validation = FValidationStamp.load();
      // An expired connection is closed without a check. One that is merely older than the
      // validation stamp, or any when Validate is set, is checked first. Both Dispose calls pass
      // false because this request keeps its slot for the replacement.
      if (c.PoolVersion < FExpiryStamp.load()) {
        Dispose(std::move(entry.Connection), false);
      } else if (FParameters->Validate || c.PoolVersion < validation) {
        const bool valid = CheckQuietly(c);
        c.PoolVersion = validation;
        if (!valid) Dispose(std::move(entry.Connection), false);
      }
      // Dispose empties entry.Connection, so it is set only if the connection passed. Just one
      // idle entry is tried per request; if that is dropped, a new connection is opened.
      if (entry.Connection) {
        result = std::move(entry.Connection);
        lent = std::move(entry.Lent);
      }
    }
    if (!result) {
      result = CreateNewConnection();
      if (result) {
        try {
          ConnectNewConnection(*result);
        } catch (...) {
          DisconnectQuietly(*result);
          throw;
        }
        // Captured after the connect, so what Restore later brings back includes anything
        // connecting has changed.
        settings = TPooledSettings::Capture(*result);
      }
    }
    if (!result) return nullptr;  // the slot stays counted for the caller's own connection
    result->PoolVersion = FValidationStamp.load();
    Lend(*result, std::move(lent), std::move(settings));
    return result;
  } catch (...) {
    ReleaseSlot(nullptr);
    throw;
  }
}

std::unique_ptr<TCRConnection> TCRLocalConnectionPool::CreateNewConnection() {
  std::unique_ptr<TCRConnection> connection = NewConnection();
  InitNewConnection(*connection);
  return connection;
}

void TCRLocalConnectionPool::InitNewConnection(TCRConnection& connection) {
  connection.SetServer(FParameters->Server);
  connection.SetUsername(FParameters->Username);
  connection.SetPassword(FParameters->Password);
  ApplyConnectionOptions(connection);
}

void TCRLocalConnectionPool::ApplyConnectionOptions(TCRConnection& connection) {
  connection.IOHandler = FParameters->IOHandler;
  Variant value;
  auto copy = [&](auto& holder, int first, int last) {
    if (!holder) return;
    // Walks every code of the group and copies those the holder reports a value for; the rest keep
    // the connection's own defaults. The loop depends on contiguous codes.
    for (int code = first; code <= last; ++code)
      if (holder->GetProp(code, value)) connection.SetProp(code, value);
  };
  copy(FParameters->HttpOptions, pkUseHttp, pkHttpTrustServerCertificate);
  copy(FParameters->ProxyOptions, pkProxyHostname, pkProxyResolveDNS);
  copy(FParameters->SSLOptions, pkUseSSL, pkSSLIgnoreServerCertificateInsecurity);
}

void TCRLocalConnectionPool::ConnectNewConnection(TCRConnection& connection) {
  // Outside the try block, so the leave hook runs once for each enter hook that returned, whether
  // the connect succeeds or throws.
  CallEnterHook();
  try {
    connection.Connect(FParameters->ConnectionString);
  } catch (...) {
    CallLeaveHook();
    throw;
  }
  CallLeaveHook();
}

// Returns true once the pool owns the connection, even if ReturnToRing then finds no place and
// closes it. On false the connection is disconnected, its slot is released, and the caller still
// owns the object.
bool TCRLocalConnectionPool::PutConnection(TCRConnection* connection) {
  TRAVO_ASSERT_MSG(connection->Pool.get() == this, "Connection returned to another pool");
  // Detached first: the slot is given back explicitly below, and a connection still tied to the
  // pool would report its own destruction and release the slot twice.
  connection->Pool.reset();
  TLentNode lent = TakeLentSettings(connection);
  const TPooledSettings* settings = lent ? lent.mapped().get() : nullptr;

  // A connection that never connected (or lost its connection) is never kept: it would be handed
  // out later as if it were open.
  bool keep = !Closed() && !LifetimeOver(*connection) && connection->IsValid &&
              connection->GetConnected() && connection->PoolVersion >= FExpiryStamp.load();
  if (keep) {
    // Read before the check. If InvalidateConnections runs during the check, the connection gets
    // the older stamp and is checked again before its next use.
    const int32_t validation = FValidationStamp.load();
    if (connection->PoolVersion < validation) {
      keep = CheckQuietly(*connection);
      if (keep) connection->PoolVersion = validation;
    }
  }
  // A first look that spares the work of restoring settings when the idle places are full. It is
  // not binding, since other returns may come in between; ReturnToRing tests again under the ring
  // lock.
  if (keep && FOverflow) keep = IdleCount() < FCapacity;
  if (keep && settings) {
    try {
      settings->Restore(*connection);
    } catch (...) {
      keep = false;
    }
  }
  if (!keep) {
    DisconnectQuietly(*connection);
    ReleaseSlot(nullptr);
    return false;
  }
  int32_t stamp;
  {
    std::lock_guard<std::mutex> lock(FCounterLock);
    // Numbers returns in order, so Validate can tell how long an entry has been idle by comparing
    // its stamp with the counter values noted at earlier passes.
    stamp = ++FReturnCounter;
  }
  TIdleEntry entry;
  entry.Connection.reset(connection);
  entry.Stamp = stamp;
  entry.Lent = std::move(lent);
  ReturnToRing(std::move(entry));
  return true;
}

// One pass over the idle connections: closes those too old or expired, checks those idle since
// before the last pass, then trims part of the surplus. Entries go back with their stamp
// unchanged, so they keep ageing from pass to pass.
void TCRLocalConnectionPool::Validate() {
  // The history is touched only here, and passes run one at a time under the manager's lock.
  const int32_t recent = FHistory[0];
  // Read before the shift below, so this is the counter noted eight passes ago and FHistory[0] the
  // one from the last pass. With 40 and 120, an entry stamped 35 is closed, one stamped 100 is
  // checked, and one stamped 125 is left alone unless its version or lifetime says otherwise.
  const int32_t old = FHistory[7];
  for (size_t i = FHistory.size() - 1; i > 0; --i) FHistory[i] = FHistory[i - 1];
  {
    std::lock_guard<std::mutex> lock(FCounterLock);
    FHistory[0] = FReturnCounter;
  }
  // Closes about an eighth of the surplus found by the previous pass, so a short peak does not
  // empty the pool at once. With 12 idle, a minimum of 2 and no trim, the excess is 10 and the
  // next pass trims (10 + 6) / 8 = 2. An excess of 1 gives 0, and a negative one trims nothing.
  const int32_t trim = (FPreviousExcess + 6) / 8;
  const int32_t idle = IdleCount();
  FPreviousExcess = idle - FParameters->MinPoolSize - trim;

  // The entry in hand holds a slot like a lent connection. That count is what ReturnToRing, or
  // Dispose with true, takes off again.
  auto takeCounted = [this](TIdleEntry& entry) {
    if (!TakeFromRing(entry)) return false;
    std::lock_guard<std::mutex> lock(FUsedLock);
    ++FUsed;
    return true;
  };
  int32_t disposed = 0;
  // Survivors go to the back of the ring, so the number of turns is fixed at the start; looping
  // until the ring is empty would go round for ever.
  for (int32_t i = 0; i < idle; ++i) {
    TIdleEntry entry;
    if (!takeCounted(entry)) break;
    TCRConnection& c = *entry.Connection;
    const int32_t validation = FValidationStamp.load();
    bool drop = entry.Stamp <= old || LifetimeOver(c) || c.PoolVersion < FExpiryStamp.load();
    if (!drop && (entry.Stamp <= recent || c.PoolVersion < validation)) {
      drop = !CheckQuietly(c);
      if (!drop) c.PoolVersion = validation;
    }
    if (drop) {
      Dispose(std::move(entry.Connection), true);
      ++disposed;
    } else {
      ReturnToRing(std::move(entry));
    }
  }
  // Connections dropped above count towards the trim: with a trim of 3 and 2 already disposed, one
  // more is closed.
  while (disposed < trim) {
    TIdleEntry entry;
    if (!takeCounted(entry)) break;
    Dispose(std::move(entry.Connection), true);
    ++disposed;
  }
}

void TCRLocalConnectionPool::FreeIdleConnections() {
  // Idle connections hold no slot: disposing them leaves the used count alone.
  TIdleEntry entry;
  while (TakeFromRing(entry)) Dispose(std::move(entry.Connection), false);
}

// Raises only the validation stamp. Connections with a lower version are not closed for that; they
// must pass a check before they are lent or kept again. ExpireConnections is the stronger form,
// after which they are closed without one.
void TCRLocalConnectionPool::InvalidateConnections() {
  std::lock_guard<std::mutex> lock(FCounterLock);  // one stamp change at a time
  FValidationStamp.store(FValidationStamp.load() + 1);
}

void TCRLocalConnectionPool::ExpireConnections() {
  // Both stamps end one above the validation stamp that connections lent or checked so far can
  // carry, so every one of them is below the expiry stamp, also after invalidations.
  std::lock_guard<std::mutex> lock(FCounterLock);
  // With a validation stamp of 3 and an expiry stamp of 1, both become 4: connections carrying 3
  // are now expired, while those stamped 4 from here on pass both comparisons.
  const int32_t stamp = FValidationStamp.load() + 1;
  FValidationStamp.store(stamp);
  FExpiryStamp.store(stamp);
}

// The pool is marked closed before the ring is emptied. ReturnToRing tests the mark under the ring
// lock, so a return either stores its connection in time to be drained here or closes it itself.
void TCRLocalConnectionPool::Close() {
  TCRConnectionPool::Close();
  FreeIdleConnections();
}

TCROverflowConnectionPool::TCROverflowConnectionPool(TCRConnectionPoolManager* manager,
                                                     const TCRConnectionParameters& parameters)
    : TCRLocalConnectionPool(manager, parameters) {
  FOverflow = true;
}

// The manager list ------------------------------------------------------------------------------

namespace {

struct TManagerList {
  std::mutex Lock;
  // Each manager class remembers its manager's place in this vector. Entries are only appended, or
  // all removed together with every index set to -1; erasing a single one would leave later
  // classes pointing at the wrong manager.
  std::vector<std::shared_ptr<TCRConnectionPoolManager>> Managers;
  // Managers a forked child inherited: never freed or joined there, only kept reachable.
  std::vector<std::shared_ptr<TCRConnectionPoolManager>> Forsaken;
};

TManagerList& ManagerList() {
  static TNoDestructor<TManagerList> list;
  return *list.get();
}

// Before a fork every manager's lock is taken, so that the child finds the pool lists whole.
void PrepareFork() {
  TManagerList& list = ManagerList();
  // The list lock comes first and the managers' locks after it, and all stay held across the fork.
  // Code that takes both must use the same order, or a fork could deadlock with it.
  list.Lock.lock();
  for (auto& manager : list.Managers) manager->Lock().lock();
}

void AfterForkInParent() {
  TManagerList& list = ManagerList();
  for (auto it = list.Managers.rbegin(); it != list.Managers.rend(); ++it) (*it)->Lock().unlock();
  list.Lock.unlock();
}

// The child has none of the parent's threads: it forgets the managers (their pools refuse every
// returned connection without taking a lock) and creates new ones when asked.
void AfterForkInChild() {
  TManagerList& list = ManagerList();
  for (auto& manager : list.Managers) {
    // Reads the manager's pools without locking, because this thread already holds that lock since
    // PrepareFork.
    manager->ForsakeInChild();
    // With the index at -1 the next request in the child finds no manager and builds one with a
    // validation thread of its own.
    manager->ManagerClass().SetPoolManagerIndex(-1);
    manager->Lock().unlock();  // taken by this very thread before the fork
    list.Forsaken.push_back(std::move(manager));
  }
  list.Managers.clear();
  list.Lock.unlock();
}

void FreeAtExit() { FreePoolManagerList(); }

// Fork handlers and the exit hook, once per process.
void InstallProcessHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TNoDestructor<TForkHandler> handler(PrepareFork, AfterForkInParent, AfterForkInChild);
    std::atexit(FreeAtExit);
  });
}

}  // namespace

void InitPoolManagerList() {
  InstallProcessHooks();
  (void)ManagerList();
}

void FreePoolManagerList() {
  TManagerList& list = ManagerList();
  std::vector<std::shared_ptr<TCRConnectionPoolManager>> managers;
  {
    std::lock_guard<std::mutex> lock(list.Lock);
    // The indexes are cleared under the same lock as the swap, so a concurrent FindManager sees
    // either the whole list or no manager, not an index into an emptied vector.
    for (auto& manager : list.Managers) manager->ManagerClass().SetPoolManagerIndex(-1);
    managers.swap(list.Managers);
  }
  // Outside the list lock: each destruction stops and joins its thread and closes its pools.
  managers.clear();
}

void ReturnConnectionToPool(std::unique_ptr<TCRConnection> connection) {
  // Ownership is let go only if the pool took the connection; otherwise the unique_ptr destroys it
  // on return.
  if (connection && connection->ReturnToPool()) (void)connection.release();
}

// TCRConnectionPoolManagerClass ------------------------------------------------------------------

int TCRConnectionPoolManagerClass::GetPoolManagerIndex() const { RaiseAbstractError(); }
void TCRConnectionPoolManagerClass::SetPoolManagerIndex(int) const { RaiseAbstractError(); }
std::shared_ptr<TCRConnectionPoolManager> TCRConnectionPoolManagerClass::NewManager() const {
  RaiseAbstractError();
}

// Hands out a shared reference taken under the list lock, so the manager outlives a
// FreePoolManagerList that runs while a request is still using it.
std::shared_ptr<TCRConnectionPoolManager> TCRConnectionPoolManagerClass::FindManager() const {
  TManagerList& list = ManagerList();
  std::lock_guard<std::mutex> lock(list.Lock);
  const int index = GetPoolManagerIndex();
  if (index < 0) return nullptr;
  return list.Managers[static_cast<size_t>(index)];
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManagerClass::GetConnection(
    TCRConnectionParameters& parameters) const {
  InstallProcessHooks();
  std::shared_ptr<TCRConnectionPoolManager> manager = FindManager();
  if (!manager) {
    // Made outside the list lock: creating its thread takes the fork registry's lock, which a
    // fork holds while it waits for the list lock.
    std::shared_ptr<TCRConnectionPoolManager> created = NewManager();
    created->Init();
    {
      TManagerList& list = ManagerList();
      std::lock_guard<std::mutex> lock(list.Lock);
      // Looked up again, since another thread may have registered a manager while this one was
      // being created without the lock. The first to get here wins, and both requests go on with
      // the same manager.
      const int index = GetPoolManagerIndex();
      if (index < 0) {
        list.Managers.push_back(created);
        SetPoolManagerIndex(static_cast<int>(list.Managers.size()) - 1);
        manager = std::move(created);
      } else {
        manager = list.Managers[static_cast<size_t>(index)];  // another caller was first
      }
    }
    created.reset();  // the loser's thread is stopped and joined here, outside the lock
  }
  // Raises the pool's Callers count, which keeps ValidatePass from removing the pool while this
  // request waits or connects. Both ways out below must lower it again, or the pool could not be
  // removed any more.
  std::shared_ptr<TCRConnectionPool> pool = manager->GetConnectionPool(parameters);
  std::unique_ptr<TCRConnection> result;
  try {
    result = manager->InternalGetConnection(*pool, parameters);
  } catch (...) {
    manager->ReleaseConnectionPool(*pool);
    throw;
  }
  manager->ReleaseConnectionPool(*pool);
  return result;
}

// TCRConnectionPoolManager -----------------------------------------------------------------------

TCRConnectionPoolManager::TCRConnectionPoolManager(
    const TCRConnectionPoolManagerClass& managerClass)
    : FClass(managerClass) {}

// Separate from the constructor, so the thread starts once the manager, derived part included, is
// fully built. The thread works on a plain pointer to the manager, which is why the destructor
// joins it first.
void TCRConnectionPoolManager::Init() {
  FValidateThread = std::make_unique<TThread>([this](TThread& thread) { Execute(thread); },
                                              kValidateThreadStackSize);
  FValidateThread->Start();
}

TCRConnectionPoolManager::~TCRConnectionPoolManager() {
  if (FValidateThread) FValidateThread->StopAndJoin();
  std::vector<std::shared_ptr<TCRConnectionPool>> pools;
  {
    // The pools are moved out under the lock and closed after it is released, because closing
    // disconnects the idle connections and may take long.
    std::lock_guard<std::mutex> lock(FLock);
    pools.swap(FPools);
  }
  // Lent connections keep their pool alive; closed, it disposes them when they come back.
  for (auto& pool : pools) pool->Close();
}

std::shared_ptr<TCRConnectionPool> TCRConnectionPoolManager::CreateConnectionPool(
    const TCRConnectionParameters&) {
  RaiseAbstractError();
}

std::unique_ptr<TCRConnection> TCRConnectionPoolManager::InternalGetConnection(
    TCRConnectionPool& pool, TCRConnectionParameters&) {
  // Admits one request per pool at a time, including its wait for a slot and its connect.
  // Returning a connection does not take this lock, so a slot can still come free while a request
  // waits.
  std::lock_guard<std::mutex> lock(pool.PoolLock());
  return pool.GetConnection();
}

// Rolls back a transaction the user left open. If the rollback throws or the transaction is still
// active afterwards, IsValid is cleared, and PutConnection then closes the connection instead of
// keeping it.
TCRConnection* TCRConnectionPoolManager::PrepareConnectionForPool(TCRConnection* connection) {
  TCRTransaction* transaction = connection->GetInternalTransaction();
  if (transaction != nullptr && transaction->GetInTransaction()) {
    try {
      transaction->Rollback();
    } catch (...) {
      connection->IsValid = false;  // the next user must never inherit a half-done transaction
    }
    if (transaction->GetInTransaction()) connection->IsValid = false;
  }
  return connection;
}

std::shared_ptr<TCRConnectionPool> TCRConnectionPoolManager::GetConnectionPool(
    const TCRConnectionParameters& parameters) {
  // Search, creation and the Callers increment form one step under the lock. Two equal requests
  // therefore share one pool, and a pass cannot remove the pool between finding and counting it.
  std::lock_guard<std::mutex> lock(FLock);
  std::shared_ptr<TCRConnectionPool> pool;
  for (auto& candidate : FPools) {
    if (candidate->Parameters().Equals(&parameters)) {
      pool = candidate;
      break;
    }
  }
  if (!pool) {
    pool = CreateConnectionPool(parameters);
    FPools.push_back(pool);
  }
  ++pool->Callers;
  return pool;
}

void TCRConnectionPoolManager::ReleaseConnectionPool(TCRConnectionPool& pool) {
  std::lock_guard<std::mutex> lock(FLock);
  --pool.Callers;
}

int TCRConnectionPoolManager::PoolCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FPools.size());
}

// Returns a copy of the list, so the caller can go through it without the lock while pools are
// added or removed.
std::vector<std::shared_ptr<TCRConnectionPool>> TCRConnectionPoolManager::Pools() {
  std::lock_guard<std::mutex> lock(FLock);
  return FPools;
}

void TCRConnectionPoolManager::ValidatePools() { ValidatePass(nullptr); }

// A null thread means a pass on a caller's behalf, which visits every pool; the validation thread
// passes itself so that a stop request ends the pass between pools. The manager's lock is held
// throughout, so GetConnectionPool waits until the pass is done.
void TCRConnectionPoolManager::ValidatePass(const TThread* thread) {
  std::vector<std::shared_ptr<TCRConnectionPool>> freed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Goes from the end, so that erasing place i shifts only pools already visited.
    for (size_t i = FPools.size(); i-- > 0;) {
      if (thread != nullptr && thread->Terminated()) break;
      TCRConnectionPool& pool = *FPools[i];
      try {
        pool.Validate();
      } catch (...) {
        // A pass goes on with the other pools; the next pass tries this one again.
      }
      // A pool goes only if no request is under way in it and it has neither idle nor used
      // connections. A lent connection keeps it listed, ready for the next equal request.
      if (pool.Callers == 0 && pool.GetTotalConnectionsCount() == 0) {
        pool.Close();
        freed.push_back(std::move(FPools[i]));
        FPools.erase(FPools.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Drops the removed pools only now, so that any destructor this sets off runs without the
  // manager's lock.
  freed.clear();
}

// Starts passes one interval apart, counted from start to start: with an interval of 30000 and a
// pass that took 5000, the next wait is 25000. A pass that took the whole interval or longer is
// followed by the next without a wait.
void TCRConnectionPoolManager::Execute(TThread& thread) {
  uint32_t elapsed = 0;
  while (!thread.Terminated()) {
    const uint32_t interval = ConnectionPoolTiming().ValidateInterval.load();
    // Returns at once when a stop is requested during the wait, so the destructor's join does not
    // have to sit out the interval.
    if (elapsed < interval && thread.WaitForStop(interval - elapsed)) return;
    const uint64_t start = GetTickCount64();
    ValidatePass(&thread);
    const uint64_t took = GetTickCount64() - start;
    elapsed = took > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(took);
  }
}

void TCRConnectionPoolManager::ForsakeInChild() {
  for (auto& pool : FPools) pool->Forsake();
}

// TCROverflowConnectionPoolManager ---------------------------------------------------------------

const TCRConnectionPoolManagerClass& TCROverflowConnectionPoolManager::Class() {
  static TNoDestructor<TPoolManagerClassOf<TCROverflowConnectionPoolManager>> instance;
  return *instance.get();
}

std::shared_ptr<TCRConnectionPool> TCROverflowConnectionPoolManager::CreateConnectionPool(
    const TCRConnectionParameters& parameters) {
  return std::make_shared<TCROverflowConnectionPool>(this, parameters);
}

// Also fills in the pool and its current validation stamp. When the result is null, these let the
// caller register a connection of its own through AttachConnection, on the slot that was left
// counted.
std::unique_ptr<TCRConnection> TCROverflowConnectionPoolManager::InternalGetConnection(
    TCRConnectionPool& pool, TCRConnectionParameters& parameters) {
  std::unique_ptr<TCRConnection> result =
      TCRConnectionPoolManager::InternalGetConnection(pool, parameters);
  parameters.ResultPool = pool.shared_from_this();
  parameters.ResultPoolVersion = pool.GetValidationStamp();
  return result;
}

}  // namespace travo
