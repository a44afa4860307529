// The churn soak: event streams connect and disconnect in their thousands while the tree
// changes about 100 times a second. Afterwards the server's open descriptors and resident
// memory must be back near where they started, and every kept stream (each opened again as
// soon as it ends with a reload, as a page does) must have had a reload after the last change.
//
// Usage: soak FERNVALE-BINARY [seconds]. Exits 0 when all holds, 1 otherwise. Bounded: it
// stops by itself, and the server it starts dies with it. With SOAK_MEMORY=unweighed (a
// sanitizer's build, whose allocator keeps memory of its own), memory is shown, not judged.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int totalConnectLimit = 10000;
constexpr int keptStreams = 20;
constexpr int churnThreads = 6;

pid_t serverPid = -1;

void onAlarm(int) {
  if (serverPid > 0) ::kill(serverPid, SIGKILL);
  const char msg[] = "soak: out of time\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::_exit(1);
}

int msUntil(clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

long statusKb(const char* field) {
  std::ifstream f("/proc/" + std::to_string(serverPid) + "/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

int descriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(serverPid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/// A loopback port that the kernel handed out a moment ago, so likely still free.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

/// Reads into `got` until it holds `needle` or `end` passes.
bool readUntil(int fd, std::string& got, const std::string& needle, clock::time_point end) {
  while (got.find(needle) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msUntil(end)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

const std::string streamRequest = "GET /events HTTP/1.1\r\nHost: soak\r\n\r\n";

/// Opens a stream and waits for its greeting. -1 when that fails.
int openStream(int port, clock::time_point end) {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  std::string got;
  if (::send(fd, streamRequest.data(), streamRequest.size(), MSG_NOSIGNAL) < 0 ||
      !readUntil(fd, got, "data: ready\n\n", end)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A stream kept the whole run: opened again each time it ends with its reload, as the page
/// that reloads opens a new one. Its reloads are counted by a reader thread.
struct keptStream {
  int port = 0;
  std::atomic<int> fd{-1};
  std::atomic<int> reloads{0};
  std::atomic<int> reopened{0};
  std::atomic<bool> open{true};
};

void readKept(keptStream& s, const std::atomic<bool>& stop) {
  const std::string event = "data: reload\n\n";
  std::string tail;
  while (!stop) {
    // every reload that arrived ends its stream: the page's next stream takes the same
    // connection, and what comes after its greeting is looked at at once
    if (auto at = tail.find(event); at != std::string::npos) {
      ++s.reloads;
      std::string got;
      if (::send(s.fd, streamRequest.data(), streamRequest.size(), MSG_NOSIGNAL) < 0 ||
          !readUntil(s.fd, got, "data: ready\n\n", clock::now() + 5s)) {
        s.open = false;
        return;
      }
      ++s.reopened;
      tail = got.substr(got.find("data: ready\n\n") + 13);
      continue;
    }
    pollfd p{s.fd.load(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
    if (n > 0) {
      tail.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // the server closed the connection: the page opens a new one
    ::close(p.fd);
    tail.clear();
    s.fd = openStream(s.port, clock::now() + 5s);
    if (s.fd < 0) {
      s.open = false;
      return;
    }
    ++s.reopened;
  }
}

/// Connects and leaves in the ways a browser does: after the greeting, before it, abruptly.
void churn(int port, unsigned seed, std::atomic<int>& connects, std::atomic<int>& failures,
           const std::atomic<bool>& stop) {
  std::mt19937 rng(seed);
  while (!stop && connects.fetch_add(1) < totalConnectLimit) {
    int fd = connectTo(port);
    if (fd < 0) {
      ++failures;
      continue;
    }
    int way = static_cast<int>(rng() % 4);
    if (::send(fd, streamRequest.data(), streamRequest.size(), MSG_NOSIGNAL) < 0) ++failures;
    if (way != 0) {
      std::string got;
      if (!readUntil(fd, got, "data: ready\n\n", clock::now() + 5s)) ++failures;
      if (way == 2) ::poll(nullptr, 0, static_cast<int>(rng() % 20));
    }
    if (way == 3) {
      linger reset{1, 0};  // a reset instead of an orderly close
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
}

/// One change to the tree, of a kind picked by `i`: write, create, rename, remove, new directory.
void changeTree(const std::string& root, int i) {
  std::string name = root + "/churn" + std::to_string(i % 7);
  switch (i % 5) {
    case 0:
      std::ofstream(root + "/page.html", std::ios::app) << "<!-- " << i << " -->\n";
      break;
    case 1:
      std::ofstream(name + ".txt") << i;
      break;
    case 2: {
      std::error_code ec;
      fs::rename(name + ".txt", name + ".moved", ec);
      break;
    }
    case 3: {
      std::error_code ec;
      fs::remove(name + ".moved", ec);
      fs::remove(name + ".txt", ec);
      break;
    }
    default: {
      std::error_code ec;
      fs::remove_all(name + "-dir", ec);
      fs::create_directories(name + "-dir/inner", ec);
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FERNVALE-BINARY [seconds]\n", argv[0]);
    return 2;
  }
  std::string bin = argv[1];
  int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  if (seconds <= 0) seconds = 30;
  ::signal(SIGALRM, onAlarm);
  ::alarm(static_cast<unsigned>(seconds + 60));  // everything below is bounded; this is the backstop

  std::string root = (fs::temp_directory_path() / "fernvale-soak-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 1;
  std::ofstream(root + "/page.html") << "<html><body>soak</body></html>\n";
  std::string errPath = root + ".stderr";

  int port = freePort();
  serverPid = ::fork();
  if (serverPid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the soak
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    ::execl(bin.c_str(), bin.c_str(), "-root", root.c_str(), "-listen", listen.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool ok = true;
  auto fail = [&](const std::string& why) {
    std::printf("FAIL: %s\n", why.c_str());
    ok = false;
  };

  auto end = clock::now() + 10s;
  int probe = -1;
  while (clock::now() < end && (probe = connectTo(port)) < 0) ::poll(nullptr, 0, 10);
  if (probe < 0) {
    fail("the server did not start");
  } else {
    ::close(probe);
  }

  if (ok) {
    // warm up, so that what the first streams allocate once is not counted as growth
    for (int i = 0; i < 200; ++i) {
      int fd = openStream(port, clock::now() + 5s);
      if (fd >= 0) ::close(fd);
    }
    std::vector<std::unique_ptr<keptStream>> kept;
    for (int i = 0; i < keptStreams; ++i) {
      auto s = std::make_unique<keptStream>();
      s->port = port;
      s->fd = openStream(port, clock::now() + 5s);
      if (s->fd < 0) fail("a kept stream did not open");
      kept.push_back(std::move(s));
    }
    // the streams just closed may still be on their way out
    ::poll(nullptr, 0, 500);
    int fdsBefore = descriptors();
    long rssBefore = statusKb("VmRSS");

    std::atomic<bool> stopReaders{false}, stopChurn{false};
    std::vector<std::thread> threads;
    for (auto& s : kept) {
      if (s->fd >= 0) threads.emplace_back(readKept, std::ref(*s), std::cref(stopReaders));
    }
    std::atomic<int> connects{0}, failures{0}, changes{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < churnThreads; ++t) {
      churners.emplace_back(churn, port, 1234u + static_cast<unsigned>(t), std::ref(connects), std::ref(failures),
                            std::cref(stopChurn));
    }
    std::thread changer([&] {
      auto next = clock::now();
      while (!stopChurn) {
        changeTree(root, changes++);
        next += 10ms;
        ::poll(nullptr, 0, msUntil(next));
      }
    });
    auto runEnd = clock::now() + std::chrono::seconds(seconds);
    while (clock::now() < runEnd && connects.load() < totalConnectLimit) ::poll(nullptr, 0, 50);
    stopChurn = true;
    for (auto& t : churners) t.join();
    changer.join();

    // quiet, then one last change: each kept stream must see a reload after it. Quiet for
    // longer than a stream among many takes to end after its reload (half a second), so that
    // every kept stream is open again when the change comes.
    ::poll(nullptr, 0, 1000);
    std::vector<int> seen;
    for (auto& s : kept) seen.push_back(s->reloads.load());
    std::ofstream(root + "/page.html", std::ios::app) << "<!-- last -->\n";
    auto waitEnd = clock::now() + 5s;
    int stayedOpen = 0, reloaded = 0, reopened = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      while (kept[i]->open && kept[i]->reloads.load() <= seen[i] && clock::now() < waitEnd) ::poll(nullptr, 0, 10);
      reopened += kept[i]->reopened.load();
      if (!kept[i]->open || kept[i]->fd < 0) continue;
      ++stayedOpen;
      if (kept[i]->reloads.load() > seen[i]) ++reloaded;
    }
    stopReaders = true;
    for (auto& t : threads) t.join();
    for (auto& s : kept) {
      if (s->fd >= 0) ::close(s->fd);
    }

    // every churned stream and the kept ones are gone: back to the start, less the kept ones
    int fdsAfter = descriptors();
    auto settle = clock::now() + 10s;
    while (fdsAfter > fdsBefore - stayedOpen && clock::now() < settle) {
      ::poll(nullptr, 0, 50);
      fdsAfter = descriptors();
    }
    long rssAfter = statusKb("VmRSS");

    std::printf("soak: %d s, %d connects (%d failed), %d changes\n", seconds,
                std::min(connects.load(), totalConnectLimit), failures.load(), changes.load());
    std::printf("soak: kept streams: %d of %d still kept (opened again %d times), %d had the last reload\n",
                stayedOpen, keptStreams, reopened, reloaded);
    std::printf("soak: descriptors %d with the kept streams, %d after all closed; VmRSS %ld kB -> %ld kB\n",
                fdsBefore, fdsAfter, rssBefore, rssAfter);
    if (stayedOpen != keptStreams) fail("a kept stream ended without a reload, or could not be opened again");
    if (reloaded != stayedOpen) fail("a kept stream missed the reload after the last change");
    if (fdsAfter > fdsBefore - stayedOpen) fail("descriptors were left open");
    // allocator caches may keep a little; a leak per connection would be megabytes here. A
    // sanitizer's allocator keeps its own (SOAK_MEMORY=unweighed): only the plain build's counts
    const char* weigh = std::getenv("SOAK_MEMORY");
    const bool weighed = weigh == nullptr || std::string(weigh) != "unweighed";
    if (weighed && (rssAfter < 0 || rssAfter - rssBefore > 16 * 1024)) fail("resident memory grew");
    if (failures.load() > 0) fail("connects or greetings failed");
  }

  ::kill(serverPid, SIGKILL);
  ::waitpid(serverPid, nullptr, 0);
  std::ifstream errFile(errPath);
  std::string errText((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
  if (!errText.empty()) fail("the server wrote to standard error:\n" + errText);
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove(errPath, ec);
  std::printf("soak: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
