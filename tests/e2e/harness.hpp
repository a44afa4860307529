#pragma once
// Starts the real fernvale binary and talks HTTP to it over loopback sockets.
// Every wait here is bounded.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

/// A temporary directory, removed with everything in it when the object goes.
struct tempDir {
  std::string path;
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  /// Writes `content` to path/rel, creating parent directories.
  std::string write(const std::string& rel, const std::string& content) const;
  /// Creates the directory path/rel with its parents.
  std::string mkdir(const std::string& rel) const;
};

/// What a finished run of the binary left.
struct runResult {
  int status = -1;  ///< exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

/// Runs fernvale with `args` until it exits (killed after `limit`). `env` replaces HOME
/// handling: a value of std::nullopt unsets the variable.
runResult runToExit(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    std::chrono::milliseconds limit = 5s);

/// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

/// The content of the log at `path` once it holds `lines` lines, or as it is after `bound`: a
/// request's line follows its response by a moment.
std::string readLogOfLines(const std::string& path, std::size_t lines,
                           std::chrono::milliseconds bound = 5s);

/// A port on 127.0.0.1 that was free a moment ago.
int freePort();

/// A running server; killed when the object goes.
struct server {
  pid_t pid = -1;
  int port = 0;
  std::string host = "127.0.0.1";
  std::string banner;  ///< what it printed on standard output before it was reachable
  int stdoutFd = -1;
  int stderrFd = -1;

  /// Starts fernvale with `args` plus "-listen 127.0.0.1:PORT" and waits until it accepts and,
  /// with live reload on, until its watcher has registered the tree (within 2 s): the server
  /// serves while the watcher starts, and a change in a directory not yet registered is never
  /// reported.
  /// A non-empty `wrapper` is a command that is run with the binary and its arguments appended
  /// and execs it in turn (e.g. {"prlimit", "--nofile=64:64"}), so `pid` is still the server's.
  explicit server(const std::vector<std::string>& args, const std::string& listenHost = "127.0.0.1",
                  const std::vector<std::string>& wrapper = {});
  /// Fails the running test when the server died before it, or when it reported a sanitizer
  /// finding on standard error; then kills it. In an AddressSanitizer build the server is
  /// asked to end with SIGTERM, which runs the leak check on it first.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  /// Everything on standard error so far (read without waiting). What was read is also kept
  /// in `stderrSeen`.
  std::string stderrText();
  /// Kills the server with `signal` at once and reaps it; the destructor then checks nothing.
  void kill(int signal);
  std::string stderrSeen;

 private:
  void awaitWatcher(const std::vector<std::string>& args);
};

/// The directories process `pid` watches with inotify, over all its notifiers (each watch once,
/// however many descriptors its instance has).
std::size_t inotifyWatches(pid_t pid);

/// Whether the server's memory tells what it keeps. Not in an AddressSanitizer build: the
/// sanitizer holds what the server frees for a while (its quarantine, 256 MiB), so a server that
/// keeps nothing grows with what it used; the plain build's memory is the one weighed.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memoryWeighed = false;
#else
inline constexpr bool memoryWeighed = true;
#endif

/// A field of /proc/PID/status in kB, e.g. procStatusKb(pid, "VmRSS"); -1 when unreadable.
long procStatusKb(pid_t pid, const std::string& field);

/// The CPU time process `pid` has used so far, in user and system mode together; negative when
/// unreadable.
std::chrono::milliseconds cpuTime(pid_t pid);

/// How many times the threads of process `pid` have been woken so far: their context switches,
/// given up and forced, from /proc; -1 when unreadable.
long wakeups(pid_t pid);

/// Waits until process `pid` used less than a tenth of a core over a span of `window`, trying
/// span after span for at most `bound`. Gives the share of a core that the quiet span used, or
/// nothing when no span in `bound` was quiet (a thread kept busy by a request that is over).
std::optional<double> quietWithin(pid_t pid, std::chrono::milliseconds window, std::chrono::milliseconds bound);

/// One parsed response.
struct response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  ///< names as sent
  std::string body;
  bool chunked = false;
  std::string head;  ///< the raw head, status line to the empty line
  /// First value of `name`, letter case ignored; empty when missing.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

/// A client connection.
struct conn {
  int fd = -1;
  std::string pending;  ///< bytes read but not yet consumed
  conn(int port, const std::string& host = "127.0.0.1");
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  bool send(const std::string& bytes);
  /// Reads one response; for `headOnly` the body is not read (a HEAD request).
  /// Returns nothing when the connection closed or `limit` passed first.
  std::optional<response> read(bool headOnly = false, std::chrono::milliseconds limit = 5s);
  /// Reads until `needle` has arrived (kept in `pending`), or `limit` passes.
  bool readUntil(const std::string& needle, std::chrono::milliseconds limit = 5s);
  /// Reads whatever arrives until the peer closes; false when `limit` passes first.
  bool readToClose(std::chrono::milliseconds limit = 5s);
  /// True when the peer has closed the connection (waits up to `limit`).
  bool closedByPeer(std::chrono::milliseconds limit = 5s);
};

/// A page load as a browser sends it, and the stream its script then opens (from the page at
/// `path`, served on `port`), handing back `lastEventId` when it is not empty.
std::string pageLoad(const std::string& path);
std::string streamFrom(int port, const std::string& path, const std::string& lastEventId = "");

/// Sends `raw` on a new connection and reads one response.
std::optional<response> roundTrip(int port, const std::string& raw, bool headOnly = false);
/// GET `target` with HTTP/1.1, Host and Connection: close, plus `extraHeaders` (each ending "\r\n").
response get(int port, const std::string& target, const std::string& extraHeaders = "",
             const std::string& method = "GET");

}  // namespace e2e
