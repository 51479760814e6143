// Connection pooling: opening and closing a connection of the test provider through an overflow
// pool (take an idle connection, or open one and attach it; return it on close) against opening
// and closing a new connection each time. The test provider's connect is nearly free, so the
// figures show what the pool costs and what it saves in creating and freeing the connection
// objects; a real provider's connect (files, handshakes) only widens the gap. Each round also
// runs one statement, as a caller would. Runs on one thread and on several at once (one pool).
// A second run gives each connect a fixed cost of 20 us (a fraction of opening a folder of
// tables), to show the ratio where connecting is not free.
// Usage: bench_pool [connects per thread] [threads]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/CRAccess.h"
#include "access/CRConnectionPool.h"
#include "tests/access/TestProvider.h"

namespace {

using namespace travo;
using namespace travo::testprov;

std::shared_ptr<TMemDatabase> MakeDb() {
  auto db = std::make_shared<TMemDatabase>();
  db->AddTable("t", {{"ID", dkInteger}});
  return db;
}

// Microseconds each connect spends, standing in for a provider that opens files or a server.
int64_t gConnectCostUs = 0;

class TCostlyConnection : public TTestConnection {
 public:
  using TTestConnection::TTestConnection;
  void Connect(const std::string& text) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(gConnectCostUs);
    while (std::chrono::steady_clock::now() < until) {
    }
    TTestConnection::Connect(text);
  }
};

std::unique_ptr<TTestConnection> NewConnection(const std::shared_ptr<TMemDatabase>& db) {
  auto c = CreateConnection<TCostlyConnection>(db);
  c->SetProp(pkDatabase, "/srv/bench");
  return c;
}

void Use(TCRConnection& c, std::shared_ptr<TMemDatabase>& db, int64_t n) {
  c.ExecSQL("DELETE FROM t WHERE ID = 1");
  if (n % 1024 == 0) db->Log.clear();  // the provider logs every statement and connect
}

// Opens, uses and closes a new connection each round.
void Unpooled(int64_t rounds) {
  auto db = MakeDb();
  for (int64_t n = 0; n < rounds; ++n) {
    auto c = NewConnection(db);
    c->Connect("");
    Use(*c, db, n);
    c->Disconnect();
  }
}

// The same through the pool, as the binding does it.
void Pooled(int64_t rounds, int32_t maxSize) {
  auto db = MakeDb();
  TCRConnectionParameters p;
  p.ConnectionString = "Database=/srv/bench";
  p.MaxPoolSize = maxSize;
  const TCRConnectionPoolManagerClass& pools = TCROverflowConnectionPoolManager::Class();
  for (int64_t n = 0; n < rounds; ++n) {
    std::unique_ptr<TCRConnection> c = pools.GetConnection(p);
    if (!c) {
      auto own = NewConnection(db);
      p.ResultPool->AttachConnection(*own, p.ResultPoolVersion);
      own->Connect("");
      c = std::move(own);
    }
    Use(*c, db, n);
    ReturnConnectionToPool(std::move(c));
  }
}

template <class F>
double RunThreads(int threads, F body) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(body);
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* label, int threads, int64_t rounds, double unpooled, double pooled) {
  const double total = static_cast<double>(rounds) * threads;
  std::printf("%-10s threads=%d connects=%.0f  unpooled %8.0f /s  pooled %8.0f /s  "
              "pooled speed %.2fx of unpooled\n",
              label, threads, total, total / unpooled, total / pooled, unpooled / pooled);
}

void Run(int64_t rounds, int threads);

}  // namespace

int main(int argc, char** argv) {
  const int64_t rounds = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  InitPoolManagerList();
  for (int64_t cost : {0, 20}) {
    gConnectCostUs = cost;
    std::printf("connect cost %lld us\n", static_cast<long long>(cost));
    Run(cost == 0 ? rounds : rounds / 20, threads);
  }
  FreePoolManagerList();
  return 0;
}

namespace {

void Run(int64_t rounds, int threads) {
  // One thread.
  Pooled(1000, 4);  // warm-up: the manager and its thread exist before timing
  double unpooled = RunThreads(1, [&] { Unpooled(rounds); });
  double pooled = RunThreads(1, [&] { Pooled(rounds, 4); });
  Report("1 thread", 1, rounds, unpooled, pooled);

  // Several threads through one pool at once (each thread its own database for the unpooled
  // run, since the provider's tables are not shared between threads).
  unpooled = RunThreads(threads, [&] { Unpooled(rounds); });
  // Pooled connections move between threads, so each keeps its own database and pool-wide
  // statements are not run: every thread uses the connection it is handed only.
  pooled = RunThreads(threads, [&] {
    TCRConnectionParameters p;
    p.ConnectionString = "Database=/srv/bench-mt";
    p.MaxPoolSize = threads;
    const TCRConnectionPoolManagerClass& pools = TCROverflowConnectionPoolManager::Class();
    for (int64_t n = 0; n < rounds; ++n) {
      std::unique_ptr<TCRConnection> c = pools.GetConnection(p);
      if (!c) {
        auto own = NewConnection(MakeDb());
        p.ResultPool->AttachConnection(*own, p.ResultPoolVersion);
        own->Connect("");
        c = std::move(own);
      }
      auto& tc = static_cast<TTestConnection&>(*c);
      Use(tc, tc.Db, n);
      ReturnConnectionToPool(std::move(c));
    }
  });
  Report("threads", threads, rounds, unpooled, pooled);
}

}  // namespace
