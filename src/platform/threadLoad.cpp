#include "platform/threadLoad.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

namespace {

/// A thread in use that is busy this share of a CPU is saturated.
constexpr double saturated = 0.9;
/// The share of a CPU that each of fewer threads may take, for them to carry a load without
/// saturating.
constexpr double carries = 0.7;
/// What a trial must serve, against what was served before it, to be kept: more threads, a
/// tenth more (each costs its clients wake-ups); fewer, nearly as much (they cost less CPU).
constexpr double moreServe = 1.1;
constexpr double fewerServe = 0.97;
/// The idle CPU time, over the CPUs the process may use, without which no trial is made: where
/// the clients take the other CPUs, more threads only take turns with them.
constexpr double idleForTrial = 1.0;
/// The first wait after a failed trial, and the longest.
constexpr std::int64_t firstRetryNs = 2'000'000'000;
constexpr std::int64_t longestRetryNs = 64'000'000'000;

/// True when loads that cost `a` and `b` a request are alike: within a factor of two.
bool alike(double a, double b) { return a > 0 && b > 0 && a <= 2 * b && b <= 2 * a; }

std::int64_t clockNs(clockid_t id) {
  timespec t{};
  ::clock_gettime(id, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

/// Reads the per-CPU lines at the head of /proc/stat into `text` (kept by the thread, so that
/// no sample allocates once it has grown).
bool readCpuLines(std::string& text) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // the CPU lines come first; the rest (interrupts above all) can be long
    if (text.find("\nintr ") != std::string::npos) break;
  }
  ::close(fd);
  return !text.empty();
}

/// The idle and I/O-wait time, in nanoseconds, of the CPUs in `allowed`; -1 when unknown.
std::int64_t idleNs(const cpu_set_t& allowed) {
  thread_local std::string text;
  if (!readCpuLines(text)) return -1;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return -1;
  return static_cast<std::int64_t>(idleTicks(text, allowed) *
                                   (1'000'000'000 / static_cast<std::uint64_t>(hz)));
}

}  // namespace

std::uint64_t idleTicks(std::string_view procStat, const cpu_set_t& allowed) {
  std::uint64_t ticks = 0;
  std::string_view rest = procStat;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // "cpuN user nice system idle iowait ...": the line without a number sums them all
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    const char* p = line.data() + 3;
    const char* const last = line.data() + line.size();
    unsigned cpu = 0;
    p = std::from_chars(p, last, cpu).ptr;
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    std::uint64_t field[5] = {};
    for (auto& f : field) {
      while (p < last && *p == ' ') ++p;
      p = std::from_chars(p, last, f).ptr;
    }
    ticks += field[3] + field[4];
  }
  return ticks;
}

loadSample sampleLoad(std::uint64_t requests) {
  loadSample s;
  s.wallNs = clockNs(CLOCK_MONOTONIC);
  s.cpuNs = clockNs(CLOCK_PROCESS_CPUTIME_ID);
  s.requests = requests;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) s.idleNs = idleNs(allowed);
  return s;
}

std::optional<serverLoad> loadFrom(const loadSample& before, const loadSample& after) {
  const double wall = static_cast<double>(after.wallNs - before.wallNs);
  if (wall <= 0 || before.idleNs < 0 || after.idleNs < 0) return std::nullopt;
  return serverLoad{static_cast<double>(after.requests - before.requests) * 1e9 / wall,
                    static_cast<double>(after.cpuNs - before.cpuNs) / wall,
                    static_cast<double>(after.idleNs - before.idleNs) / wall};
}

threadSpread nextSpread(const threadSpread& spread, const serverLoad& load, unsigned available,
                        std::int64_t nowNs) {
  threadSpread s = spread;
  if (s.trialFrom != 0) {
    const double keepAt = s.threads > s.trialFrom ? moreServe : fewerServe;
    if (load.requestsPerSecond >= s.trialBaseline * keepAt) {
      s.failures = 0;
    } else {
      s.threads = s.trialFrom;
      s.failures = alike(s.trialCost, s.failedCost) ? s.failures + 1 : 1;
      s.failedCost = s.trialCost;
      s.retryAtNs = nowNs + std::min(longestRetryNs, firstRetryNs << std::min(s.failures - 1, 5u));
    }
    s.trialFrom = 0;
    return s;
  }
  const auto fewest = static_cast<unsigned>(std::max(1.0, std::ceil(load.busyCPUs / carries)));
  if (fewest < s.threads) {
    s.threads = fewest;
    return s;
  }
  const double cost = load.requestsPerSecond > 0 ? load.busyCPUs / load.requestsPerSecond : 0;
  if (s.failures > 0 && alike(cost, s.failedCost) && nowNs < s.retryAtNs) return s;
  unsigned tried = s.threads;
  if (load.busyCPUs >= saturated * s.threads) {
    if (load.idleCPUs >= idleForTrial) tried = std::min(available, 2 * s.threads);
  } else {
    tried = std::max(1u, s.threads / 2);
  }
  if (tried != s.threads) {
    s.trialFrom = s.threads;
    s.trialBaseline = load.requestsPerSecond;
    s.trialCost = cost;
    s.threads = tried;
  }
  return s;
}

}  // namespace platform
