#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "reload/hub.hpp"
#include "reload/queueWait.hpp"

namespace reload {
namespace {

using namespace std::chrono_literals;

struct Hub : ::testing::Test {
  net::io_context io;
  std::unique_ptr<sseHub> hub = newHub();
};

TEST_F(Hub, QueueHoldsOnlyTheFirstOfTwoMessages) {
  auto q = add(*hub, io.get_executor());
  broadcast(*hub, "one");
  broadcast(*hub, "two");  // finds the queue full: dropped, "one" stays
  EXPECT_EQ(takeNow(*q), "one");
  EXPECT_EQ(takeNow(*q), std::nullopt);
  broadcast(*hub, "three");  // room again
  EXPECT_EQ(takeNow(*q), "three");
}

TEST_F(Hub, EverySubscriberGetsItsOwnCopy) {
  broadcast(*hub, "nobody");  // no subscribers: nothing to do, nothing kept
  auto a = add(*hub, io.get_executor());
  auto b = add(*hub, io.get_executor());
  auto c = add(*hub, io.get_executor());
  EXPECT_EQ(clientCount(*hub), 3u);
  broadcast(*hub, "reload");
  for (auto* q : {&a, &b, &c}) EXPECT_EQ(takeNow(**q), "reload");
  EXPECT_EQ(takeNow(*a), std::nullopt);
}

TEST_F(Hub, LateSubscriberSeesNoHistory) {
  auto early = add(*hub, io.get_executor());
  broadcast(*hub, "reload");
  auto late = add(*hub, io.get_executor());
  EXPECT_EQ(takeNow(*late), std::nullopt);
  EXPECT_EQ(takeNow(*early), "reload");
}

TEST_F(Hub, RemovedQueueIsClosedAndNeverDelivers) {
  auto gone = add(*hub, io.get_executor());
  auto kept = add(*hub, io.get_executor());
  broadcast(*hub, "waiting");  // sits in `gone` when it is removed
  remove(*hub, gone);
  EXPECT_EQ(clientCount(*hub), 1u);
  EXPECT_FALSE(gone->channel.is_open());
  EXPECT_EQ(takeNow(*gone), std::nullopt);
  EXPECT_EQ(takeNow(*kept), "waiting");
  broadcast(*hub, "after");
  EXPECT_EQ(takeNow(*kept), "after");
  remove(*hub, gone);  // not a member any more: changes nothing
  EXPECT_EQ(clientCount(*hub), 1u);
}

TEST_F(Hub, WaitingReceiverIsWoken) {
  auto q = add(*hub, io.get_executor());
  auto got = receiveWithin(io, *q, 5s, [&] { broadcast(*hub, "reload"); });
  EXPECT_EQ(got, "reload");
  // The handover left the queue empty: the next offer is kept, not dropped.
  broadcast(*hub, "next");
  EXPECT_EQ(takeNow(*q), "next");
}

TEST_F(Hub, ConcurrentAddRemoveAndBroadcastEndWithTheLiveQueues) {
  constexpr int threads = 4;
  constexpr int rounds = 2000;
  std::atomic<bool> done{false};
  // the watcher broadcasts as fast as it may while leaving the hub's lock to the others: in a
  // tight loop it took the lock back at once, and under ThreadSanitizer the streams' threads
  // then waited minutes for it
  std::thread watcher([&] {
    while (!done.load()) {
      broadcast(*hub, "reload");
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::vector<std::vector<std::shared_ptr<clientQueue>>> kept(threads);
  std::vector<std::thread> streams;
  for (int t = 0; t < threads; ++t) {
    streams.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto q = add(*hub, io.get_executor());
        if (i % 3 == 0) {
          kept[t].push_back(q);
        } else {
          remove(*hub, q);
          EXPECT_EQ(takeNow(*q), std::nullopt);  // closed: nothing comes out
        }
      }
    });
  }
  for (auto& s : streams) s.join();
  done = true;
  watcher.join();

  std::unordered_set<std::shared_ptr<clientQueue>> live;
  for (auto& list : kept) live.insert(list.begin(), list.end());
  {
    std::lock_guard lock(hub->mu);
    EXPECT_EQ(hub->clients, live);
  }
  // Every live queue is open and still takes messages.
  broadcast(*hub, "last");
  for (auto& q : live) EXPECT_TRUE(takeNow(*q).has_value());
}

TEST_F(Hub, JoinHoldsABrowsersShareAndEndsTheOldestLoadForANewer) {
  const std::uint64_t browser = 1;
  const auto now = std::chrono::steady_clock::now();
  std::vector<streamTicket> held;
  for (int i = 0; i < 5; ++i)
    notePageRead(*hub, browser, "/p" + std::to_string(i), changeCount(*hub), now + i * 1ms);
  for (std::size_t i = 0; i < streamsPerBrowser; ++i) {
    held.push_back(join(*hub, io.get_executor(), browser, "/p" + std::to_string(i), "", now + 10ms));
    EXPECT_TRUE(held.back().verdict.hold);
  }
  EXPECT_EQ(clientCount(*hub), streamsPerBrowser);
  // a newer load is held, and the stream of the oldest held load is asked to end
  auto newer = join(*hub, io.get_executor(), browser, "/p4", "", now + 20ms);
  EXPECT_TRUE(newer.verdict.hold);
  EXPECT_EQ(takeNow(*held[0].queue), std::optional<std::string>(""));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(takeNow(*held[i].queue), std::nullopt);
  leave(*hub, held[0]);
  // it comes back under its name, and is polled: not a client, since it ends at once
  auto polled = join(*hub, io.get_executor(), browser, "/p0", formatCopyName(held[0].verdict.name),
                     now + 1020ms);
  EXPECT_FALSE(polled.verdict.hold);
  EXPECT_FALSE(polled.verdict.reload);
  EXPECT_EQ(polled.verdict.name, held[0].verdict.name);
  EXPECT_EQ(clientCount(*hub), streamsPerBrowser);
  leave(*hub, polled);
  // a client that is not a browser is held whatever its browser neighbours do
  auto script = join(*hub, io.get_executor(), std::nullopt, "/p1", "", now + 22ms);
  EXPECT_TRUE(script.verdict.hold);
  broadcast(*hub, "reload");
  EXPECT_EQ(takeNow(*script.queue), std::optional<std::string>("reload"));
  for (auto* t : {&newer, &script}) leave(*hub, *t);
  for (std::size_t i = 1; i < held.size(); ++i) leave(*hub, held[i]);
  EXPECT_EQ(clientCount(*hub), 0u);
  std::lock_guard lock(hub->mu);
  EXPECT_TRUE(hub->streams.browsers.at(browser).held.empty());
}

TEST_F(Hub, ABrowserLoadingInBulkHasItsStreamsAskedToEnd) {
  const std::uint64_t browser = 1;
  const auto now = std::chrono::steady_clock::now();
  notePageRead(*hub, browser, "/a", 0, now);
  notePageRead(*hub, browser, "/b", 0, now + 1ms);
  auto a = join(*hub, io.get_executor(), browser, "/a", "", now + 2ms);
  auto b = join(*hub, io.get_executor(), browser, "/b", "", now + 3ms);
  for (unsigned i = 0; i < bulkRequests; ++i) noteBrowserRequest(*hub, browser, now + 4ms);
  EXPECT_EQ(takeNow(*a.queue), std::optional<std::string>(""));  // the older load gives way
  EXPECT_EQ(takeNow(*b.queue), std::nullopt);
  for (auto* t : {&a, &b}) leave(*hub, *t);
}

TEST_F(Hub, BroadcastsAreCountedAndTimed) {
  EXPECT_EQ(changeCount(*hub), 0u);
  EXPECT_EQ(lastChangeAt(*hub), std::nullopt);
  auto before = std::chrono::steady_clock::now();
  broadcast(*hub, "reload");  // counted without subscribers too
  broadcast(*hub, "reload");
  EXPECT_EQ(changeCount(*hub), 2u);
  ASSERT_TRUE(lastChangeAt(*hub));
  EXPECT_GE(*lastChangeAt(*hub), before);
  EXPECT_LE(*lastChangeAt(*hub), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace reload
