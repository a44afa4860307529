#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "reload/queueWait.hpp"
#include "reload/treeWatcher.hpp"

namespace reload {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto arrives = 5s;   // the bound on a broadcast that must come
constexpr auto stays = 300ms;  // the bound on one that must not, after ordering was proven

void append(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

/// Creates an empty file: one creation report, nothing else.
void touchNew(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

/// A temporary tree watched on a thread of its own, as the server runs it, with one subscriber.
struct watchedTree {
  fs::path base;
  fs::path root;
  // before the hub, so that it outlives the queues the hub holds: a channel's destructor
  // still uses its io_context's channel service
  net::io_context io;  // the subscriber's
  std::unique_ptr<sseHub> hub = newHub();
  std::shared_ptr<clientQueue> queue = add(*hub, io.get_executor());
  net::io_context watcherIo;
  std::unique_ptr<platform::notifier> n;
  std::thread watcher;

  watchedTree() {
    char pattern[] = "/tmp/fernvale-watch-XXXXXX";
    base = ::mkdtemp(pattern);
    root = base / "root";
    fs::create_directories(root / "sub");
    std::ofstream(root / "page.html") << "<p>hi</p>";
  }
  ~watchedTree() {
    if (watcher.joinable()) {
      net::post(watcherIo, [this] { platform::close(*n); });
      watcher.join();
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  /// Registers the tree at `at` (the root by default), then takes reports on the thread.
  void start(const fs::path& at = {}) {
    std::string from = at.empty() ? root.string() : at.string();
    n = platform::newNotifier(watcherIo.get_executor());
    ASSERT_TRUE(n);
    addRecursive(*n, from);
    net::co_spawn(watcherIo, watchReports(*n, from, *hub), net::detached);
    watcher = std::thread([this] { watcherIo.run(); });
  }

  /// The next message, waiting at most `bound`; `change` runs once the wait is armed.
  std::optional<std::string> next(std::chrono::milliseconds bound,
                                  const std::function<void()>& change = {}) {
    return receiveWithin(io, *queue, bound, change);
  }

  bool registered(const fs::path& p) {
    std::lock_guard lock(n->mu);
    for (const auto& [wd, path] : n->paths) {
      if (path == p.string()) return true;
    }
    return false;
  }
};

TEST(TreeWatcher, EveryQualifyingChangeBroadcasts) {
  struct {
    const char* name;
    std::function<void(const fs::path& root)> change;
  } cases[] = {
      {"write", [](const fs::path& r) { append(r / "page.html"); }},
      {"create", [](const fs::path& r) { touchNew(r / "new.html"); }},
      {"delete", [](const fs::path& r) { fs::remove(r / "page.html"); }},
      {"rename", [](const fs::path& r) { fs::rename(r / "page.html", r / "moved.html"); }},
      {"make a directory", [](const fs::path& r) { fs::create_directory(r / "fresh"); }},
      {"remove a directory", [](const fs::path& r) { fs::remove(r / "sub"); }},
      {"write in a subdirectory", [](const fs::path& r) { append(r / "sub" / "deep.html"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watchedTree t;
    t.start();
    EXPECT_EQ(t.next(arrives, [&] { c.change(t.root); }), "reload");
  }
}

TEST(TreeWatcher, AttributeChangesBroadcastNothing) {
  watchedTree t;
  t.start();
  // The receive is armed before the changes, so a broadcast for each would show as two.
  auto first = t.next(arrives, [&] {
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.root / "page.html").c_str(), nullptr, 0), 0);
    ASSERT_EQ(::chmod((t.root / "page.html").c_str(), 0600), 0);
    touchNew(t.root / "proof");  // reported after both: its broadcast proves they were handled
  });
  EXPECT_EQ(first, "reload");
  EXPECT_EQ(t.next(stays), std::nullopt);
}

TEST(TreeWatcher, AFileBeingWrittenIsKnownUntilItsCloseWhichIsNoChange) {
  watchedTree t;
  t.start();
  // a file being written, not yet closed: its write is a change, and it is open
  int fd = -1;
  const auto written = std::chrono::steady_clock::now();
  EXPECT_EQ(t.next(arrives, [&] {
    fd = ::open((t.root / "page.html").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "<p>", 3), 3);
  }), "reload");
  // the truncation and the write may come as two reports: the second's broadcast waits now
  (void)t.next(stays);
  const auto open = seenOfTree(*t.hub).lastOpenWrite;
  ASSERT_TRUE(open);
  EXPECT_GE(*open, written);
  // its close ends the write, and broadcasts nothing
  EXPECT_EQ(t.next(stays, [&] { ::close(fd); }), std::nullopt);
  for (int i = 0; i < 100 && seenOfTree(*t.hub).lastOpenWrite; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(seenOfTree(*t.hub).lastOpenWrite);
  // a file left open holds nothing once its last write is older than the writers' pause
  EXPECT_EQ(t.next(arrives, [&] { fd = ::open((t.root / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                                  ASSERT_EQ(::write(fd, "x", 1), 1); }), "reload");
  while (t.next(stays)) {
  }
  EXPECT_EQ(t.next(arrives, [&] { append(t.root / "sub" / "other"); }), "reload");
  const auto latest = seenOfTree(*t.hub).lastOpenWrite;
  EXPECT_FALSE(latest && std::chrono::steady_clock::now() - *latest < writerPause);
  ::close(fd);
}

TEST(TreeWatcher, NewDirectoriesAreWatchedToTheirDepth) {
  struct {
    const char* name;
    std::function<void(watchedTree&)> make;
    const char* inside;
  } cases[] = {
      {"one new directory", [](watchedTree& t) { fs::create_directory(t.root / "fresh"); },
       "fresh/f"},
      {"mkdir -p", [](watchedTree& t) { fs::create_directories(t.root / "a/b/c"); }, "a/b/c/f"},
      // One report for a whole tree moved in from outside.
      {"moved in",
       [](watchedTree& t) {
         fs::create_directories(t.base / "outside/m/n");
         fs::rename(t.base / "outside/m", t.root / "m");
       },
       "m/n/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    watchedTree t;
    t.start();
    ASSERT_EQ(t.next(arrives, [&] { c.make(t); }), "reload");
    EXPECT_EQ(t.next(arrives, [&] { touchNew(t.root / c.inside); }), "reload");
  }
}

TEST(TreeWatcher, HiddenDirectoriesAreWatched) {
  watchedTree t;
  fs::create_directories(t.root / ".git/objects");
  t.start();
  EXPECT_EQ(t.next(arrives, [&] { append(t.root / ".git/objects/pack"); }), "reload");
}

TEST(TreeWatcher, RootGivenAsALinkIsFollowed) {
  watchedTree t;
  fs::create_directory_symlink(t.root, t.base / "link");
  t.start(t.base / "link");
  EXPECT_TRUE(t.registered(t.base / "link"));
  EXPECT_TRUE(t.registered(t.base / "link/sub"));
  EXPECT_EQ(t.next(arrives, [&] { append(t.root / "sub/page.html"); }), "reload");
}

TEST(TreeWatcher, LinksFoundAtStartAreLeftAloneAndNewOnesWatchTheirTarget) {
  watchedTree t;
  fs::create_directories(t.base / "early/inner");
  fs::create_directories(t.base / "late/inner");
  fs::create_directory_symlink(t.base / "early", t.root / "early");
  t.start();
  EXPECT_FALSE(t.registered(t.root / "early"));
  // Made while watching: its creation broadcasts and registers the directory it points to,
  // under the link's name, and that one directory only.
  ASSERT_EQ(t.next(arrives, [&] { fs::create_directory_symlink(t.base / "late", t.root / "late"); }),
            "reload");
  EXPECT_TRUE(t.registered(t.root / "late"));
  EXPECT_FALSE(t.registered(t.root / "late/inner"));
  EXPECT_EQ(t.next(arrives, [&] { touchNew(t.base / "late/x"); }), "reload");
  // Nothing comes from below the new link's target, nor from the link found at the start.
  auto first = t.next(arrives, [&] {
    touchNew(t.base / "late/inner/y");
    touchNew(t.base / "early/z");
    touchNew(t.root / "proof");
  });
  EXPECT_EQ(first, "reload");
  EXPECT_EQ(t.next(stays), std::nullopt);
}

TEST(TreeWatcher, OverflowRegistersDirectoriesWhoseCreationWasLost) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "kernel queue limit " << limit;
  watchedTree t;
  std::ofstream(t.root / "one");
  std::ofstream(t.root / "two");
  t.start();
  {
    // Holding the hub's lock stops the watcher at its next broadcast, so the kernel's queue
    // fills up behind it.
    std::lock_guard stall(t.hub->mu);
    touchNew(t.root / "stall");
    for (long i = 0; i < limit + 1000; ++i) append(t.root / (i % 2 ? "one" : "two"));
    fs::create_directory(t.root / "lost");
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!t.registered(t.root / "lost") && std::chrono::steady_clock::now() < deadline) {
    (void)t.next(50ms);  // the flood's broadcasts, or a pause while the tree is walked
  }
  EXPECT_TRUE(t.registered(t.root / "lost"));
}

}  // namespace
}  // namespace reload
