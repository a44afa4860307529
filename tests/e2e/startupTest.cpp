// Start-up on the wire: the command line, the banner, exit statuses and start-up failures.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"

namespace e2e {

TEST(Startup, HelpAndRejectedArguments) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string firstErrLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of " FERNVALE_BIN ":"},
      {{"--help"}, 0, "Usage of " FERNVALE_BIN ":"},
      {{"-port=1"}, 2, "flag provided but not defined: -port"},
      {{"-root"}, 2, "flag needs an argument: -root"},
      {{"-watch=yes"}, 2, "invalid boolean value \"yes\" for -watch: parse error"},
  };
  for (auto& c : cases) {
    auto r = runToExit(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstErrLine) << c.args[0];
    EXPECT_NE(r.err.find("  -watch\n    \tenable live reload (default true)\n"), std::string::npos);
  }
}

TEST(Startup, CheckingFailuresComeBeforeAnyOutput) {
  tempDir d;
  std::string file = d.write("plain.txt", "x");
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-root", file}, "invalid root: " + file + "\n"},
      {{"-root", d.path + "/missing"}, "invalid root: " + d.path + "/missing\n"},
      // both wrong: only the root is reported, and no log file is made
      {{"-root", d.path + "/missing", "-log", d.path + "/log.txt"}, "invalid root: " + d.path + "/missing\n"},
      {{"-root", d.path, "-log", d.path + "/no/such/dir/log.txt"},
       "log open error: open " + d.path + "/no/such/dir/log.txt: no such file or directory\n"},
  };
  for (auto& c : cases) {
    auto r = runToExit(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  struct stat st;
  EXPECT_NE(::stat((d.path + "/log.txt").c_str(), &st), 0);
}

TEST(Startup, BannerThenServerErrorWhenTheAddressIsTaken) {
  tempDir d;
  server first({"-root", d.path});
  std::string addr = "127.0.0.1:" + std::to_string(first.port);
  std::string log = d.path + "/access.log";
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string banner;
  } cases[] = {
      {{"-listen", addr}, {{"HOME", d.path}},
       "fernvale 0.1.0\nroot: " + d.path + "\nlisten: http://" + addr + "\nlive reload: enabled\n"},
      {{"-listen", addr}, {{"HOME", std::nullopt}},
       "fernvale 0.1.0\nroot: .\nlisten: http://" + addr + "\nlive reload: enabled\n"},
      {{"-listen", addr, "-root", d.path, "-watch=false", "-user", "u", "-log", log}, {},
       "fernvale 0.1.0\nroot: " + d.path + "\nlisten: http://" + addr + "\nauth: enabled\n"},
      {{"-listen", addr, "-root", d.path, "-pass", "p"}, {},  // a password alone prints no auth line
       "fernvale 0.1.0\nroot: " + d.path + "\nlisten: http://" + addr + "\nlive reload: enabled\n"},
  };
  for (auto& c : cases) {
    auto r = runToExit(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.banner);
    EXPECT_EQ(r.err, "server error: listen tcp " + addr + ": bind: address already in use\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0) << "the access log is created before the server starts";
  EXPECT_EQ(st.st_size, 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST(Startup, ServerErrorForAnAddressWithoutAUsablePort) {
  tempDir d;
  struct {
    std::string listen;
    std::string err;
  } cases[] = {
      // looked up as they are, these two would wrap around to ports 9282 and 34463
      {"127.0.0.1:74818", "server error: listen tcp: address 74818: invalid port\n"},
      {"127.0.0.1:99999", "server error: listen tcp: address 99999: invalid port\n"},
      {"127.0.0.1", "server error: listen tcp: address 127.0.0.1: missing port in address\n"},
  };
  for (auto& c : cases) {
    auto r = runToExit({"-root", d.path, "-watch=false", "-listen", c.listen});
    EXPECT_EQ(r.status, 1) << c.listen;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Startup, ServesWhenNoOneReadsTheBanner) {
  tempDir d;
  d.write("a.txt", "served");
  // standard output is a pipe whose reader has gone before the banner is written
  server s({"-root", d.path, "-watch=false"}, "127.0.0.1",
           {"perl", "-e",
            "pipe(my $r, my $w) or die; close $r; open(STDOUT, '>&', $w) or die; exec @ARGV"});
  EXPECT_EQ(get(s.port, "/a.txt").body, "served");
}

TEST(Startup, ListenerFailureWithTheWatcherRunningExitsCleanlyEveryTime) {
  tempDir d;
  // a tree large enough that the watcher is still at work when the listener fails
  for (int i = 0; i < 300; ++i) d.mkdir("t" + std::to_string(i) + "/a/b");
  server first({"-root", d.path, "-watch=false"});
  std::string addr = "127.0.0.1:" + std::to_string(first.port);
  for (int run = 0; run < 20; ++run) {
    auto r = runToExit({"-root", d.path, "-listen", addr});
    ASSERT_EQ(r.status, 1) << "run " << run << ": " << r.err;
    // nothing but the message: no crash, no sanitizer report
    ASSERT_EQ(r.err, "server error: listen tcp " + addr + ": bind: address already in use\n") << "run " << run;
  }
}

TEST(Startup, ServesOnOneThreadPerCPUItMayUse) {
  // Threads of the process: the serving ones, one per CPU of its affinity mask (here without
  // live reload, so no watcher thread). Under taskset with one CPU, one.
  // the count once it has settled: the listener may accept before every thread has started
  auto threadsOf = [](pid_t pid, std::size_t expected) {
    std::size_t n = 0;
    for (int tries = 0; tries < 100; ++tries) {
      n = 0;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
      }
      if (n == expected) break;
      ::usleep(20 * 1000);
    }
    return n;
  };
  // The server built with AddressSanitizer (as this test then is) has one more thread, the
  // runtime's own, which waits for signals and serves nothing.
#ifdef __SANITIZE_ADDRESS__
  constexpr std::size_t runtime = 1;
#else
  constexpr std::size_t runtime = 0;
#endif
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  tempDir d;
  {
    server all({"-root", d.path, "-watch=false"});
    const auto cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    EXPECT_EQ(threadsOf(all.pid, cpus + runtime), cpus + runtime);
  }
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  server one({"-root", d.path, "-watch=false"}, "127.0.0.1", {"taskset", "-c", std::to_string(first)});
  EXPECT_EQ(threadsOf(one.pid, 1 + runtime), 1 + runtime);
}

TEST(Startup, ExistingAccessLogIsNeverTruncated) {
  tempDir d;
  std::string log = d.write("access.log", "earlier line\n");
  server first({"-root", d.path});
  auto r = runToExit({"-root", d.path, "-log", log, "-listen", "127.0.0.1:" + std::to_string(first.port)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(log), "earlier line\n");
}

TEST(Startup, PasswordIsBlankedInTheProcessList) {
  tempDir d;
  server s({"-root", d.path, "-pass", "hunter2"});
  std::string cmdline = readFile("/proc/" + std::to_string(s.pid) + "/cmdline");
  EXPECT_EQ(cmdline.find("hunter2"), std::string::npos);
  EXPECT_NE(cmdline.find("xxxxxxx"), std::string::npos);
}

}  // namespace e2e
