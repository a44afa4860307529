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

TEST(LookAgainAt, WaitsOnlyWhileTheTreeIsInTheMiddleOfAChange) {
  const auto bound = t0 + settleBound;
  struct row {
    const char* name;
    sighting found;
    std::optional<ms> sinceChange;  // nothing: no change yet
    std::optional<ms> again;        // from now; nothing: serve what was found
    ms elapsed = 0ms;               // since the request came
  };
  const row rows[] = {
      {"no change ever", sighting::page, std::nullopt, std::nullopt},
      {"a quiet tree", sighting::page, 2s, std::nullopt},
      {"a page read during a burst waits for the quiet", sighting::page, 10ms, 40ms},
      {"a plain file is never held up", sighting::other, 10ms, std::nullopt},
      {"a missing page is looked at again", sighting::missing, 10ms, quietSpell},
      {"and again, up to the window", sighting::missing, 400ms, quietSpell},
      {"missing past the window: 404", sighting::missing, missingWindow, std::nullopt},
      {"an empty page is looked at again", sighting::emptyPage, 200ms, quietSpell},
      {"an empty page past the window is what was saved", sighting::emptyPage, 600ms, std::nullopt},
      {"never past the bound", sighting::missing, 10ms, 30ms, settleBound - 30ms},
      {"at the bound, whatever is there", sighting::page, 1ms, std::nullopt, settleBound},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto now = t0 + r.elapsed;
    std::optional<steadyClock::time_point> last;
    if (r.sinceChange) last = now - *r.sinceChange;
    const auto got = lookAgainAt(r.found, now, last, bound);
    ASSERT_EQ(got.has_value(), r.again.has_value());
    if (got) {
      EXPECT_EQ(*got - now, *r.again);
    }
  }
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

/// One step of a story told to the ledger of one browser, at a time on the fake clock.
struct step {
  int at;            // ms from t0
  // "read", "change", "stream", "quiet", "reloaded", "departed", "request", "settle"
  const char* what;
  const char* page = "/p";
  int stream = 0;           // the stream's number, for "stream" and its end
  // for "stream": "reload", "hold", "poll", or "hold, ends N", then ", reloads N" for each held
  // stream found behind; for "request" and "settle", those streams
  const char* expect = "";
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
  copyLedger ledger;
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
    } else if (what == "request") {
      const requestVerdict v = noteRequest(ledger, browser, changes, now);
      std::string got;
      for (clientQueue* q : v.ends)
        got += (got.empty() ? "ends " : " ") + std::to_string(numbers[q]);
      for (clientQueue* q : v.suspects)
        got += (got.empty() ? "reloads " : ", reloads ") + std::to_string(numbers[q]);
      EXPECT_EQ(got, st.expect);
    } else if (what == "settle") {
      std::string got;
      for (clientQueue* q : settleDoubts(ledger, changes, now))
        got += (got.empty() ? "reloads " : ", reloads ") + std::to_string(numbers[q]);
      EXPECT_EQ(got, st.expect);
    } else if (what == "stream") {
      auto& q = streams[st.stream];
      q = std::make_unique<clientQueue>(io.get_executor());
      numbers[q.get()] = st.stream;
      const streamVerdict v = claimStream(ledger, browser, st.page, q.get(), changes, now);
      std::string got = v.reload ? "reload" : v.hold ? "hold" : "poll";
      if (v.ends != nullptr) got += ", ends " + std::to_string(numbers[v.ends]);
      for (clientQueue* q : v.suspects) got += ", reloads " + std::to_string(numbers[q]);
      EXPECT_EQ(got, st.expect);
    } else {
      const streamEnd how = what == "quiet"      ? streamEnd::quiet
                            : what == "reloaded" ? streamEnd::reloaded
                                                 : streamEnd::departed;
      streamEnded(ledger, browser, streams.at(st.stream).get(), how, now);
    }
  }
}

TEST(CopyLedger, StreamsOfPagesReadBeforeAChangeReload) {
  const story stories[] = {
      {"a stream from a page the server never served",
       {{0, "change"}, {10, "stream", "/p", 1, "hold"}}},
      {"read, stream: nothing to catch up", {{0, "read"}, {10, "stream", "/p", 1, "hold"}}},
      {"read, change, stream", {{0, "read"}, {5, "change"}, {10, "stream", "/p", 1, "reload"}}},
      {"another page's read does not count",
       {{0, "read", "/q"},
        {5, "change"},
        {10, "stream", "/p", 1, "hold"},
        {20, "stream", "/q", 2, "reload"}}},
      // a stale and a fresh copy whose streams come together: the first is held in doubt; the
      // second leaves no load for a later stream, and either may be the stale copy's: both reload
      {"a stale and a fresh copy",
       {{0, "read"},
        {5, "change"},
        {6, "read"},
        {20, "stream", "/p", 1, "hold"},
        {21, "stream", "/p", 2, "reload, reloads 1"},
        {22, "reloaded", "/p", 1},
        {22, "reloaded", "/p", 2},
        {60, "read"},
        {61, "read"},
        {90, "stream", "/p", 3, "hold"},
        {91, "stream", "/p", 4, "hold"}}},
      // three copies read before a change; two reload and come back before the third's stream:
      // the three streams that follow may each be the third copy's, and all three reload
      {"reloaded copies come back before the last stale copy",
       {{0, "read"},
        {1, "read"},
        {2, "read"},
        {5, "change"},
        {20, "stream", "/p", 1, "reload"},
        {21, "stream", "/p", 2, "reload"},
        {22, "reloaded", "/p", 1},
        {22, "reloaded", "/p", 2},
        {60, "read"},
        {61, "read"},
        {90, "stream", "/p", 3, "hold"},
        {91, "stream", "/p", 4, "hold"},
        {92, "stream", "/p", 5, "reload, reloads 3, reloads 4"},
        {93, "reloaded", "/p", 3},
        {93, "reloaded", "/p", 4},
        {93, "reloaded", "/p", 5},
        {130, "read"},
        {131, "read"},
        {132, "read"},
        {160, "stream", "/p", 6, "hold"},
        {161, "stream", "/p", 7, "hold"},
        {162, "stream", "/p", 8, "hold"}}},
      // a stream in doubt whose page may still send its first stream is settled once no stream
      // can come for it any more...
      {"a doubt settled when the window closes",
       {{0, "read"},
        {5, "change"},
        {6, "read"},
        {2500, "stream", "/p", 1, "hold"},
        {3005, "settle"},
        {3007, "settle", "", 0, "reloads 1"}}},
      // ...or a second after it came, whichever is first: a page read before the change whose
      // stream never comes (its tab was closed) costs the fresh copy one load, and a stale copy
      // whose stream came first waits no longer than that
      {"a load that never streams",
       {{0, "read"},
        {5, "change"},
        {6, "read"},
        {20, "stream", "/p", 1, "hold"},
        {1019, "settle"},
        {1020, "settle", "", 0, "reloads 1"}}},
      // streams in doubt beyond the browser's share: polled, a tab behind would learn of the
      // change only when its stream comes back, so the first reloads at once in the name of the
      // load behind; that load spent, the next is polled
      {"no room to wait in",
       {{0, "read"},
        {5, "change"},
        {6, "read"},
        {7, "read"},
        {8, "read"},
        {9, "read"},
        {10, "read"},
        {11, "read"},
        {20, "stream", "/p", 1, "hold"},
        {21, "stream", "/p", 2, "hold"},
        {22, "stream", "/p", 3, "hold"},
        {23, "stream", "/p", 4, "hold"},
        {24, "stream", "/p", 5, "reload"},
        {25, "stream", "/p", 6, "poll"}}},
  };
  for (const story& s : stories) tell(s);
}

/// Two tabs of one address that the old rules lost: a tab's streams took the records of another
/// tab's loads, and no stream of the tab behind was ever told "reload".
TEST(CopyLedger, NoTabOfOneAddressMissesAChange) {
  const story stories[] = {
      // tab A's stream is slow, more than a second and a half after its load
      {"a slow first stream",
       {{0, "read"},    // tab A
        {300, "read"},  // tab B
        {1000, "change"},
        {1600, "stream", "/p", 1, "reload"},  // A's: both loads are behind
        {1605, "reloaded", "/p", 1},
        {1700, "read"},                                  // A, up to date
        {1800, "stream", "/p", 2, "hold"},               // B's: it may be B's load or A's new one
        {1950, "stream", "/p", 3, "reload, reloads 2"},  // A's: either of the two may be behind
        {1955, "reloaded", "/p", 2},
        {1955, "reloaded", "/p", 3},
        {2000, "read"},
        {2010, "read"},
        {2100, "stream", "/p", 4, "hold"},
        {2110, "stream", "/p", 5, "hold"}}},
      // tab B reloads and comes back before tab A's first stream, three times over
      {"a fast tab and a slow one",
       {{0, "read"},   // tab A
        {70, "read"},  // tab B
        {300, "change"},
        {600, "stream", "/p", 1, "reload"},  // B's
        {605, "reloaded", "/p", 1},
        {750, "read"},                                  // B
        {850, "stream", "/p", 2, "hold"},               // B's: it may be A's stale load
        {970, "stream", "/p", 3, "reload, reloads 2"},  // A's: either of the two may be behind
        {975, "reloaded", "/p", 2},
        {975, "reloaded", "/p", 3},
        {1050, "read"},
        {1060, "read"},
        {1100, "stream", "/p", 4, "hold"},
        {1110, "stream", "/p", 5, "hold"}}},
  };
  for (const story& s : stories) tell(s);
}

/// Five pages loaded in turn, /a first; the streams of the four later ones hold the browser's
/// share; then `more`.
std::vector<step> shareHeld(std::vector<step> more) {
  std::vector<step> steps = {{0, "read", "/a"},
                             {1, "read", "/b"},
                             {2, "read", "/c"},
                             {3, "read", "/d"},
                             {4, "read", "/e"},
                             {10, "stream", "/e", 5, "hold"},
                             {11, "stream", "/b", 2, "hold"},
                             {12, "stream", "/c", 3, "hold"},
                             {13, "stream", "/d", 4, "hold"}};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(CopyLedger, ABrowserKeepsItsShareOfStreamsLatestLoadsFirst) {
  const story stories[] = {
      {"a later load's stream is held in place of the oldest load's",
       {{0, "read", "/a"},
        {1, "read", "/b"},
        {2, "read", "/c"},
        {3, "read", "/d"},
        {4, "read", "/e"},
        {10, "stream", "/a", 1, "hold"},
        {11, "stream", "/b", 2, "hold"},
        {12, "stream", "/c", 3, "hold"},
        {13, "stream", "/d", 4, "hold"},
        {14, "stream", "/e", 5, "hold, ends 1"},
        {15, "quiet", "/a", 1},
        {3015, "stream", "/a", 6, "poll"}}},  // back after the delay, it is polled
      // the oldest load's stream comes last: it is the one polled
      {"an older load beyond the share is polled", shareHeld({{14, "stream", "/a", 1, "poll"}})},
      {"a polled copy is behind once a change came since its stream ended",
       shareHeld({{14, "stream", "/a", 1, "poll"},
                  {14, "quiet", "/a", 1},
                  {3014, "stream", "/a", 6, "poll"},  // back after the delay, nothing changed
                  {3014, "quiet", "/a", 6},
                  {4000, "change"},
                  {6014, "stream", "/a", 7, "reload"}})},
      {"a stream whose page left frees its place",
       shareHeld({{20, "departed", "/c", 3}, {21, "stream", "/a", 1, "hold"}})},
  };
  for (const story& s : stories) tell(s);
}

TEST(CopyLedger, CopiesOfOneAddressAreToldApartByWhenTheirStreamsCome) {
  // two copies of one page, one polled: a change, then the held one reloads and its new load's
  // stream comes before the polled copy is due back; it is not taken for the polled copy's
  const story s{"two tabs of one address",
                {{0, "read"},
                 {1, "read"},
                 {10, "stream", "/p", 1, "hold"},
                 {11, "stream", "/p", 2, "hold"},
                 {20, "quiet", "/p", 1},  // say its browser gave it up
                 {1000, "change"},
                 {1001, "reloaded", "/p", 2},
                 {1050, "read"},
                 {1080, "stream", "/p", 3, "hold"},    // the reloaded copy: fresh
                 {3020, "stream", "/p", 4, "reload"},  // the polled one, back: stale
                 {3021, "reloaded", "/p", 4},
                 {3060, "read"},
                 {3090, "stream", "/p", 5, "hold"}}};
  tell(s);
  // the polled copy comes back late, just after a new tab's stream came where the copy was due:
  // that stream is taken for the copy and reloads; the copy's own, which may be the new tab's
  // first stream as well, reloads too
  const story late{"a late return meets a new load's stream",
                   {{0, "read"},
                    {10, "stream", "/p", 1, "hold"},
                    {20, "quiet", "/p", 1},
                    {1000, "change"},
                    {3010, "read"},
                    {3030, "stream", "/p", 2, "reload"},
                    {3040, "stream", "/p", 3, "reload"},
                    {3041, "reloaded", "/p", 2},
                    {3041, "reloaded", "/p", 3},
                    {3080, "read"},
                    {3081, "read"},
                    {3100, "stream", "/p", 4, "hold"},
                    {3101, "stream", "/p", 5, "hold"}}};
  tell(late);
  // a tab closed while polled leaves a record that no stream of its own takes; two new tabs of
  // the address come, and one's stream takes that record, leaving its own waiting. After a
  // change each tab reloads once, at its next stream: a tab's stream after its reload takes its
  // own new load, not the record waiting since long before (which would make it reload again
  // for nothing, and could leave the other tab's stream only fresh records, and no reload)
  const story closed{"a closed tab's record and two new tabs",
                     {{0, "read"},
                      {10, "stream", "/p", 1, "hold"},
                      {900, "quiet", "/p", 1},  // then its tab is closed: due back at 3900
                      {4000, "read"},           // tab X
                      {4001, "read"},           // tab Y
                      {4002, "read", "/a"},
                      {4003, "read", "/b"},
                      {4004, "read", "/c"},
                      {4005, "read", "/d"},
                      {4010, "stream", "/a", 2, "hold"},
                      {4011, "stream", "/b", 3, "hold"},
                      {4012, "stream", "/c", 4, "hold"},
                      {4013, "stream", "/d", 5, "hold"},
                      {4020, "stream", "/p", 6, "poll"},  // Y's
                      {4020, "quiet", "/p", 6},
                      {4400, "stream", "/p", 7, "poll"},  // X's, its page slower to run
                      {4400, "quiet", "/p", 7},
                      {5000, "change"},
                      {7020, "stream", "/p", 8, "reload"},  // Y's, back
                      {7021, "reloaded", "/p", 8},
                      {7100, "read"},
                      // Y's again, after its reload: the latest load, held in place of the oldest
                      {7110, "stream", "/p", 9, "hold, ends 2"},
                      {7110, "quiet", "/a", 2},
                      {7400, "stream", "/p", 10, "reload"},  // X's, back
                      {7401, "reloaded", "/p", 10},
                      {7500, "read"},
                      {7510, "stream", "/p", 11, "hold, ends 3"}}};
  tell(closed);
  // a polled copy's stream comes back well after it was due (a busy machine) while a new tab's
  // stream has not come yet: either may be the copy that is behind. The first is held in doubt;
  // the second settles it, and both reload
  const story busy{"a late return and a new tab's load",
                   {{0, "read"},
                    {10, "stream", "/p", 1, "hold"},
                    {20, "quiet", "/p", 1},  // due back at 3020
                    {1000, "change"},
                    {4000, "read"},
                    {5000, "stream", "/p", 2, "hold"},
                    {5100, "stream", "/p", 3, "reload, reloads 2"}}};
  tell(busy);
  // two polled copies due back together, one behind; a new tab's first stream comes in their
  // window as well. Either of the first two streams may have been the new tab's, so the third
  // may be the copy behind: it reloads, and so does the held stream it may have been swapped with
  const story together{"two copies back at once and a new tab",
                       {{0, "read"},
                        {10, "stream", "/p", 1, "hold"},  // copy A
                        {1000, "change"},
                        {1500, "read"},
                        {1510, "stream", "/p", 2, "hold"},  // copy B, up to date
                        {1520, "quiet", "/p", 2},           // B due back at 4520
                        {1521, "quiet", "/p", 1},           // A, behind, due at 4521
                        {4400, "read"},                     // tab C
                        {4521, "stream", "/p", 3, "hold"},
                        {4522, "stream", "/p", 4, "reload"},
                        {4530, "stream", "/p", 5, "reload, reloads 3"}}};
  tell(together);
}

TEST(CopyLedger, ABrowserLoadingInBulkGivesItsStreamsBack) {
  std::vector<step> steps = {{0, "read", "/a"},
                             {1, "read", "/b"},
                             {2, "read", "/c"},
                             {10, "stream", "/a", 1, "hold"},
                             {11, "stream", "/b", 2, "hold"},
                             {12, "stream", "/c", 3, "hold"}};
  for (unsigned i = 0; i + 1 < bulkRequests; ++i) steps.push_back({100, "request"});
  steps.push_back({100, "request", "", 0, "ends 1 2"});  // oldest loads first, down to one
  steps.push_back({101, "request"});                     // nothing more to give
  tell({"bulk", steps});
}

TEST(CopyLedger, WhileLoadingInBulkNewStreamsArePolled) {
  std::vector<step> steps = {{0, "read", "/b"}, {1, "read", "/a"}};
  for (unsigned i = 0; i + 1 < bulkRequests; ++i) steps.push_back({5, "request"});
  steps.push_back({5, "request", "", 0, ""});  // it loads in bulk from here, and holds nothing
  steps.push_back({10, "stream", "/a", 1, "hold"});
  steps.push_back({11, "stream", "/b", 2, "poll"});
  steps.push_back({11, "quiet", "/b", 2});
  // the load is over: the copy comes back and is held again
  steps.push_back({3011, "stream", "/b", 3, "hold"});
  tell({"loading", steps});
}

TEST(CopyLedger, OldCopiesAreForgotten) {
  copyLedger ledger;
  net::io_context io;
  clientQueue a(io.get_executor()), b(io.get_executor());
  noteRead(ledger, 1, "/a", 0, t0);
  noteRead(ledger, 2, "/b", 0, t0);
  claimStream(ledger, 1, "/a", &a, 0, t0 + 10ms);
  claimStream(ledger, 2, "/b", &b, 0, t0 + 10ms);
  streamEnded(ledger, 1, &a, streamEnd::quiet, t0 + 20ms);
  streamEnded(ledger, 2, &b, streamEnd::quiet, t0 + 20ms);
  EXPECT_EQ(ledger.copies, 2u);
  // no stream comes back: the copies go, and the books once nothing in them can matter
  forgetOldCopies(ledger, t0 + 20ms + reconnectDelay + copyLifetime + 1ms);
  EXPECT_EQ(ledger.copies, 0u);
  forgetOldCopies(ledger, t0 + 3 * firstStreamBound + 1s);
  EXPECT_TRUE(ledger.browsers.empty());
  // beyond the limit, the copies due first go
  std::vector<std::unique_ptr<clientQueue>> queues;
  for (std::size_t i = 0; i < copyLimit + 10; ++i) {
    queues.push_back(std::make_unique<clientQueue>(io.get_executor()));
    const auto now = t0 + 1min + ms(i % 100);
    claimStream(ledger, 1, "/a", queues.back().get(), 0, now);
    streamEnded(ledger, 1, queues.back().get(), streamEnd::quiet, now);
  }
  forgetOldCopies(ledger, t0 + 1min + 200ms);
  EXPECT_EQ(ledger.copies, copyLimit);
}

TEST(CopyLedger, BooksKeepToTheirLimits) {
  // a script that loads one page without end, its streams never coming: the book stays small
  copyLedger ledger;
  for (int i = 0; i < 1000; ++i) noteRead(ledger, 1, "/p", 0, t0 + ms(i));
  EXPECT_LE(ledger.browsers[1].books["/p"].size(), bookLimit);
  // one that makes up a browser for every load: the books stop at the limit, and go in time
  for (std::uint64_t id = 2; id < copyLimit + 100; ++id) noteRead(ledger, id, "/p", 0, t0 + 1s);
  EXPECT_EQ(ledger.books, copyLimit);
  std::size_t books = 0;
  for (const auto& [id, b] : ledger.browsers) books += b.books.size();
  EXPECT_EQ(books, copyLimit);
  forgetOldCopies(ledger, t0 + 1s + 3 * firstStreamBound + 1ms);
  EXPECT_EQ(ledger.books, 0u);
  EXPECT_TRUE(ledger.browsers.empty());
}

TEST(CopyLedger, BrowsersKeepToTheirLimit) {
  // a script that makes up a browser for every request: the record stops at the limit
  copyLedger ledger;
  for (std::uint64_t id = 1; id <= browserLimit + 100; ++id)
    noteRequest(ledger, id, 0, t0 + ms(id % 50));
  EXPECT_EQ(ledger.browsers.size(), browserLimit);
  // once they are idle, they make room for new ones
  for (std::uint64_t id = 1; id <= 10; ++id)
    noteRequest(ledger, browserLimit + 1000 + id, 0, t0 + 1s);
  EXPECT_TRUE(ledger.browsers.contains(browserLimit + 1001));
  EXPECT_LE(ledger.browsers.size(), browserLimit);
}

}  // namespace
}  // namespace reload
