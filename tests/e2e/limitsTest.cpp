// The server at its limits: clients that are slow, stuck or idle are cut at their time-outs
// without holding up anybody else; a process out of descriptors backs off and recovers; the
// watcher out of inotify watches keeps serving; a page of gigabytes holds up no one; the access
// log stays whole under load and when the process is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

/// Asserts that a plain request on a new connection is answered, whatever else is going on.
void expectServed(int port) {
  auto r = roundTrip(port, "GET /inside.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r) << "a normal request went unanswered";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "inside\n");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace

TEST(Limits, HeadsUnderTheLimitAreServedWhateverTheirFieldsSize) {
  // a browser sends every cookie of the host name: one field can be most of the head
  tempDir site;
  site.write("f.txt", "file\n");
  server s({"-root", site.path, "-watch=false"});
  constexpr std::size_t limit = (1u << 20) + 4096;
  const struct {
    std::size_t cookie;
    int status;
  } cases[] = {{100 * 1024, 200}, {limit - 200, 200}, {limit, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    auto r = roundTrip(s.port, "GET /f.txt HTTP/1.1\r\nHost: x\r\nCookie: " + std::string(c.cookie, 'c') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, "file\n");
    }
  }
}

TEST(Limits, HeadSentOneBytePerSecondIsCutAtTheReadTimeOut) {
  tempDir site;
  site.write("inside.txt", "inside\n");
  server srv({"-root", site.path, "-watch=false"});
  const std::string head = "GET /inside.txt HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n";
  conn slow(srv.port);
  auto start = clock::now();
  bool cut = false;
  // each byte keeps the request moving, yet the head must be whole within 10 s of its start
  for (std::size_t i = 0; i < 20 && !cut; ++i) {
    if (!slow.send(head.substr(i, 1))) {
      cut = true;
      break;
    }
    if (i == 4) expectServed(srv.port);
    cut = slow.closedByPeer(1s);
  }
  auto took = clock::now() - start;
  ASSERT_TRUE(cut) << "the slow head was never cut";
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 14s);
  expectServed(srv.port);
}

TEST(Limits, OutOfDescriptorsTheServerBacksOffAndRecovers) {
  tempDir site;
  site.write("inside.txt", "inside\n");
  server srv({"-root", site.path, "-watch=false"}, "127.0.0.1", {"prlimit", "--nofile=64:64"});
  // one answer of the kind that follows while descriptors are left: UndefinedBehaviorSanitizer
  // checks a call's dynamic type through a pipe the first time it meets it, and without a
  // descriptor for the pipe it reports a sound call as unsound
  {
    auto r = roundTrip(srv.port, "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }

  // more connections than the server has descriptors; each asks at once
  const int count = 100;
  std::vector<std::unique_ptr<conn>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<conn>(srv.port));
    ASSERT_TRUE(clients.back()->send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // the server takes what it can; the rest wait in the listen queue
  std::vector<bool> answered(count, false);
  int served = 0;
  for (int i = 0; i < count; ++i) {
    auto r = clients[i]->read(false, i == 0 ? 5s : 100ms);
    if (!r) continue;
    EXPECT_EQ(r->status, 404);
    answered[i] = true;
    ++served;
  }
  ASSERT_GT(served, 0);
  ASSERT_LT(served, count) << "the descriptor limit never bit";

  // the failures are reported with a pause that doubles, up to 1 s. An accept that succeeds
  // starts it again at 5 ms: a descriptor the process uses for a moment elsewhere (the thread
  // load sampler reads /proc/stat) can fail one accept early and free its slot for the next.
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  std::regex acceptError(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:\d+: accept4: too many open files; retrying in (\S+))");
  std::string diag;
  std::vector<std::vector<std::string>> runs;  // the pauses, a run from each start at 5 ms
  auto end = clock::now() + 15s;
  while ((runs.empty() || runs.back().size() < doubling.size()) && clock::now() < end) {
    ::poll(nullptr, 0, 50);
    diag += srv.stderrText();
    runs.clear();
    for (auto& line : lines(diag)) {
      std::smatch m;
      if (!std::regex_match(line, m, acceptError)) continue;
      if (runs.empty() || m[1] == "5ms") runs.emplace_back();
      runs.back().push_back(m[1]);
    }
  }
  for (auto& line : lines(diag)) EXPECT_TRUE(std::regex_match(line, acceptError)) << line;
  ASSERT_FALSE(runs.empty()) << diag;
  ASSERT_GE(runs.back().size(), doubling.size()) << diag;
  for (const auto& run : runs) {
    for (std::size_t i = 0; i < doubling.size() && i < run.size(); ++i)
      EXPECT_EQ(run[i], doubling[i]) << diag;
  }

  // the connections it has are still served
  for (int i = 0; i < count; ++i) {
    if (!answered[i]) continue;
    ASSERT_TRUE(clients[i]->send("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = clients[i]->read();
    ASSERT_TRUE(r) << "connection " << i << " was given up";
    EXPECT_EQ(r->status, 404);
  }
  // once those close, the waiting ones are taken and answered. Each closes once answered: the
  // descriptors left for connections beside the server's own (a few for each serving thread,
  // one thread per CPU) may be fewer than the connections still waiting.
  for (int i = 0; i < count; ++i) {
    if (answered[i]) clients[i].reset();
  }
  for (int i = 0; i < count; ++i) {
    if (answered[i]) continue;
    auto r = clients[i]->read(false, 10s);
    ASSERT_TRUE(r) << "connection " << i << " was never served";
    EXPECT_EQ(r->status, 404);
    clients[i].reset();
  }
  clients.clear();
  expectServed(srv.port);
}

TEST(Limits, WatcherOutOfInotifyWatchesStillServesAndReloads) {
  // The watch limit is per user namespace: in a namespace of its own the server gets three.
  if (std::system("unshare -U -r sh -c 'echo 3 > /proc/sys/user/max_inotify_watches' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no user namespace with a watch limit of its own can be made here";
  }
  tempDir site;
  site.write("inside.txt", "inside\n");
  for (char d = 'a'; d <= 'j'; ++d) site.write(std::string(1, d) + "/f.txt", "f\n");
  server srv({"-root", site.path}, "127.0.0.1",
             {"unshare", "-U", "-r", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});

  // the limit bit: three directories of eleven are watched
  std::size_t watches = 0;
  auto end = clock::now() + 5s;
  while (clock::now() < end) {
    watches = inotifyWatches(srv.pid);
    if (watches == 3) break;
    ::poll(nullptr, 0, 20);
  }
  EXPECT_EQ(watches, 3u);

  // serving goes on, silently, and a change in a watched directory still reloads
  expectServed(srv.port);
  conn stream(srv.port);
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stream.readUntil("data: ready\n\n"));
  site.write("inside.txt", "changed\n");
  EXPECT_TRUE(stream.readUntil("data: reload\n\n")) << stream.pending;
  EXPECT_EQ(srv.stderrText(), "");
}

TEST(Limits, AHugePageHoldsUpNoOneAndIsLeftForAClientGone) {
  tempDir d;
  d.write("inside.txt", "inside\n");
  // 16 GiB of holes, the marker at the end: finding it reads the page through, seconds of work
  {
    std::ofstream page(d.path + "/huge.html", std::ios::binary);
    page.seekp(std::streamoff(16) << 30);
    page << "</body>";
  }
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  // one serving thread, so that the page and the other client share it
  server s({"-root", d.path}, "127.0.0.1", {"taskset", "-c", std::to_string(first)});
  conn page(s.port);
  ASSERT_TRUE(page.send("GET /huge.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expectServed(s.port);
  char byte;
  EXPECT_LT(::recv(page.fd, &byte, 1, MSG_DONTWAIT), 0)
      << "the other client was served only after the page";

  // the client goes: the page is no longer read (the process stops using the CPU)
  ::close(page.fd);
  page.fd = -1;
  auto cpuSeconds = [&] {
    // user and system time, the 14th and 15th fields, counted after the command's parentheses
    const std::string stat = readFile("/proc/" + std::to_string(s.pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpuSeconds() - before, 0.3) << "the page was still being read for a client gone";
}

TEST(Limits, AccessLogHoldsOneWholeLinePerRequestUnderLoad) {
  tempDir site;
  for (int f = 0; f < 10; ++f) site.write("f" + std::to_string(f) + ".txt", std::string(f + 1, 'x'));
  std::string log = site.path + "/access.log";
  server srv({"-root", site.path, "-watch=false", "-log", log});

  const int clients = 50, requests = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> pool;
  for (int c = 0; c < clients; ++c) {
    pool.emplace_back([&, c] {
      conn k(srv.port);
      for (int i = 0; i < requests; ++i) {
        k.send("GET /f" + std::to_string(i % 10) + ".txt HTTP/1.1\r\nHost: x\r\nUser-Agent: client" +
               std::to_string(c) + "\r\n\r\n");
        auto r = k.read(false, 10s);
        if (!r || r->status != 200) return;
        ++ok;
      }
    });
  }
  for (auto& t : pool) t.join();
  ASSERT_EQ(ok.load(), clients * requests);

  // a request's line is written once its response is out: the last ones are waited for
  const auto want = static_cast<std::size_t>(clients * requests);
  std::string text = readLogOfLines(log, want);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto all = lines(text);
  ASSERT_EQ(all.size(), want);
  std::regex format(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ - client(\d+) "GET /f(\d)\.txt" 200 (\d+) (\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s))");
  std::vector<int> perClient(clients, 0);
  for (auto& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, format)) << line;
    EXPECT_EQ(std::stoi(m[3]), std::stoi(m[2]) + 1) << line;
    ++perClient.at(std::stoi(m[1]));
  }
  for (int c = 0; c < clients; ++c) EXPECT_EQ(perClient[c], requests) << "client" << c;
}

TEST(Limits, AccessLogKilledMidRunKeepsOnlyWholeLines) {
  tempDir site;
  site.write("f.txt", "file\n");
  std::string log = site.path + "/access.log";
  server srv({"-root", site.path, "-watch=false", "-log", log});

  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int c = 0; c < 50; ++c) {
    pool.emplace_back([&, c] {
      conn k(srv.port);
      // long user agents make each line long enough to be split, were it written in pieces
      std::string ask = "GET /f.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: client" + std::to_string(c) + "-" +
                        std::string(3000, 'u') + "\r\n\r\n";
      for (int i = 0; i < 2000 && !stop; ++i) {
        if (!k.send(ask) || !k.read(false, 5s)) return;
      }
    });
  }
  // kill the server while the lines come in
  auto end = clock::now() + 20s;
  struct stat st {};
  while (clock::now() < end && (::stat(log.c_str(), &st) != 0 || st.st_size < 3 * 1024 * 1024)) ::poll(nullptr, 0, 5);
  srv.kill(SIGKILL);
  stop = true;
  for (auto& t : pool) t.join();

  std::string text = readFile(log);
  ASSERT_GT(text.size(), 1000u);
  // The kill may cut short the one line being written at that moment (the kernel can stop a
  // write to a file between two pages); every line before it is whole, and none interleaves.
  if (text.back() != '\n') {
    const std::size_t lastStart = text.rfind('\n') + 1;
    const std::string partial = text.substr(lastStart);
    const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ - client)");
    EXPECT_TRUE(partial.size() < 60 || std::regex_search(partial.substr(0, 60), stamp)) << partial.substr(0, 120);
    EXPECT_EQ(partial.find('\n'), std::string::npos);
    text.erase(lastStart);
  }
  // the long user agent is checked whole, then taken out: std::regex recurses per character
  const std::string agentTail = "-" + std::string(3000, 'u') + " ";
  std::regex format(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ - client\d+"GET /f\.txt" 200 5 (\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s))");
  std::size_t checked = 0;
  for (auto line : lines(text)) {
    auto at = line.find(agentTail);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 120);
    line.erase(at, agentTail.size());
    EXPECT_TRUE(std::regex_match(line, format)) << line;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace e2e
