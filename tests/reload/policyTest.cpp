#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "reload/hub.hpp"
#include "reload/policy.hpp"

namespace reload {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const steadyClock::time_point t0 = steadyClock::time_point{} + 1h;  // a fake clock

TEST(LookAgainAt, WaitsOnlyUntilTheSaveIsOver) {
  const auto bound = t0 + settleBound;
  struct row {
    const char* name;
    sighting found;
    std::optional<ms> sinceChange;     // nothing: no change yet
    std::optional<ms> sinceOpenWrite;  // the latest write to a file still open; nothing: none
    std::optional<ms> again;           // from now; nothing: serve what was found
    ms elapsed = 0ms;                  // since the request came
    ms burst = 0ms;                    // from the first change of the latest burst to the last
    bool watcherBehind = false;        // the kernel holds changes the watcher has not taken in
  };
  const row rows[] = {
      {"no change ever", sighting::page, std::nullopt, std::nullopt, std::nullopt},
      {"a quiet tree", sighting::page, 2s, std::nullopt, std::nullopt},
      // the common save: written and closed, or moved into place, before the page is asked for
      {"the save over, the tree quiet a moment", sighting::page, quietSpell, std::nullopt, std::nullopt},
      {"the tree changed just now: the save may go on", sighting::page, 3ms, std::nullopt, quietSpell - 3ms},
      {"one save's changes within the span", sighting::page, 1ms, std::nullopt, quietSpell - 1ms, 0ms, saveSpan},
      // a burst of saves, a few ms apart, is over once it has been quiet a while longer
      {"a burst that spans more", sighting::page, 10ms, std::nullopt, burstQuiet - 10ms, 0ms, 3ms},
      {"and then the page", sighting::page, burstQuiet, std::nullopt, std::nullopt, 0ms, 300ms},
      {"a file still being written holds the page back", sighting::page, 30ms, 10ms, lookStep},
      {"until its writer has paused too long", sighting::page, 30ms, writerPause, std::nullopt},
      {"a writer idle for minutes holds nothing", sighting::page, 2s, 120s, std::nullopt},
      // the watcher's thread waited its turn: what it has seen looks quiet, and is not
      {"a watcher behind the kernel holds the page back", sighting::page, 40ms, std::nullopt, lookStep,
       0ms, 0ms, true},
      {"and so for the bound at most", sighting::page, 40ms, std::nullopt, std::nullopt, settleBound, 0ms,
       true},
      {"a plain file is never held up", sighting::other, 1ms, 1ms, std::nullopt, 0ms, 0ms, true},
      {"a missing page is looked at again", sighting::missing, 10ms, std::nullopt, lookStep},
      {"and again, up to the window", sighting::missing, 400ms, std::nullopt, lookStep},
      {"missing past the window: 404", sighting::missing, missingWindow, std::nullopt, std::nullopt},
      {"an empty page is looked at again", sighting::emptyPage, 200ms, std::nullopt, lookStep},
      {"an empty page past the window is what was saved", sighting::emptyPage, 600ms, std::nullopt,
       std::nullopt},
      {"never past the bound", sighting::missing, 10ms, std::nullopt, 2ms, settleBound - 2ms},
      {"at the bound, whatever is there", sighting::page, 1ms, 1ms, std::nullopt, settleBound},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto now = t0 + r.elapsed;
    treeSeen seen;
    if (r.sinceChange) seen.lastChange = now - *r.sinceChange;
    if (r.sinceOpenWrite) seen.lastOpenWrite = now - *r.sinceOpenWrite;
    if (seen.lastChange) seen.burstStart = *seen.lastChange - r.burst;
    seen.watcherBehind = r.watcherBehind;
    const auto got = lookAgainAt(r.found, now, seen, bound);
    ASSERT_EQ(got.has_value(), r.again.has_value());
    if (got) {
      EXPECT_EQ(*got - now, *r.again);
    }
  }
}

TEST(BurstStartAt, AQuietSpellBeginsABurstAnew) {
  EXPECT_EQ(burstStartAt(t0, t0 + 3ms, t0 + 6ms), t0);  // the burst goes on
  EXPECT_EQ(burstStartAt(t0, t0 + 3ms, t0 + 3ms + burstQuiet), t0 + 3ms + burstQuiet);
  EXPECT_EQ(burstStartAt({}, {}, t0), t0);  // the first change of all
}

TEST(BrowserIdentity, BrowsersByHostAndAgentOthersNot) {
  const std::string_view chromium = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156";
  EXPECT_EQ(browserIdentity("h:1", chromium, "empty"), browserIdentity("h:1", chromium, ""));
  EXPECT_NE(browserIdentity("h:1", chromium, "empty"), browserIdentity("h:2", chromium, "empty"));
  EXPECT_NE(browserIdentity("h:1", chromium, "empty"),
            browserIdentity("h:1", "Mozilla/5.0 Firefox", "empty"));
  // the separator keeps the two fields apart
  EXPECT_NE(browserIdentity("ab", "Mozilla/", "x"), browserIdentity("a", "bMozilla/", "x"));
  EXPECT_TRUE(browserIdentity("h", "any agent", "empty"));  // fetch metadata is a browser's
  EXPECT_FALSE(browserIdentity("h", "curl/8.0", ""));
  EXPECT_FALSE(browserIdentity("h", "", ""));
}

TEST(LoadsDocument, OnlyNavigationsThatRunThePage) {
  EXPECT_TRUE(loadsDocument("GET", "document", ""));
  EXPECT_TRUE(loadsDocument("GET", "iframe", ""));
  EXPECT_TRUE(loadsDocument("GET", "frame", ""));
  EXPECT_FALSE(loadsDocument("GET", "document", "prefetch"));
  EXPECT_FALSE(loadsDocument("HEAD", "document", ""));
  EXPECT_FALSE(loadsDocument("GET", "empty", ""));
  EXPECT_FALSE(loadsDocument("GET", "", ""));
}

TEST(CopyName, ItsTextComesBackAsItWent) {
  const copyName names[] = {{1, 2, 3}, {runToken(), 0, 0}, {~0ull, ~0ull, ~0ull}};
  for (const copyName& n : names) EXPECT_EQ(parseCopyName(formatCopyName(n)), n) << formatCopyName(n);
  EXPECT_EQ(formatCopyName({0x18f7, 0x1f, 0xa}), "18f7-1f-a");
  // anything else names no copy of this server's
  for (const char* text : {"", "1-2", "1-2-3-4", "1-2-", "-1-2", "1--2", "g-1-1", "A-1-1", "+1-2-3",
                           " 1-2-3", "1-2-3 ", "11111111111111111-1-1", "copy1"}) {
    EXPECT_EQ(parseCopyName(text), std::nullopt) << text;
  }
}

TEST(MatchLoad, AFirstStreamTakesTheOldestContentItCanBe) {
  std::vector<pageRead> reads = {{"/p", 3, t0, 1}, {"/q", 1, t0 + 10ms, 2}, {"/p", 5, t0 + 20ms, 3},
                                 {"/p", 4, t0 + 30ms, 4}};
  auto match = [&](std::string_view path, steadyClock::time_point at) {
    const auto m = matchLoad(reads, path, at);
    return m ? std::to_string(m->copy) + " showing " + std::to_string(m->seen) : "none";
  };
  // the fewest changes of the reads of /p, with the copy of the one that shows the most, which
  // goes
  EXPECT_EQ(match("/p", t0 + 40ms), "3 showing 3");
  EXPECT_EQ(match("/p", t0 + 40ms), "4 showing 3");
  EXPECT_EQ(match("/p", t0 + 40ms), "1 showing 3");
  EXPECT_EQ(match("/p", t0 + 40ms), "none");  // every read has its stream
  // only reads within the bound before the stream
  EXPECT_EQ(match("/q", t0 + 10ms + firstStreamBound + 1ms), "none");
  EXPECT_EQ(match("/q", t0), "none");  // read after the stream came
  EXPECT_EQ(match("/q", t0 + 10ms + firstStreamBound), "2 showing 1");
}

/// One step of a story told to the ledger of one browser, at a time on the fake clock.
struct step {
  int at;            // ms from t0
  // "read", "change", "stream", "end", "request", "restart"
  const char* what;
  const char* page = "/p";
  int stream = 0;  // the stream's number, for "stream" and "end"
  // for "stream": "reload", "hold", "poll", or "hold, ends N"; for "request", "ends N M..."
  const char* expect = "";
  int back = 0;  // for "stream": the stream whose greeting's id it hands back (0: a new load's)
};

struct story {
  const char* name;
  std::vector<step> steps;
};

/// Runs `s` against a fresh ledger, checking each verdict.
void tell(const story& s) {
  SCOPED_TRACE(s.name);
  net::io_context io;
  std::map<int, std::unique_ptr<clientQueue>> streams;
  std::map<clientQueue*, int> numbers;
  std::map<int, std::string> greetings;  // each stream's id
  streamLedger ledger;
  std::uint64_t changes = 0;
  const std::uint64_t browser = 7;
  for (const step& st : s.steps) {
    const auto now = t0 + ms(st.at);
    const std::string what = st.what;
    SCOPED_TRACE(::testing::Message() << "at " << st.at << " ms: " << what << " " << st.stream);
    if (what == "read") {
      noteRead(ledger, browser, st.page, changes, now);
    } else if (what == "change") {
      ++changes;
    } else if (what == "restart") {
      ledger = streamLedger{};
      ledger.run = runToken() + 1;
    } else if (what == "request") {
      std::string got;
      for (clientQueue* q : noteRequest(ledger, browser, now))
        got += (got.empty() ? "ends " : " ") + std::to_string(numbers[q]);
      EXPECT_EQ(got, st.expect);
    } else if (what == "stream") {
      auto& q = streams[st.stream];
      q = std::make_unique<clientQueue>(io.get_executor());
      numbers[q.get()] = st.stream;
      const std::string returning = st.back != 0 ? greetings.at(st.back) : "";
      const streamVerdict v = claimStream(ledger, browser, st.page, returning, q.get(), changes, now);
      greetings[st.stream] = formatCopyName(v.name);
      EXPECT_EQ(v.name.run, ledger.run);
      std::string got = v.reload ? "reload" : v.hold ? "hold" : "poll";
      if (v.ends != nullptr) got += ", ends " + std::to_string(numbers[v.ends]);
      EXPECT_EQ(got, st.expect);
    } else {
      streamEnded(ledger, browser, streams.at(st.stream).get());
    }
  }
}

TEST(StreamLedger, AFirstStreamReloadsWhenItsPageWasReadBeforeAChange) {
  const story stories[] = {
      {"read, change, stream: behind", {{0, "read"}, {10, "change"}, {20, "stream", "/p", 1, "reload"}}},
      {"change, read, stream: up to date", {{0, "change"}, {10, "read"}, {20, "stream", "/p", 1, "hold"}}},
      {"another page's read tells nothing of this one",
       {{0, "read", "/q"}, {10, "change"}, {20, "stream", "/p", 1, "hold"}}},
      {"a copy no read was noted for is taken as up to date",
       {{0, "change"}, {20, "stream", "/p", 1, "hold"}}},
      {"a read older than the bound is no stream's",
       {{0, "read"}, {10, "change"}, {3100, "stream", "/p", 1, "hold"}}},
  };
  for (const story& s : stories) tell(s);
}

TEST(StreamLedger, AReturningStreamIsKnownByItsName) {
  const story stories[] = {
      {"up to date, it is held again; behind, it reloads",
       {{0, "read"},
        {10, "stream", "/p", 1, "hold"},
        {20, "end", "/p", 1},
        {1020, "stream", "/p", 2, "hold", 1},
        {1030, "end", "/p", 2},
        {1040, "change"},
        {2040, "stream", "/p", 3, "reload", 2}}},
      {"a page told to reload that stays is not told again",
       {{0, "read"}, {10, "change"}, {20, "stream", "/p", 1, "reload"}, {1020, "stream", "/p", 2, "hold", 1}}},
      {"a copy named by an earlier run reloads once, and its reload is a new load",
       {{0, "read"},
        {10, "stream", "/p", 1, "hold"},
        {20, "restart"},
        {1020, "stream", "/p", 2, "reload", 1},
        {1030, "read"},
        {1040, "stream", "/p", 3, "hold"}}},
      {"an id of no run of this server's counts as an earlier run's",
       {{0, "read"}, {10, "stream", "/p", 1, "hold"}, {20, "end", "/p", 1}, {30, "restart"},
        {40, "read"}, {50, "stream", "/p", 2, "hold"}, {60, "end", "/p", 2},
        // stream 1's id, from before the restart
        {1060, "stream", "/p", 3, "reload", 1}}},
  };
  for (const story& s : stories) tell(s);
}

TEST(StreamLedger, TwoReadsOfOneAddressAroundAChangeReloadRatherThanMiss) {
  const story stories[] = {
      // either stream may be either read's: each takes the older content, and one reloads for
      // nothing
      {"the streams come in the order of their reads",
       {{0, "read"},
        {10, "change"},
        {20, "read"},
        {30, "stream", "/p", 1, "reload"},
        {40, "stream", "/p", 2, "reload"}}},
      {"a read after the change and its stream come first",
       {{0, "read"},
        {10, "change"},
        {20, "read"},
        {30, "stream", "/p", 1, "reload"},
        {2900, "stream", "/p", 2, "reload"}}},
      {"both reads on one side of the change: none reloads",
       {{0, "change"}, {10, "read"}, {20, "read"}, {30, "stream", "/p", 1, "hold"}, {40, "stream", "/p", 2, "hold"}}},
      {"once named, a copy of one address is told apart from the others",
       {{0, "read"},
        {10, "read"},
        {20, "stream", "/p", 1, "hold"},
        {30, "stream", "/p", 2, "hold"},
        {40, "end", "/p", 1},
        {50, "change"},
        // stream 2 has "reload" from the broadcast; stream 1's copy comes back behind
        {1040, "stream", "/p", 3, "reload", 1}}},
  };
  for (const story& s : stories) tell(s);
}

TEST(StreamLedger, ABrowserKeepsItsShareOfStreamsLatestLoadsFirst) {
  tell({"four held, a fifth load takes the oldest's place, which is polled from then on",
        {{0, "read", "/a"},
         {1, "read", "/b"},
         {2, "read", "/c"},
         {3, "read", "/d"},
         {10, "stream", "/a", 1, "hold"},
         {11, "stream", "/b", 2, "hold"},
         {12, "stream", "/c", 3, "hold"},
         {13, "stream", "/d", 4, "hold"},
         {20, "read", "/e"},
         {21, "stream", "/e", 5, "hold, ends 1"},
         {22, "end", "/a", 1},
         // the oldest load comes back: polled, again and again, until a held stream goes
         {1022, "stream", "/a", 6, "poll", 1},
         {2030, "stream", "/a", 7, "poll", 6},
         {2040, "end", "/b", 2},
         {3040, "stream", "/a", 8, "hold", 7},
         // behind, a polled copy reloads when it comes back
         {3050, "read", "/f"},
         {3051, "stream", "/f", 9, "hold, ends 8"},
         {3052, "end", "/a", 8},
         {3060, "change"},
         {4052, "stream", "/a", 10, "reload", 8}}});
}

TEST(StreamLedger, ABrowserLoadingInBulkGivesItsStreamsBack) {
  std::vector<step> steps = {{0, "read", "/a"},          {1, "read", "/b"},
                             {2, "stream", "/a", 1, "hold"}, {3, "stream", "/b", 2, "hold"}};
  for (unsigned i = 1; i < bulkRequests; ++i) steps.push_back({10, "request"});
  steps.push_back({10, "request", "", 0, "ends 1"});  // the latest load keeps its stream
  steps.push_back({20, "read", "/c"});
  steps.push_back({21, "stream", "/c", 3, "hold, ends 2"});  // one stream while loading
  steps.push_back({22, "end", "", 2});
  steps.push_back({1000, "stream", "/a", 4, "poll", 1});
  steps.push_back({1200, "stream", "/b", 5, "hold", 2});  // the load is over: room again
  tell({"thirty-two requests in a quarter of a second", steps});
}

TEST(StreamLedger, KeepsToItsLimits) {
  net::io_context io;
  streamLedger ledger;
  // reads beyond the limit are not noted: their streams are taken as up to date
  for (std::size_t i = 0; i < loadLimit + 10; ++i) noteRead(ledger, 1, "/p", 0, t0);
  EXPECT_EQ(ledger.reads, loadLimit);
  clientQueue q(io.get_executor());
  EXPECT_FALSE(claimStream(ledger, 1, "/p", "", &q, 1, t0 + 1ms).hold);  // matched: behind
  // reads go once no stream can be theirs, and so do browsers with nothing left
  forgetOld(ledger, t0 + firstStreamBound + 1ms, true);
  EXPECT_EQ(ledger.reads, 0u);
  EXPECT_TRUE(ledger.browsers.empty());
  // a client that makes up a browser for every request is counted within the limit
  for (std::uint64_t b = 0; b < browserLimit + 100; ++b) (void)noteRequest(ledger, b, t0 + 4s);
  EXPECT_EQ(ledger.browsers.size(), browserLimit);
  forgetOld(ledger, t0 + 5s, true);
  EXPECT_TRUE(ledger.browsers.empty());
}

}  // namespace
}  // namespace reload
