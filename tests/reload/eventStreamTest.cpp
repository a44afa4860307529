#include <gtest/gtest.h>

#include <vector>

#include "reload/eventStream.hpp"
#include "reload/queueWait.hpp"
#include "serve/accessCheck.hpp"
#include "support/recordingWriter.hpp"

namespace reload {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

/// Records the write deadline in force at every write and flush, and every change of it.
struct deadlineWriter : testing_support::recordingWriter {
  std::vector<clock::time_point> set;
  std::vector<clock::time_point> atWrite;
  void SetWriteDeadline(clock::time_point t) override {
    recordingWriter::SetWriteDeadline(t);
    set.push_back(t);
  }
  using recordingWriter::Write;
  net::awaitable<platform::writeResult> Write(std::span<const std::string_view> pieces) override {
    atWrite.push_back(deadline);
    return recordingWriter::Write(pieces);
  }
  net::awaitable<platform::errorCode> Flush() override {
    atWrite.push_back(deadline);
    return recordingWriter::Flush();
  }
};

/// One "/events" request on a test io_context, whose client leaves when the test says so.
struct EventStream : ::testing::Test {
  std::unique_ptr<sseHub> hub = newHub();  // outlives `io`, whose stream still refers to it
  net::io_context io;
  deadlineWriter w;
  platform::Request request;
  /// Fires when the client goes away, as the server cancels a handler.
  net::cancellation_signal departure;
  bool finished = false;

  EventStream() {
    request.method = "GET";
    request.target = "/events";
    request.path = "/events";
  }

  void start() {
    auto handler = eventsHandler(hub.get());
    net::co_spawn(io, handler(w, request),
                  net::bind_cancellation_slot(departure.slot(), [this](std::exception_ptr e) {
                    EXPECT_FALSE(e) << "the handler let an exception out";
                    finished = true;
                  }));
    io.poll();  // up to the first wait, or to the end of a refusal
  }

  /// The client leaves, as the server reports it.
  void leave() { departure.emit(net::cancellation_type::terminal); }

  void cancel() {
    leave();
    io.run_for(5s);  // returns as soon as the handler is done
  }
};

TEST_F(EventStream, OpensWithReadyWritesOneMessageAndEnds) {
  start();
  ASSERT_FALSE(finished);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.headers.get("Connection"), "keep-alive");
  EXPECT_FALSE(w.headers.has("Content-Length"));
  EXPECT_EQ(w.body, "data: ready\n\n");
  EXPECT_EQ(w.flushes, 1);
  EXPECT_EQ(clientCount(*hub), 1u);

  // the page reloads on it and needs its connection back: the response ends
  broadcast(*hub, "reload");
  io.poll();
  EXPECT_EQ(w.body, "data: ready\n\ndata: reload\n\n");
  EXPECT_EQ(w.flushes, 1);  // the message leaves with the end of the response
  EXPECT_TRUE(finished);
  EXPECT_EQ(clientCount(*hub), 0u);
}

TEST_F(EventStream, BroadcastsWhileBusyGiveOneEvent) {
  start();
  broadcast(*hub, "reload");  // handed to the waiting stream, which has not run yet
  broadcast(*hub, "reload");  // waits in the queue, and goes with it
  broadcast(*hub, "reload");  // the queue is full: dropped
  io.poll();
  EXPECT_EQ(w.body, "data: ready\n\ndata: reload\n\n");
  EXPECT_TRUE(finished);
}

/// A stream opened by a browser from a page.
struct PageStream : EventStream {
  static constexpr std::string_view agent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156";
  static std::uint64_t browser() { return *browserIdentity("127.0.0.1:8090", agent, "empty"); }

  void openFrom(const std::string& referer) {
    this->referer = referer;
    request.setHeader("Referer", this->referer);
    request.setHeader("Host", "127.0.0.1:8090");
    request.setHeader("User-Agent", agent);
    request.setHeader("Sec-Fetch-Dest", "empty");
    start();
  }
  std::string referer;
};

/// The greeting of a browser's stream for the copy `name`.
std::string greeting(const copyName& name) {
  return "retry: " + std::to_string(reconnectAfter.count()) + "\nid: " + formatCopyName(name) +
         "\ndata: ready\n\n";
}

TEST_F(PageStream, PageReadBeforeTheLatestChangeReloadsAtOnce) {
  notePageRead(*hub, browser(), "/docs/a b.html", changeCount(*hub));
  broadcast(*hub, "reload");  // after the read, before the stream
  openFrom("http://127.0.0.1:8090/docs/a%20b.html?x=1");
  // named as told of the change
  EXPECT_EQ(w.body, greeting({runToken(), 1, 1}) + "data: reload\n\n");
  EXPECT_EQ(w.flushes, 1);  // the greeting; the reload leaves with the end of the response
  EXPECT_TRUE(finished);
  EXPECT_EQ(clientCount(*hub), 0u);
}

TEST_F(PageStream, PageReadAfterTheLatestChangeWaits) {
  broadcast(*hub, "reload");
  notePageRead(*hub, browser(), "/page.html", changeCount(*hub));
  openFrom("http://127.0.0.1:8090/page.html");
  EXPECT_EQ(w.body, greeting({runToken(), 1, 1}));
  EXPECT_FALSE(finished);
  EXPECT_EQ(clientCount(*hub), 1u);
  broadcast(*hub, "reload");
  io.poll();
  EXPECT_EQ(w.body, greeting({runToken(), 1, 1}) + "data: reload\n\n");
  EXPECT_TRUE(finished);
}

TEST_F(PageStream, ACopyOfAnEarlierRunReloadsOnce) {
  request.setHeader("Last-Event-ID", "1-1-0");
  openFrom("http://127.0.0.1:8090/page.html");
  EXPECT_EQ(w.body, greeting({runToken(), 1, 0}) + "data: reload\n\n");
  EXPECT_TRUE(finished);
}

TEST_F(PageStream, ACopyOfThisRunComesBackUnderItsName) {
  const std::string name = formatCopyName({runToken(), 7, 0});
  request.setHeader("Last-Event-ID", name);
  openFrom("http://127.0.0.1:8090/page.html");
  EXPECT_EQ(w.body, greeting({runToken(), 7, 0}));
  EXPECT_FALSE(finished);
  cancel();
}

TEST_F(PageStream, APagePolledBeyondItsBrowsersShareGreetsAndEnds) {
  // the browser's later loads hold its share of streams
  std::vector<streamTicket> others;
  const auto now = clock::now();
  for (std::size_t i = 0; i < streamsPerBrowser; ++i) {
    notePageRead(*hub, browser(), "/new.html", changeCount(*hub), now);
    others.push_back(join(*hub, io.get_executor(), browser(), "/new.html", "", now));
  }
  // a copy loaded before them comes back
  const copyName old{runToken(), 0, 0};
  const std::string id = formatCopyName(old);  // the request refers to it
  request.setHeader("Last-Event-ID", id);
  openFrom("http://127.0.0.1:8090/old.html");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body, greeting(old));
  EXPECT_EQ(w.flushes, 1);
  EXPECT_TRUE(finished);
  for (auto& t : others) reload::leave(*hub, t);
}

TEST_F(PageStream, AStreamItsBrowserGivesUpEndsWithNothingMore) {
  notePageRead(*hub, browser(), "/page.html", changeCount(*hub));
  openFrom("http://127.0.0.1:8090/page.html");
  ASSERT_FALSE(finished);
  // the browser loads in bulk: it keeps its latest load's stream, and this one is the oldest
  notePageRead(*hub, browser(), "/app.html", changeCount(*hub));
  auto app = join(*hub, io.get_executor(), browser(), "/app.html");
  for (unsigned i = 0; i < bulkRequests; ++i) noteBrowserRequest(*hub, browser());
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(w.body, greeting({runToken(), 1, 0}));
  EXPECT_EQ(clientCount(*hub), 1u);
  reload::leave(*hub, app);
}

TEST_F(EventStream, DeadlineIsArmedOnlyAroundTheReadyEvent) {
  auto before = clock::now();
  start();
  broadcast(*hub, "reload");
  io.poll();
  auto after = clock::now();
  EXPECT_TRUE(finished);
  auto never = clock::time_point::max();
  // Lifted after the headers, armed for the ready event and lifted after it: an idle stream
  // outlives the server's deadline. The message goes out with the end of the response, and a
  // send of it that had to wait would be bounded by the server's own write time-out.
  ASSERT_EQ(w.set.size(), 3u);
  EXPECT_EQ(w.set[0], never);
  EXPECT_GE(w.set[1], before + eventWriteTimeout);
  EXPECT_LE(w.set[1], after + eventWriteTimeout);
  EXPECT_EQ(w.set[2], never);
  ASSERT_EQ(w.atWrite.size(), 3u);  // the ready event, its flush, and the message
  EXPECT_NE(w.atWrite[0], never);
  EXPECT_NE(w.atWrite[1], never);
}

TEST(EventStreamFailure, FailedWriteEndsTheStream) {
  // the ready event's flush fails, or the message's write: the stream ends and leaves the hub
  for (int failAt : {2, 3}) {
    SCOPED_TRACE(failAt);
    auto hub = newHub();
    net::io_context io;
    testing_support::recordingWriter w;
    w.failAt = failAt;
    platform::Request request;
    bool finished = false;
    net::co_spawn(io, eventsHandler(hub.get())(w, request), [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      finished = true;
    });
    io.poll();
    broadcast(*hub, "reload");
    io.run_for(5s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(clientCount(*hub), 0u);
  }
}

TEST_F(EventStream, CancelledWhileAMessageWaitsStillRemovesTheQueue) {
  start();
  leave();
  broadcast(*hub, "reload");
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(clientCount(*hub), 0u);
}

struct refusal {
  const char* user;
  const char* pass;
  bool watch;
  bool flushable;
  int status;
  const char* body;  // nullptr: not examined (the challenge's own text)
};

TEST(EventStreamRefusal, RefusesBeforeRegistering) {
  const refusal cases[] = {
      {"", "", false, true, 400, "watch disabled\n"},
      {"", "", true, false, 500, "stream unsupported\n"},
      {"", "", false, false, 400, "watch disabled\n"},  // watch is tested before flushing
      // Credentials configured and none sent: the challenge comes before everything else.
      {"ann", "secret", false, true, 401, nullptr},
      {"ann", "", true, true, 401, nullptr},
      {"", "secret", true, false, 401, nullptr},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.user << ":" << c.pass << " watch=" << c.watch
                                      << " flushable=" << c.flushable);
    auto hub = newHub();
    testing_support::recordingWriter w;
    w.flushable = c.flushable;
    platform::Request request;
    // as start-up binds it: the access check in front, the hub only when live reload is on
    testing_support::runHandler(
        serve::guarded(c.user, c.pass, eventsHandler(c.watch ? hub.get() : nullptr)), w, request);
    EXPECT_EQ(w.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_TRUE(w.headers.has("WWW-Authenticate"));
    }
    EXPECT_FALSE(w.headers.has("Cache-Control"));
    EXPECT_FALSE(w.headers.has("Connection"));
    EXPECT_NE(w.headers.get("Content-Type"), "text/event-stream");
    EXPECT_EQ(w.flushes, 0);
    EXPECT_EQ(clientCount(*hub), 0u);
  }
}

}  // namespace
}  // namespace reload
