#include <gtest/gtest.h>

#include <atomic>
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
  std::thread watcher([&] {
    while (!done.load()) broadcast(*hub, "reload");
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

/// One step of a page-and-stream story: a browser reads a page ("read /p"), the tree changes
/// ("change"), a stream opens from a page and must (or must not) find "reload" at once
/// ("stream /p"), or staleGrace passes ("wait").
struct step {
  const char* what;    ///< "read", "change", "stream" or "wait"
  const char* page;    ///< the page read, or the page the stream opens from
  bool reloads = false;  ///< for "stream": whether it finds "reload" waiting
};

struct story {
  const char* name;
  std::vector<step> steps;
};

TEST_F(Hub, StreamsOfPagesReadBeforeAChangeFindReloadWaiting) {
  const story stories[] = {
      {"a stream from a page the hub never served", {{"change", ""}, {"stream", "/p", false}}},
      {"read, stream: nothing to catch up", {{"read", "/p"}, {"stream", "/p", false}}},
      {"read, change, stream", {{"read", "/p"}, {"change", ""}, {"stream", "/p", true}}},
      {"each read is claimed once",
       {{"read", "/p"}, {"change", ""}, {"stream", "/p", true}, {"stream", "/p", false}}},
      {"another page's read does not count",
       {{"read", "/q"}, {"change", ""}, {"stream", "/p", false}, {"stream", "/q", true}}},
      // Two copies of a page, one stale, one fresh, whose streams come fresh first: the fresh
      // one reloads for nothing, but the stale one is still caught; the fresh one reloads once
      // more, since the stale read is not taken before staleGrace, then both settle.
      {"fresh copy's stream first",
       {{"read", "/p"},
        {"change", ""},
        {"read", "/p"},
        {"stream", "/p", true},
        {"read", "/p"},
        {"stream", "/p", true},
        {"read", "/p"},
        {"wait", ""},
        {"stream", "/p", true},
        {"read", "/p"},
        {"stream", "/p", false},
        {"stream", "/p", false}}},
      // The stale copy's stream first: it reloads, then the fresh copy's for nothing until the
      // stale read is old enough to be taken as settled.
      {"stale copy's stream first",
       {{"read", "/p"},
        {"change", ""},
        {"read", "/p"},
        {"stream", "/p", true},
        {"read", "/p"},
        {"stream", "/p", true},
        {"read", "/p"},
        {"wait", ""},
        {"stream", "/p", true},
        {"read", "/p"},
        {"stream", "/p", false},
        {"stream", "/p", false}}},
      // Three copies read before a change: all three reload, whatever comes in between.
      {"three stale copies",
       {{"read", "/p"},
        {"read", "/p"},
        {"read", "/p"},
        {"change", ""},
        {"stream", "/p", true},
        {"read", "/p"},
        {"stream", "/p", true},
        {"stream", "/p", true},
        {"stream", "/p", true},
        {"read", "/p"},
        {"read", "/p"},
        {"read", "/p"},
        {"stream", "/p", false},
        {"stream", "/p", false},
        {"stream", "/p", false}}},
      // A busy browser: three stale copies; two reload, read again and open their streams
      // again before the third copy's stream comes. The third still reloads.
      {"reloaded copies come back before the last stale copy",
       {{"read", "/p"},
        {"read", "/p"},
        {"read", "/p"},
        {"change", ""},
        {"stream", "/p", true},
        {"stream", "/p", true},
        {"read", "/p"},
        {"read", "/p"},
        {"stream", "/p", true},
        {"stream", "/p", true},
        {"read", "/p"},
        {"read", "/p"},
        {"wait", ""},
        {"stream", "/p", true},
        {"read", "/p"},
        {"stream", "/p", false},
        {"stream", "/p", false}}},
  };
  for (const story& s : stories) {
    SCOPED_TRACE(s.name);
    auto fresh = newHub();
    std::vector<std::shared_ptr<clientQueue>> open;
    auto now = std::chrono::steady_clock::now();
    for (const step& st : s.steps) {
      const std::string what = st.what;
      if (what == "read") {
        notePageRead(*fresh, st.page, changeCount(*fresh), now);
      } else if (what == "wait") {
        now += staleGrace;
      } else if (what == "change") {
        broadcast(*fresh, "reload");
        for (auto& q : open) (void)takeNow(*q);  // the open streams had theirs
      } else {
        auto q = add(*fresh, io.get_executor(), st.page, now);
        EXPECT_EQ(takeNow(*q).has_value(), st.reloads) << "a stream from " << st.page;
        open.push_back(q);
      }
    }
    for (auto& q : open) remove(*fresh, q);
  }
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
