// How many serving threads take requests, and the load they are weighed by: what they served,
// the CPU time they took and the idle time of the CPUs the process may use.

#include <gtest/gtest.h>

#include <vector>

#include "platform/threadLoad.hpp"

namespace platform {
namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(ThreadSpread, MoreThreadsAreTriedWhenThoseInUseAreSaturatedBesideAnIdleCPUFewerWhenNot) {
  struct row {
    const char* what;
    unsigned threads;
    serverLoad load;
    unsigned available, tried;  // 0: no trial
  };
  const row rows[] = {
      {"one thread saturated, CPUs idle: two tried", 1, {150'000, 1.0, 13.0}, 15, 2},
      {"two saturated: four", 2, {6'000, 1.95, 12.0}, 15, 4},
      {"twice as many, but no more than there are", 8, {20'000, 7.8, 6.0}, 15, 15},
      {"all in use already", 15, {28'000, 14.0, 0.5}, 15, 0},
      {"the clients take the other CPU (a 2-core machine)", 1, {70'000, 1.0, 0.3}, 2, 0},
      {"one thread, not saturated", 1, {40'000, 0.6, 13.0}, 15, 0},
      {"a thread alone", 1, {150'000, 1.0, 13.0}, 1, 0},
      {"two in use, not both saturated: one tried", 2, {130'000, 1.25, 12.0}, 15, 1},
      {"four short of saturated: two", 4, {90'000, 3.0, 11.0}, 15, 2},
  };
  for (const row& r : rows) {
    threadSpread before;
    before.threads = r.threads;
    const threadSpread after = nextSpread(before, r.load, r.available, 10 * second);
    if (r.tried == 0) {
      EXPECT_EQ(after.trialFrom, 0u) << r.what;
      EXPECT_EQ(after.threads, r.threads) << r.what;
    } else {
      EXPECT_EQ(after.trialFrom, r.threads) << r.what;
      EXPECT_EQ(after.threads, r.tried) << r.what;
      EXPECT_EQ(after.trialBaseline, r.load.requestsPerSecond) << r.what;
    }
  }
}

TEST(ThreadSpread, ATrialOfMoreIsKeptForATenthMoreServedOfFewerForNearlyAsMuch) {
  struct row {
    const char* what;
    unsigned from, to;
    double served;  // requests per second in the trial, against 10,000 before it
    bool kept;
  };
  const row rows[] = {
      {"more: twice as many served (a heavy listing)", 1, 2, 20'000, true},
      {"more: a tenth more", 1, 2, 11'000, true},
      {"more: a little more, not worth the wake-ups", 1, 2, 10'500, false},
      {"more: fewer served (a client on one core waking both threads)", 1, 2, 8'800, false},
      {"fewer: more served", 2, 1, 11'000, true},
      {"fewer: nearly as much", 2, 1, 9'800, true},
      {"fewer: less", 2, 1, 9'500, false},
  };
  for (const row& r : rows) {
    threadSpread trial;
    trial.threads = r.to;
    trial.trialFrom = r.from;
    trial.trialBaseline = 10'000;
    trial.trialCost = 1.0 / 10'000;
    const threadSpread after = nextSpread(trial, {r.served, 1.4, 12.0}, 15, 10 * second);
    EXPECT_EQ(after.threads, r.kept ? r.to : r.from) << r.what;
    EXPECT_EQ(after.trialFrom, 0u) << r.what;
    EXPECT_EQ(after.failures, r.kept ? 0u : 1u) << r.what;
  }
}

TEST(ThreadSpread, AFailedTrialWaitsLongerEachTimeUnderTheSameLoad) {
  // a client on one core: a second thread never pays
  const serverLoad alone{150'000, 1.0, 13.0};
  const serverLoad split{135'000, 1.25, 12.7};
  threadSpread s;
  std::int64_t now = 10 * second;
  std::vector<std::int64_t> waits;
  for (int trial = 0; trial < 8; ++trial) {
    s = nextSpread(s, alone, 15, now);
    ASSERT_EQ(s.threads, 2u) << "trial " << trial;
    now += second / 10;
    s = nextSpread(s, split, 15, now);
    ASSERT_EQ(s.threads, 1u) << "trial " << trial;
    waits.push_back(s.retryAtNs - now);
    // no trial while it waits, however long the thread stays saturated
    EXPECT_EQ(nextSpread(s, alone, 15, s.retryAtNs - 1).threads, 1u) << "trial " << trial;
    now = s.retryAtNs;
  }
  const std::vector<std::int64_t> doubling = {2 * second,  4 * second,  8 * second,  16 * second,
                                              32 * second, 64 * second, 64 * second, 64 * second};
  EXPECT_EQ(waits, doubling);
  // a load of another kind (a listing, a hundred times dearer a request) is tried at once
  EXPECT_EQ(nextSpread(s, {1'500, 1.0, 13.0}, 15, now - second).threads, 2u);
  // and one trial that pays forgets the failures
  s = nextSpread(s, alone, 15, now);
  s = nextSpread(s, {170'000, 1.9, 12.0}, 15, now + second / 10);
  EXPECT_EQ(s.threads, 2u);
  EXPECT_EQ(s.failures, 0u);
}

TEST(ThreadSpread, FewerThreadsAsSoonAsFewerCarryTheLoad) {
  struct row {
    const char* what;
    unsigned threads;
    double busy;
    unsigned after;
  };
  const row rows[] = {
      {"a listing over: one thread for what is left", 15, 0.2, 1},
      {"four for what three carry", 4, 2.0, 3},
      {"no load at all", 8, 0.0, 1},
  };
  for (const row& r : rows) {
    threadSpread before;
    before.threads = r.threads;
    const threadSpread after = nextSpread(before, {10'000, r.busy, 15.0 - r.busy}, 15, 10 * second);
    EXPECT_EQ(after.threads, r.after) << r.what;
    EXPECT_EQ(after.trialFrom, 0u) << r.what << ": no trial needed";
  }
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
  const loadSample a = sampleLoad(10);
  const loadSample b = sampleLoad(30);
  ASSERT_GE(a.idleNs, 0);
  EXPECT_GE(b.idleNs, a.idleNs);
  EXPECT_GE(b.wallNs, a.wallNs);
  EXPECT_GE(b.cpuNs, a.cpuNs);
  if (b.wallNs == a.wallNs) return;
  const auto load = loadFrom(a, b);
  ASSERT_TRUE(load);
  EXPECT_GE(load->idleCPUs, 0.0);
  EXPECT_GT(load->requestsPerSecond, 0.0);
}

TEST(ThreadLoad, AnUnknownLoadDecidesNothing) {
  // the first sample has nothing before it, and /proc/stat may be unreadable: taken for no load
  // at all, the CPUs' idle time would read 0 and no trial would ever be made
  const loadSample first{};  // what the first thread starts from
  const loadSample known{1'000'000'000, 500'000'000, 4'000'000'000, 1'000};
  const loadSample unread{1'200'000'000, 700'000'000, -1, 2'000};
  EXPECT_FALSE(loadFrom(first, known));
  EXPECT_FALSE(loadFrom(known, unread));
  EXPECT_FALSE(loadFrom(known, known)) << "no time passed";
  const loadSample later{1'200'000'000, 690'000'000, 4'100'000'000, 31'000};
  const auto load = loadFrom(known, later);
  ASSERT_TRUE(load);
  EXPECT_NEAR(load->requestsPerSecond, 150'000, 1e-6);
  EXPECT_NEAR(load->busyCPUs, 0.95, 1e-9);
  EXPECT_NEAR(load->idleCPUs, 0.5, 1e-9);
}

}  // namespace
}  // namespace platform
