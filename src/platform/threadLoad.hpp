#pragma once
// How many serving threads take the connections that make requests. One thread serves best
// while it can carry the load: requests that wait for it are served in batches, and its
// clients never have to wake it. Two threads that each have half the work sleep and are woken
// for every few requests, and a client on one core (a browser, a load generator) then spends
// more on waking them than the second thread gives. So more threads are tried only once the
// threads in use are saturated and a CPU lies idle, and kept only while the server is measured
// to serve more with them: a heavy listing runs on every core, a stream of small files on one.

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

/// What the serving threads did over a while.
struct serverLoad {
  double requestsPerSecond = 0;
  double busyCPUs = 0;  ///< the process's CPU time over the wall time: 1.0 is one CPU's worth
  double idleCPUs = 0;  ///< the idle time of the CPUs the process may use, over the wall time
};

/// The counts at one moment from which a serverLoad is worked out.
struct loadSample {
  std::int64_t wallNs = 0;     ///< the steady clock
  std::int64_t cpuNs = 0;      ///< the process's CPU time
  std::int64_t idleNs = -1;    ///< idle time summed over the CPUs the process may use; -1: unknown
  std::uint64_t requests = 0;  ///< the requests served so far
};

/// The idle and I/O-wait clock ticks of the CPUs in `allowed`, from the text of /proc/stat.
std::uint64_t idleTicks(std::string_view procStat, const cpu_set_t& allowed);

/// Takes a sample now, with `requests` served so far (the idle time from /proc/stat).
loadSample sampleLoad(std::uint64_t requests);

/// The load between two samples. Nothing when either lacks the idle time (the first sample, or
/// /proc/stat unreadable), or no time passed: an unknown load decides nothing.
std::optional<serverLoad> loadFrom(const loadSample& before, const loadSample& after);

/// How many threads take requests, and the trial of more that may be running.
struct threadSpread {
  unsigned threads = 1;  ///< the threads in use
  /// A trial of `threads` (more or fewer) is running against this many (0: none), and what they
  /// served.
  unsigned trialFrom = 0;
  double trialBaseline = 0;  ///< requests per second before the trial
  double trialCost = 0;      ///< CPU seconds a request before the trial
  /// Trials that failed in a row, under a load that cost failedCost a request; the next trial
  /// under such a load waits until retryAtNs (the steady clock).
  unsigned failures = 0;
  double failedCost = 0;
  std::int64_t retryAtNs = 0;
};

/// A trial runs this long before it is judged.
inline constexpr std::int64_t trialNs = 50'000'000;

/// The spread after `load` was measured at `nowNs`, with `available` threads in all:
/// - a trial running is kept when the server served at least a tenth more with more threads,
///   or nearly as much with fewer, and is undone otherwise (the next under a load of the same
///   cost a request waits 2 s, then twice as long each time up to 64 s);
/// - fewer threads, as soon as fewer would carry the load without saturating;
/// - a trial of twice as many, when those in use are saturated and a CPU lies idle;
/// - a trial of half as many, when they are not saturated: a trial kept by chance (a load that
///   grew while it ran) is undone by the next.
threadSpread nextSpread(const threadSpread& spread, const serverLoad& load, unsigned available,
                        std::int64_t nowNs);

}  // namespace platform
