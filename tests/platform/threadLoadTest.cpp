// When serving threads hand connections to each other, and the idle time they read of the CPUs
// the process may use.

#include <gtest/gtest.h>

#include <vector>

#include "platform/threadLoad.hpp"

namespace platform {
namespace {

TEST(ThreadLoad, ASaturatedThreadSharesHalfTheDifferenceOnlyBesideAnIdleCPU) {
  struct row {
    const char* what;
    double busy, idleCPUs;
    unsigned mine, theirs, shared;
  };
  const row rows[] = {
      {"saturated, a CPU idle: half the difference", 1.0, 1.0, 50, 0, 25},
      {"saturated, half a CPU idle", 0.95, 0.5, 50, 10, 20},
      {"the clients take the other CPU (a load generator, a browser)", 1.0, 0.3, 50, 0, 0},
      {"not saturated", 0.7, 1.0, 50, 0, 0},
      {"the other has as many already", 1.0, 1.0, 25, 25, 0},
      {"the other has more", 1.0, 1.0, 10, 40, 0},
      {"one connection alone cannot be shared", 1.0, 1.0, 1, 0, 0},
      {"two can", 1.0, 1.0, 2, 0, 1},
  };
  for (const row& r : rows) {
    EXPECT_EQ(connectionsToShare(r.busy, r.idleCPUs, r.mine, r.theirs), r.shared) << r.what;
  }
}

TEST(ThreadLoad, ThreadsGatherOnTheFirstWhenTheyOnlyTakeTurnsWithTheirClients) {
  struct row {
    const char* what;
    double busy, firstBusy, idleCPUs;
    bool gather;
  };
  const row rows[] = {
      {"two half-busy threads, the clients on the rest", 0.55, 0.55, 0.05, true},
      {"a thread with little to do", 0.1, 0.6, 0.1, true},
      {"a CPU still idles: each thread has its own", 0.55, 0.55, 0.6, false},
      {"both saturated (a heavy listing): one could not carry it", 1.0, 1.0, 0.0, false},
      {"more than one thread's work between them", 0.7, 0.7, 0.1, false},
      {"the first already saturated", 0.3, 0.95, 0.0, false},
  };
  for (const row& r : rows)
    EXPECT_EQ(worthGathering(r.busy, r.firstBusy, r.idleCPUs), r.gather) << r.what;
}

TEST(ThreadLoad, IdleTicksCountTheAllowedCPUsIdleAndWaiting) {
  const char* const stat =
      "cpu  300 0 60 1900 40 0 5 0 0 0\n"
      "cpu0 100 0 20 500 10 0 1 0 0 0\n"
      "cpu1 100 0 20 600 20 0 2 0 0 0\n"
      "cpu12 100 0 20 800 10 0 2 0 0 0\n"
      "intr 1234 0 0 0\n"
      "ctxt 99\n";
  struct row {
    const char* what;
    std::vector<int> allowed;
    std::uint64_t ticks;
  };
  const row rows[] = {
      {"one CPU: idle and I/O wait", {1}, 620},
      {"two CPUs, the total line left out", {0, 1}, 1130},
      {"a CPU numbered past nine", {12}, 810},
      {"a CPU the text does not list", {5}, 0},
  };
  for (const row& r : rows) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : r.allowed) CPU_SET(cpu, &set);
    EXPECT_EQ(idleTicks(stat, set), r.ticks) << r.what;
  }
}

TEST(ThreadLoad, SamplesThisMachine) {
  // /proc/stat is read for real: the idle time is known and never runs backwards
  const loadSample a = sampleLoad();
  const loadSample b = sampleLoad();
  ASSERT_GE(a.idleNs, 0);
  EXPECT_GE(b.idleNs, a.idleNs);
  EXPECT_GE(b.wallNs, a.wallNs);
  EXPECT_GE(b.threadNs, a.threadNs);
  ASSERT_TRUE(loadFrom(a, b));
  EXPECT_GE(loadFrom(a, b)->idleCPUs, 0.0);
}

TEST(ThreadLoad, AnUnknownLoadDecidesNothing) {
  // the first sample has nothing before it, and /proc/stat may be unreadable: taken for no load
  // at all, the CPUs' idle time would read 0 and a thread would hand the first all it has
  const loadSample first{};  // what a thread starts from
  const loadSample known{1'000'000'000, 500'000'000, 4'000'000'000};
  const loadSample unread{1'200'000'000, 700'000'000, -1};
  EXPECT_FALSE(loadFrom(first, known));
  EXPECT_FALSE(loadFrom(known, unread));
  const loadSample later{1'200'000'000, 690'000'000, 4'100'000'000};
  const auto load = loadFrom(known, later);
  ASSERT_TRUE(load);
  EXPECT_NEAR(load->busy, 0.95, 1e-9);
  EXPECT_NEAR(load->idleCPUs, 0.5, 1e-9);
}

}  // namespace
}  // namespace platform
