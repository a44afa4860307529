#include "platform/lineLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/fs.hpp"

namespace platform {

namespace {

/// Appends `v` / 10^digits with up to `digits` decimals, trailing zeros (and a bare point)
/// dropped: 1500 with 3 digits gives "1.5", 2000 gives "2".
void appendFraction(std::string& out, std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out.append(std::to_string(v / scale));
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  std::string text = std::to_string(frac);
  out.push_back('.');
  out.append(static_cast<std::size_t>(digits) - text.size(), '0');
  out.append(text);
}

}  // namespace

int openAppendLog(const std::string& path, errorCode* error) {
  if (path.find('\0') != std::string::npos) {
    if (error) *error = make_error_code(boost::system::errc::invalid_argument);
    return -1;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && error) *error = lastError();
  return fd;
}

void logLine(lineLog& log, std::string_view message) {
  // The stamp is the moment the line is handed over, before any wait for the lock.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  int stampSize =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (stampSize < 0) stampSize = 0;

  std::string line;
  line.reserve(static_cast<std::size_t>(stampSize) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(stampSize));
  line.append(message);
  line.push_back('\n');

  // One write per line under the lock: lines of concurrent callers never interleave.
  std::lock_guard<std::mutex> hold(log.mu);
  ssize_t n;
  do {
    n = ::write(log.fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // a failed or short write is dropped: the log never holds up a response
}

std::string formatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t micro = 1000, milli = 1000 * micro, second = 1000 * milli;
  constexpr std::uint64_t minute = 60 * second, hour = 60 * minute;
  if (d.count() == 0) return "0s";
  std::string out;
  std::uint64_t n = static_cast<std::uint64_t>(d.count());
  if (d.count() < 0) {
    out.push_back('-');
    n = 0 - n;  // also right for the most negative count
  }
  if (n < micro) {
    out.append(std::to_string(n)).append("ns");
  } else if (n < milli) {
    appendFraction(out, n, 3);
    out.append("\xc2\xb5s");  // U+00B5 MICRO SIGN
  } else if (n < second) {
    appendFraction(out, n, 6);
    out.append("ms");
  } else {
    std::uint64_t hours = n / hour, minutes = n % hour / minute;
    if (hours > 0) out.append(std::to_string(hours)).append("h");
    if (n >= minute) out.append(std::to_string(minutes)).append("m");
    appendFraction(out, n % minute, 9);
    out.push_back('s');
  }
  return out;
}

}  // namespace platform
