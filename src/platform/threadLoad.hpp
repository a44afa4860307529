#pragma once
// How busy a serving thread is, and how much of the CPUs the process may use lies idle: what
// decides when a thread hands some of its connections to another. A second thread pays only
// where a CPU would otherwise idle; where the clients take the other CPUs (a browser, a load
// generator on the same machine), it only takes turns with them, and the first thread does
// better alone.

#include <sched.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

/// A thread's view of the load at one moment.
struct loadSample {
  std::int64_t wallNs = 0;    ///< the steady clock
  std::int64_t threadNs = 0;  ///< the calling thread's CPU time
  std::int64_t idleNs = -1;   ///< idle time summed over the CPUs the process may use; -1: unknown
};

/// The idle and I/O-wait clock ticks of the CPUs in `allowed`, from the text of /proc/stat.
std::uint64_t idleTicks(std::string_view procStat, const cpu_set_t& allowed);

/// Takes a sample for the calling thread (the idle time from /proc/stat).
loadSample sampleLoad();

/// How many of its `mine` active connections a thread shares with a thread that has `theirs`,
/// given the share of one CPU it was busy (`busy`) and the CPUs that lay idle (`idleCPUs`) over
/// the same time: half the difference, once it is saturated and half a CPU or more lies idle.
unsigned connectionsToShare(double busy, double idleCPUs, unsigned mine, unsigned theirs);

/// Whether a thread that was `busy` hands all its active connections to the first thread, which
/// was `firstBusy`: when the CPUs were all but taken (by the two and their clients), and one
/// thread can carry what the two did.
bool worthGathering(double busy, double firstBusy, double idleCPUs);

/// The share of a CPU busy and the CPUs idle between two samples.
struct loadBetween {
  double busy = 0;
  double idleCPUs = 0;
};
/// Nothing when either sample lacks the idle time (the first sample, or /proc/stat unreadable):
/// an unknown load decides nothing.
std::optional<loadBetween> loadFrom(const loadSample& before, const loadSample& after);

}  // namespace platform
