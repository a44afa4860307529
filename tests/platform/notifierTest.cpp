#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "platform/notifier.hpp"

namespace platform {

// GoogleTest finds this by argument-dependent lookup when it prints a report, so it stays outside
// the unnamed namespace below, which that lookup does not enter.
void PrintTo(const changeReport& r, std::ostream* os) {
  *os << "{" << r.path << " kinds=" << r.kinds << (r.overflow ? " overflow" : "") << "}";
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// One raw event as the kernel lays it out: the head, then the name padded with zero bytes
/// to `len` bytes.
std::string rawEvent(int wd, std::uint32_t mask, std::string_view name = {},
                     std::uint32_t len = 0) {
  // Value initialization zeroes the fields not set below, so the bytes are the same on each call.
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.len = len;
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  std::string padded(name);
  // Pads or cuts to exactly `len`: "page.html" with 16 gets seven zero bytes, "abcd" with 4 gets
  // none, and the default of 0 leaves the head alone.
  padded.resize(len, '\0');
  return out + padded;
}

// Constant, so a watch that ends in one decode is still known to the next test.
const watchPaths registered = {{1, "site"}, {2, "site/docs"}};

TEST(NotifierDecode, OneEventEach) {
  struct {
    std::string bytes;
    std::optional<changeReport> report;  // nothing: no report handed over
  } cases[] = {
      {rawEvent(2, IN_CREATE, "page.html", 16), changeReport{"site/docs/page.html", changeCreated}},
      {rawEvent(1, IN_CREATE | IN_ISDIR, "docs", 16), changeReport{"site/docs", changeCreated}},
      {rawEvent(1, IN_MOVED_TO, "b", 16), changeReport{"site/b", changeCreated}},
      {rawEvent(1, IN_CLOSE_WRITE, "a", 16), changeReport{"site/a", changeClosed}},
      {rawEvent(1, IN_MODIFY, "a", 16), changeReport{"site/a", changeWritten}},
      {rawEvent(1, IN_DELETE, "a", 16), changeReport{"site/a", changeRemoved}},
      {rawEvent(1, IN_MOVED_FROM, "a", 16), changeReport{"site/a", changeMoved}},
      {rawEvent(1, IN_ATTRIB, "a", 16), changeReport{"site/a", changeAttributes}},
      // The directory itself: its registered path alone.
      {rawEvent(2, IN_DELETE_SELF), changeReport{"site/docs", changeRemoved}},
      {rawEvent(2, IN_MOVE_SELF), changeReport{"site/docs", changeMoved}},
      {rawEvent(2, IN_MODIFY | IN_ATTRIB, "x", 4),
       changeReport{"site/docs/x", changeWritten | changeAttributes}},
      // A name that fills its field without a terminating zero byte.
      {rawEvent(1, IN_CREATE, "abcd", 4), changeReport{"site/abcd", changeCreated}},
      {rawEvent(1, IN_UNMOUNT), changeReport{"site", 0}},  // no kind at all
      {rawEvent(-1, IN_Q_OVERFLOW), changeReport{"", 0, true}},
      {rawEvent(1, IN_IGNORED), std::nullopt},
      {rawEvent(7, IN_CREATE, "a", 16), std::nullopt},  // a watch not (or no longer) known
  };
  for (const auto& c : cases) {
    auto got = decodeEvents(c.bytes, registered);
    if (c.report) {
      ASSERT_EQ(got.reports.size(), 1u) << ::testing::PrintToString(*c.report);
      EXPECT_EQ(got.reports[0], *c.report);
    } else {
      EXPECT_TRUE(got.reports.empty()) << ::testing::PrintToString(got.reports[0]);
    }
  }
}

TEST(NotifierDecode, EndedWatches) {
  // Four events give two reports: the "late" creation comes after watch 1 has ended, and the
  // IN_IGNORED that follows the deletion of watch 2 must not add a second ended entry.
  auto got = decodeEvents(rawEvent(1, IN_MOVE_SELF) + rawEvent(2, IN_DELETE_SELF) +
                              rawEvent(2, IN_IGNORED) + rawEvent(1, IN_CREATE, "late", 16),
                          registered);
  // Nothing more is reported for a watch once it ended, even later in the same buffer.
  ASSERT_EQ(got.reports.size(), 2u);
  EXPECT_EQ(got.reports[0], (changeReport{"site", changeMoved}));
  EXPECT_EQ(got.reports[1], (changeReport{"site/docs", changeRemoved}));
  ASSERT_EQ(got.ended.size(), 2u);
  EXPECT_EQ(got.ended[0].wd, 1);
  EXPECT_TRUE(got.ended[0].moved);  // still in the kernel: to be removed
  EXPECT_EQ(got.ended[1].wd, 2);
  EXPECT_FALSE(got.ended[1].moved);

  // IN_IGNORED alone also ends a watch; the kernel has already dropped it, hence `moved` is false.
  auto ignored = decodeEvents(rawEvent(1, IN_IGNORED), registered);
  ASSERT_EQ(ignored.ended.size(), 1u);
  EXPECT_FALSE(ignored.ended[0].moved);
}

TEST(NotifierDecode, EveryCutOfABufferGivesTheWholeEventsBeforeIt) {
  std::string whole = rawEvent(1, IN_CREATE, "one", 16) + rawEvent(2, IN_MODIFY, "two", 32) +
                      rawEvent(1, IN_DELETE_SELF) + rawEvent(-1, IN_Q_OVERFLOW);
  auto full = decodeEvents(whole, registered).reports;
  ASSERT_EQ(full.size(), 4u);
  // Offsets at which each event ends. With the 16-byte head and names of 16, 32, 0 and 0 bytes
  // they are 32, 80, 96 and 112.
  std::size_t ends[] = {sizeof(inotify_event) + 16, 2 * sizeof(inotify_event) + 48,
                        3 * sizeof(inotify_event) + 48, whole.size()};
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    std::string part = whole.substr(0, cut);  // a copy: the decoder may not read past it
    auto got = decodeEvents(part, registered).reports;
    // Counts the events that fit wholly before the cut: at 79 only the first does, at 80 the
    // second does too. This relies on `ends` ascending.
    std::size_t complete = 0;
    while (complete < 4 && ends[complete] <= cut) ++complete;
    ASSERT_EQ(got.size(), complete) << "cut at " << cut;
    for (std::size_t i = 0; i < complete; ++i) EXPECT_EQ(got[i], full[i]);
  }
}

TEST(NotifierDecode, GarbageNeverNamesAnUnregisteredPath) {
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 200, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // Small watch numbers and lengths now and then, so that some events decode.
    if (bytes.size() >= sizeof(inotify_event) && round % 2 == 0) {
      // Lengths of 0 to 23 often fit in the buffer, and of the watch numbers 0 to 2 only 1 and 2
      // are registered. The mask stays random.
      std::uint32_t len = random() % 24;
      int wd = static_cast<int>(random() % 3);
      std::memcpy(bytes.data() + offsetof(inotify_event, wd), &wd, sizeof wd);
      std::memcpy(bytes.data() + offsetof(inotify_event, len), &len, sizeof len);
    }
    for (const changeReport& r : decodeEvents(bytes, registered).reports) {
      if (r.overflow) {
        EXPECT_TRUE(r.path.empty());
      } else {
        // `rfind` from position 0 can match only at the start, so this is a prefix test.
        EXPECT_TRUE(r.path.rfind("site", 0) == 0) << r.path;
        EXPECT_EQ(r.path.find('\0'), std::string::npos);
      }
    }
  }
}

/// A temporary directory, removed with everything in it.
struct tempTree {
  fs::path root;
  tempTree() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/fernvale-notifier-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~tempTree() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void createFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  // A failed assertion returns from this helper only; the calling test is marked as failed but
  // goes on.
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

struct NotifierLive : ::testing::Test {
  tempTree tree;
  net::io_context io;
  std::unique_ptr<notifier> n = newNotifier(io.get_executor());

  /// The next report, waiting at most `wait`.
  std::optional<changeReport> next(std::chrono::milliseconds wait = 5s) {
    using namespace net::experimental::awaitable_operators;
    std::optional<changeReport> got;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          net::steady_timer bound(io, wait);
          auto r = co_await (nextReport(*n) || bound.async_wait(useTuple));
          if (auto* report = std::get_if<0>(&r); report && !std::get<0>(*report)) {
            got = std::get<1>(*report);
          }
        },
        net::detached);
    io.restart();
    io.run();
    return got;
  }
};

TEST_F(NotifierLive, ReportsUnderTheCleanedPath) {
  ASSERT_TRUE(n);
  fs::create_directory(tree.root / "docs");
  // The untidy ending must not show up in the reported path.
  ASSERT_FALSE(addWatch(*n, (tree.root / "docs").string() + "//./"));
  createFile(tree.root / "docs" / "page.html");
  EXPECT_EQ(next(), (changeReport{(tree.root / "docs" / "page.html").string(), changeCreated}));
}

TEST_F(NotifierLive, RegistrationFailures) {
  ASSERT_TRUE(n);
  createFile(tree.root / "file");
  EXPECT_TRUE(addWatch(*n, (tree.root / "missing").string()));
  EXPECT_TRUE(addWatch(*n, (tree.root / "file").string()) == boost::system::errc::not_a_directory);
  // The explicit length keeps the zero byte inside the name; from the bare literal the string
  // would end at "bad" and merely name a missing file.
  EXPECT_TRUE(addWatch(*n, std::string("bad\0name", 8)));
  EXPECT_TRUE(n->paths.empty());
}

TEST_F(NotifierLive, MovedDirectoryIsForgotten) {
  ASSERT_TRUE(n);
  fs::create_directory(tree.root / "moving");
  fs::create_directory(tree.root / "still");
  ASSERT_FALSE(addWatch(*n, (tree.root / "moving").string()));
  ASSERT_FALSE(addWatch(*n, (tree.root / "still").string()));
  fs::rename(tree.root / "moving", tree.root / "moved");
  EXPECT_EQ(next(), (changeReport{(tree.root / "moving").string(), changeMoved}));
  // The moved directory reports no more; a later change elsewhere comes next.
  createFile(tree.root / "moved" / "inside");
  // Created after "inside", so a watch still alive on the moved directory would have its report
  // arrive first and fail the comparison.
  createFile(tree.root / "still" / "proof");
  EXPECT_EQ(next(), (changeReport{(tree.root / "still" / "proof").string(), changeCreated}));
  EXPECT_EQ(n->paths.size(), 1u);
}

// Behind from the change until the reader asks for the report after it: whether the events are
// still in the kernel or read and not yet all taken in.
TEST_F(NotifierLive, BehindUntilTheReaderIsDoneWithEveryReport) {
  ASSERT_TRUE(n);
  notifierLag lag;
  EXPECT_FALSE(behind(lag));  // following nothing
  ASSERT_FALSE(followReads(*n, lag));
  ASSERT_FALSE(addWatch(*n, tree.root.string()));
  EXPECT_FALSE(behind(lag));
  fs::create_directory(tree.root / "a");  // one event each
  fs::create_directory(tree.root / "b");
  EXPECT_TRUE(behind(lag));  // in the kernel
  EXPECT_EQ(next(), (changeReport{(tree.root / "a").string(), changeCreated}));
  EXPECT_TRUE(behind(lag));  // read, and "b" not yet taken
  EXPECT_EQ(next(), (changeReport{(tree.root / "b").string(), changeCreated}));
  EXPECT_TRUE(behind(lag));  // taken, and the reader not yet done with it
  EXPECT_FALSE(next(50ms));  // asked for the next: nothing comes
  EXPECT_FALSE(behind(lag));
  fs::create_directory(tree.root / "c");
  EXPECT_TRUE(behind(lag));
  forgetReads(lag);
  EXPECT_FALSE(behind(lag));
}

TEST_F(NotifierLive, CloseEndsTheWait) {
  ASSERT_TRUE(n);
  ASSERT_FALSE(addWatch(*n, tree.root.string()));
  std::optional<errorCode> ended;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto [ec, report] = co_await nextReport(*n);
        ended = ec;
      },
      net::detached);
  // Runs the coroutine up to its pending wait without blocking, so that `close` has a wait to end.
  io.poll();
  EXPECT_FALSE(ended);
  close(*n);
  // The time limit turns a wait that is never ended into a failure instead of a hang.
  io.run_for(5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, net::error::operation_aborted);
  EXPECT_TRUE(addWatch(*n, tree.root.string()));  // closed: nothing more to register with
}

}  // namespace
}  // namespace platform
