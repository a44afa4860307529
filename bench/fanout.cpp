// fanout: a load client for fernvale's live reload, over plain sockets and epoll.
//
//   fanout streams --port P --pid PID --streams N --touch FILE
//     Opens N event streams to 127.0.0.1:P/events, waits for "data: ready" on each, reads the
//     server's VmRSS before and with the streams open, writes FILE and times the arrival of
//     "data: reload" on every stream.
//   fanout startup --port P --touch FILE -- SERVER ARGS...
//     Spawns the server, opens one stream as soon as it accepts, then writes FILE every 2 ms
//     until "data: reload" arrives; times everything from the spawn.
//   fanout floor --streams N [--threads T]
//     No server: N loopback connections of its own, T threads (default: the CPUs this process
//     may use, as the server has serving threads) sending a reload event's bytes on their share
//     of them, one thread reading them all. The kernel's share of a fan-out on this machine, the
//     floor under any server's figure.
//
// Results go to standard output as one line of key=value pairs; failures to standard error
// with exit status 1. Every wait is bounded.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;

constexpr std::string_view streamRequest =
    "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
constexpr std::string_view readyMarker = "data: ready";
constexpr std::string_view reloadMarker = "data: reload";

/// Connections being opened at once: enough to be quick, few enough for the listen backlog.
constexpr std::size_t openingLimit = 256;
constexpr int attemptsPerStream = 3;
constexpr auto openTimeout = std::chrono::seconds(60);
constexpr auto deliveryTimeout = std::chrono::seconds(10);
constexpr auto startupTimeout = std::chrono::seconds(10);
constexpr auto touchInterval = std::chrono::milliseconds(2);

struct arguments {
  std::string mode;
  int port = 0;
  int pid = 0;
  std::size_t streams = 0;
  unsigned threads = 0;
  std::string touch;
  std::vector<char*> server;  ///< the server's command line, null-terminated
};

/// One event stream as the client sees it.
struct stream {
  int fd = -1;
  enum { connecting, waitingReady, ready, reloaded, failed } state = connecting;
  int attempts = 0;
  std::string tail;  ///< unread text kept so a marker split across reads is still found
  double reloadMs = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "fanout: %s\n", message.c_str());
  std::exit(1);
}

double msSince(steadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(steadyClock::now() - start).count();
}

/// Reads the command line; exits with a usage line when it does not fit.
arguments parseArguments(int argc, char** argv) {
  arguments a;
  if (argc < 2) fail("usage: fanout streams|startup|floor [--port P] [--pid PID] [--streams N] [--touch FILE] [-- SERVER ARGS]");
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--") {
      for (int j = i + 1; j < argc; ++j) a.server.push_back(argv[j]);
      break;
    }
    if (i + 1 >= argc) fail("missing value for " + std::string(flag));
    const char* value = argv[++i];
    if (flag == "--port") a.port = std::atoi(value);
    else if (flag == "--pid") a.pid = std::atoi(value);
    else if (flag == "--streams") a.streams = std::strtoul(value, nullptr, 10);
    else if (flag == "--threads") a.threads = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (flag == "--touch") a.touch = value;
    else fail("unknown flag " + std::string(flag));
  }
  a.server.push_back(nullptr);
  if (a.mode == "floor") {
    if (a.streams == 0) fail("floor needs --streams");
    return a;
  }
  if (a.port <= 0 || a.touch.empty()) fail("--port and --touch are required");
  if (a.mode == "streams" && (a.pid <= 0 || a.streams == 0)) fail("streams needs --pid and --streams");
  if (a.mode == "startup" && a.server.size() < 2) fail("startup needs the server's command after --");
  if (a.mode != "streams" && a.mode != "startup") fail("unknown mode " + a.mode);
  return a;
}

/// Raises this process's open-file limit to its hard limit, or to `want` when that is lower.
void raiseFileLimit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min(limit.rlim_max, want);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

/// The resident set of process `pid` in KiB, from /proc; -1 when it cannot be read.
long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

/// Replaces the contents of `path`: one write, which the server's watcher sees as a change.
void touchFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
  static unsigned long counter = 0;
  std::string text = "change " + std::to_string(++counter) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// The CPU time that all threads of process `pid` have had so far, in milliseconds, from each
/// thread's schedstat (nanoseconds); -1 when it cannot be read.
double cpuMs(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
  if (!tasks) return -1;
  double total = 0;
  while (dirent* e = ::readdir(tasks.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (stat >> ns) total += ns;
  }
  return total / 1e6;
}

/// Looks for `marker` in what has arrived on `s`; keeps only a marker's length of text back.
bool seen(stream& s, std::string_view received, std::string_view marker) {
  s.tail.append(received);
  bool found = s.tail.find(marker) != std::string::npos;
  if (found) s.tail.clear();
  else if (s.tail.size() > marker.size()) s.tail.erase(0, s.tail.size() - marker.size());
  return found;
}

// ---- streams mode ----

/// Starts a non-blocking connect for `s` and registers it for writability.
void startConnect(int epoll, stream& s, std::size_t index, int port) {
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  s.state = stream::connecting;
  s.tail.clear();
  ++s.attempts;
  sockaddr_in address = loopback(port);
  int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS) fail(std::string("connect: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.u64 = index;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &ev);
}

/// Drops the connection of `s`; it is tried again while attempts remain.
void dropStream(int epoll, stream& s) {
  ::epoll_ctl(epoll, EPOLL_CTL_DEL, s.fd, nullptr);
  ::close(s.fd);
  s.fd = -1;
  s.state = stream::failed;
}

/// Reads what is waiting on `s` and advances its state. False when the connection ended.
bool readStream(stream& s, steadyClock::time_point written) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    if (s.state == stream::waitingReady && seen(s, got, readyMarker)) {
      s.state = stream::ready;
    } else if (s.state == stream::ready && seen(s, got, reloadMarker)) {
      s.state = stream::reloaded;
      s.reloadMs = msSince(written);
    }
  }
}

/// The value below which `fraction` of the sorted `values` lie (nearest rank).
double percentile(const std::vector<double>& values, double fraction) {
  if (values.empty()) return NAN;
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int runStreams(const arguments& a) {
  raiseFileLimit(a.streams + 1024);
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<stream> streams(a.streams);
  std::vector<epoll_event> events(1024);

  // 1. the server at rest
  long rssBefore = residentKiB(a.pid);

  // 2. open every stream, a bounded number at a time, until each has said "ready"
  auto openStart = steadyClock::now();
  std::size_t next = 0, opening = 0, readyCount = 0, given = 0;
  while (readyCount + given < streams.size()) {
    if (steadyClock::now() - openStart > openTimeout) fail("timed out opening streams");
    while (opening < openingLimit && next < streams.size()) {
      startConnect(epoll, streams[next], next, a.port);
      ++next;
      ++opening;
    }
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      std::size_t index = events[i].data.u64;
      stream& s = streams[index];
      bool ok = true;
      if (s.state == stream::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        ok = error == 0 && ::send(s.fd, streamRequest.data(), streamRequest.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(streamRequest.size());
        if (ok) {
          s.state = stream::waitingReady;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = index;
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &ev);
        }
      } else {
        auto before = s.state;
        ok = readStream(s, steadyClock::now());
        if (before == stream::waitingReady && s.state == stream::ready) {
          ++readyCount;
          --opening;
        }
      }
      if (!ok) {
        dropStream(epoll, s);
        if (s.attempts < attemptsPerStream) {
          startConnect(epoll, s, index, a.port);
        } else {
          --opening;
          ++given;
        }
      }
    }
  }
  double openMs = msSince(openStart);
  if (readyCount < streams.size()) fail("only " + std::to_string(readyCount) + " streams opened");

  // 3. the server with every stream open, after a moment for it to finish its bookkeeping
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rssOpen = residentKiB(a.pid);

  // 4. one change, and the time until each stream has heard of it
  double cpuBefore = cpuMs(a.pid);
  auto written = steadyClock::now();
  touchFile(a.touch);
  std::size_t delivered = 0;
  while (delivered < streams.size() && steadyClock::now() - written < deliveryTimeout) {
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      stream& s = streams[events[i].data.u64];
      if (s.state != stream::ready) continue;
      bool ok = readStream(s, written);
      if (s.state == stream::reloaded) ++delivered;
      else if (!ok) dropStream(epoll, s);
    }
  }
  // the server's CPU time for the delivery: a measure that other load on the machine disturbs
  // far less than the times
  double cpuDelivery = cpuMs(a.pid) - cpuBefore;
  std::vector<double> times;
  for (const stream& s : streams)
    if (s.state == stream::reloaded) times.push_back(s.reloadMs);
  std::sort(times.begin(), times.end());

  for (stream& s : streams)
    if (s.fd >= 0) ::close(s.fd);
  ::close(epoll);

  double perStream = static_cast<double>(rssOpen - rssBefore) / static_cast<double>(streams.size());
  std::printf("streams=%zu delivered=%zu openMs=%.0f rssBeforeKiB=%ld rssOpenKiB=%ld kibPerStream=%.2f "
              "p50Ms=%.3f p99Ms=%.3f p100Ms=%.3f serverCpuMs=%.1f\n",
              streams.size(), delivered, openMs, rssBefore, rssOpen, perStream,
              percentile(times, 0.50), percentile(times, 0.99),
              times.size() == streams.size() ? times.back() : NAN, cpuDelivery);
  return delivered == streams.size() ? 0 : 1;
}

// ---- startup mode ----

/// Ends the spawned server by its PID and reaps it, forcibly after a bounded wait.
void endServer(pid_t child) {
  ::kill(child, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

int runStartup(const arguments& a) {
  // 1. spawn, with the banner out of the way
  auto spawned = steadyClock::now();
  pid_t child = ::fork();
  if (child < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::execv(a.server[0], a.server.data());
    std::_Exit(127);
  }

  // 2. connect as soon as the server accepts, and open the stream
  int fd = -1;
  double acceptedMs = 0;
  while (fd < 0) {
    if (steadyClock::now() - spawned > startupTimeout) {
      endServer(child);
      fail("the server never accepted");
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(a.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  acceptedMs = msSince(spawned);
  (void)!::send(fd, streamRequest.data(), streamRequest.size(), MSG_NOSIGNAL);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);

  // 3. write into the deepest directory until the watcher covers it and the stream hears of it
  stream s;
  s.fd = fd;
  s.state = stream::waitingReady;
  double readyMs = 0;
  int writes = 0;
  auto nextTouch = steadyClock::now();
  bool ended = false;
  while (s.state != stream::reloaded && !ended && steadyClock::now() - spawned < startupTimeout) {
    if (s.state == stream::ready && steadyClock::now() >= nextTouch) {
      touchFile(a.touch);
      ++writes;
      nextTouch = steadyClock::now() + touchInterval;
    }
    epoll_event got{};
    if (::epoll_wait(epoll, &got, 1, 1) > 0) {
      auto before = s.state;
      ended = !readStream(s, spawned);
      if (before == stream::waitingReady && s.state == stream::ready) readyMs = msSince(spawned);
    }
  }
  ::close(fd);
  ::close(epoll);
  endServer(child);
  if (s.state != stream::reloaded) fail("no reload arrived within the time limit");
  std::printf("acceptedMs=%.2f readyMs=%.2f reloadMs=%.2f writes=%d\n", acceptedMs, readyMs,
              s.reloadMs, writes);
  return 0;
}


// ---- floor mode ----

int runFloor(const arguments& a) {
  raiseFileLimit(2 * a.streams + 1024);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail(std::string("listen: ") + std::strerror(errno));
  }
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> senders, receivers;
  for (std::size_t i = 0; i < a.streams; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      fail(std::string("connect: ") + std::strerror(errno));
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (server < 0) fail(std::string("accept: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(client, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &ev);
    senders.push_back(server);
    receivers.push_back(client);
  }
  // the bytes of one event as fernvale frames it: a chunk of "data: reload\n\n", and the end of
  // the response, which go in one send
  constexpr std::string_view event = "e\r\ndata: reload\n\n\r\n0\r\n\r\n";
  unsigned threads = a.threads;
  if (threads == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    threads = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  }
  threads = std::max(1u, threads);
  auto start = steadyClock::now();
  std::vector<std::thread> sending;
  for (unsigned t = 0; t < threads; ++t) {
    sending.emplace_back([&, t] {
      for (std::size_t i = t; i < senders.size(); i += threads) {
        if (::send(senders[i], event.data(), event.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(event.size()))
          fail(std::string("send: ") + std::strerror(errno));
      }
    });
  }
  for (auto& t : sending) t.join();
  double sendMs = msSince(start);
  std::size_t received = 0;
  std::vector<epoll_event> events(1024);
  while (received < a.streams && steadyClock::now() - start < deliveryTimeout) {
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      char buffer[64];
      while (::recv(receivers[events[i].data.u64], buffer, sizeof buffer, 0) > 0) {
      }
      ++received;
    }
  }
  double allMs = msSince(start);
  for (int fd : senders) ::close(fd);
  for (int fd : receivers) ::close(fd);
  ::close(epoll);
  ::close(listener);
  std::printf("streams=%zu threads=%u received=%zu sendMs=%.3f allMs=%.3f\n", a.streams, threads, received, sendMs,
              allMs);
  return received == a.streams ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  arguments a = parseArguments(argc, argv);
  if (a.mode == "floor") return runFloor(a);
  return a.mode == "streams" ? runStreams(a) : runStartup(a);
}
