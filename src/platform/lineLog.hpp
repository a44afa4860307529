#pragma once
// The line log writer: one line per message, stamped with the local date and time.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/net.hpp"

namespace platform {

/// A log over an open file descriptor, shared by every task; each line goes out in one write.
struct lineLog {
  int fd = -1;
  std::mutex mu;
};

/// Opens the file at `path` for appending, creating it with mode 0644 (less the umask) when
/// missing and never truncating it. Gives the descriptor, or -1 with the reason in `error`.
int openAppendLog(const std::string& path, errorCode* error = nullptr);

/// Writes "YYYY/MM/DD HH:MM:SS " + message + "\n" to the log with a single write. The stamp is
/// taken before the lock; a failed write is ignored.
void logLine(lineLog& log, std::string_view message);

/// Elapsed time as text: "0s", "850ns", "1.5µs", "1.234567ms", "2.5s", "1m0s", "1h2m3.5s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace platform
