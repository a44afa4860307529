#include "platform/threadLoad.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

namespace {

/// A thread that takes at least this share of a CPU is saturated.
constexpr double saturated = 0.9;
/// The idle CPU time, over the CPUs the process may use, that a second thread could take.
constexpr double idleWorthTaking = 0.5;
/// Less idle CPU time than this, and the CPUs are all but taken.
constexpr double allButTaken = 0.25;
/// The most that two threads may have been busy together for one to take their work: two that
/// take turns with their clients each spend more per request than one alone.
constexpr double oneThreadCarries = 1.2;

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

loadSample sampleLoad() {
  loadSample s;
  s.wallNs = clockNs(CLOCK_MONOTONIC);
  s.threadNs = clockNs(CLOCK_THREAD_CPUTIME_ID);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) s.idleNs = idleNs(allowed);
  return s;
}

std::optional<loadBetween> loadFrom(const loadSample& before, const loadSample& after) {
  const double wall = static_cast<double>(after.wallNs - before.wallNs);
  if (wall <= 0 || before.idleNs < 0 || after.idleNs < 0) return std::nullopt;
  return loadBetween{static_cast<double>(after.threadNs - before.threadNs) / wall,
                     static_cast<double>(after.idleNs - before.idleNs) / wall};
}

unsigned connectionsToShare(double busy, double idleCPUs, unsigned mine, unsigned theirs) {
  if (busy < saturated || idleCPUs < idleWorthTaking || mine <= theirs) return 0;
  return (mine - theirs) / 2;
}

bool worthGathering(double busy, double firstBusy, double idleCPUs) {
  return idleCPUs < allButTaken && busy + firstBusy <= oneThreadCarries;
}

}  // namespace platform
