/*
 * Runs the server binary as a child process and talks to it over plain sockets, for end-to-end
 * tests. One path forks the binary, collects both output pipes and returns once it has exited or
 * its time is up; the other keeps it running behind an object whose constructor returns after a
 * connection succeeds and whose destructor turns an early death or a bad exit into a test failure.
 * Client connections keep received bytes in a buffer from which responses are cut one after
 * another, so what follows a response stays for the next read. The remaining helpers measure the
 * running process through /proc.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// Clamped at 0 because poll takes a negative time-out as "wait for ever". Less than a millisecond
// left also gives 0, which makes poll look once and return.
int remainingMs(clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads what is there on fd into out, waiting up to the deadline for the first byte.
// Returns the bytes read, 0 at end of file, -1 on time-out or error.
long readSome(int fd, std::string& out, clock::time_point end) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, remainingMs(end));
  if (r <= 0) return -1;
  char buf[65536];
  // A peer that closed wakes poll too; read then gives 0, which callers take as end of file.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return -1;
  out.append(buf, static_cast<std::size_t>(n));
  return n;
}

std::string lower(std::string s) {
  // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which it is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

tempDir::tempDir() {
  // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the real
  // name.
  std::string templ = (fs::temp_directory_path() / "fernvale-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = templ;
}

tempDir::~tempDir() {
  // The calls that take an error code report through it instead of throwing, since an exception
  // leaving a destructor would end the test program.
  std::error_code ec;
  // make everything removable again, whatever a test did to permissions
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Each entry is changed before the iterator steps on, so a directory a test had closed can be
    // entered by the next increment. Links are passed over because chmod follows them and would
    // change their target, which may lie outside the tree.
    if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path, ec);
}

// Creates the parents that are missing and replaces an existing file. The stream is closed on
// return, so the content has been handed to the file system before the caller goes on.
std::string tempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(path) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p.string();
}

std::string tempDir::mkdir(const std::string& rel) const {
  fs::path p = fs::path(path) / rel;
  fs::create_directories(p);
  return p.string();
}

// Starts the binary, behind the command `wrapper` when there is one, and returns without waiting.
// An entry of `env` with a value is set in the child, one without is removed, and the rest is
// inherited. The caller owns both descriptors and has to reap the pid.
static pid_t spawn(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env, int& outFd,
                   int& errFd, const std::vector<std::string>& wrapper = {}) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of the new program; the copies dup2 makes on 1 and 2 do not
  // carry the flag and stay. The parent closes its own write ends after the fork, without which a
  // read would not see the end of file when the child exits.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Standard input gives end of file at once instead of sharing the test's own.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    for (auto& [k, v] : env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    // exec wants pointers to non-const characters but does not write through them. The list must
    // end with a null pointer, and a failed exec shows up as exit status 127.
    std::vector<char*> argv;
    static std::string bin = FERNVALE_BIN;
    for (auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (wrapper.empty()) ::execv(bin.c_str(), argv.data());
    else ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// Collects both outputs until they close, then the exit status; `limit` covers the two phases
// together. The status keeps its initial value when the child was ended by a signal or had to be
// killed at the limit.
runResult runToExit(const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env,
                    std::chrono::milliseconds limit) {
  int outFd, errFd;
  pid_t pid = spawn(args, env, outFd, errFd);
  runResult r;
  auto end = clock::now() + limit;
  bool outOpen = true, errOpen = true;
  // Both pipes are drained in one loop: reading one to its end first could leave the child blocked
  // on the other, full one.
  while ((outOpen || errOpen) && clock::now() < end) {
    // poll ignores an entry whose descriptor is -1 and clears its revents, so a pipe that has
    // ended does not wake the loop again.
    pollfd p[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (::poll(p, 2, remainingMs(end)) <= 0) break;
    char buf[4096];
    // Any event counts, not just POLLIN: a closed pipe with nothing left reports a hang-up, and
    // the read that gives 0 is what marks it ended.
    if (p[0].revents) {
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n <= 0) outOpen = false; else r.out.append(buf, n);
    }
    if (p[1].revents) {
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n <= 0) errOpen = false; else r.err.append(buf, n);
    }
  }
  int st = 0;
  pid_t w = 0;
  while (clock::now() < end && (w = ::waitpid(pid, &st, WNOHANG)) == 0) ::usleep(2000);
  // Still 0 when the time ran out. The blocking wait after the kill leaves no zombie behind.
  if (w != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  } else if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  }
  ::close(outFd);
  ::close(errFd);
  return r;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Reads the file again every 10 ms until it holds `lines` newlines or `bound` has passed, and
// returns what it has either way, so the caller must check the count. An unfinished last line does
// not count: "a\nb" is one line. The file is read at least once, even with a bound of 0.
std::string readLogOfLines(const std::string& path, std::size_t lines,
                           std::chrono::milliseconds bound) {
  std::string text;
  for (auto end = std::chrono::steady_clock::now() + bound;; ::poll(nullptr, 0, 10)) {
    text = readFile(path);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
        std::chrono::steady_clock::now() >= end)
      return text;
  }
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then tells. The socket
// is closed before returning, so nothing reserves the port; the server's constructor tries again
// with another when its child dies.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Takes a numeric address, since inet_pton resolves no names; a colon in it means IPv6. Returns a
// connected descriptor that the caller closes, or -1. Close-on-exec keeps a server spawned later
// from holding the connection open.
static int tryConnect(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Counts the distinct watch lines in the fdinfo of the process's inotify descriptors. A process
// that is gone gives 0.
std::size_t inotifyWatches(pid_t pid) {
  namespace fs = std::filesystem;
  std::set<std::string> watches;  // a descriptor duplicated lists its instance's watches again
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;  // a descriptor closed meanwhile is passed over
    if (fs::read_symlink(it->path(), gone).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) watches.insert(line);
    }
  }
  return watches.size();
}

namespace {

/// The directories of the tree at `root` that the watcher registers at start: the root (followed
/// when it is a link) and every directory below it, links not followed.
std::size_t directoriesOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  std::size_t n = 1;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code unreadable;
    // is_directory follows links, so a link to a directory has to be ruled out separately. A root
    // holding a, a/b and a link c to a directory counts 3: the root, a and a/b.
    if (it->is_directory(unreadable) && !it->is_symlink(unreadable)) ++n;
  }
  return n;
}

/// The value that follows `name` ("-root" or "--root", or "-root=value") in `args`, or nothing.
std::optional<std::string> optionValue(const std::vector<std::string>& args,
                                       const std::string& name) {
  // The first match wins. Dropping one dash makes "--root" and "-root" the same, and the separate
  // form takes the next argument as the value whatever it looks like.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    if (a == "-" + name && i + 1 < args.size()) return args[i + 1];
    // The 2 covers the dash and the equals sign: for "-root=/srv" the value starts at offset 4 + 2
    // = 6.
    if (a.rfind("-" + name + "=", 0) == 0) return a.substr(name.size() + 2);
  }
  return std::nullopt;
}

}  // namespace

// Holds the test back until the server has as many watches as the tree has directories, because a
// change made before its directory is watched could go unnoticed. After 2 s the test goes on
// without an error. Any value of "watch" but "false" counts as on, and without "root" there is
// nothing to count.
void server::awaitWatcher(const std::vector<std::string>& args) {
  const auto watch = optionValue(args, "watch");
  const auto root = optionValue(args, "root");
  if ((watch && *watch == "false") || !root) return;
  const std::size_t dirs = directoriesOf(*root);
  for (auto end = clock::now() + 2s; inotifyWatches(pid) < dirs && clock::now() < end;)
    ::usleep(2000);
}

server::server(const std::vector<std::string>& args, const std::string& listenHost,
               const std::vector<std::string>& wrapper)
    : host(listenHost) {
  // Up to five attempts, each with a new port and up to 5 s. A constructor that throws runs no
  // destructor, so every failed attempt reaps its own child and closes its own pipes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    std::vector<std::string> all = args;
    // an empty host listens on every address and is reached through 127.0.0.1
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    all.push_back("-listen");
    // The brackets keep an IPv6 address apart from the port: host "::1" with port 4000 gives
    // "[::1]:4000", and an empty host gives ":4000".
    all.push_back(addr + ":" + std::to_string(port));
    pid = spawn(all, {}, stdoutFd, stderrFd, wrapper);
    auto end = clock::now() + 5s;
    while (clock::now() < end) {
      int fd = tryConnect(host.empty() ? "127.0.0.1" : host, port);
      if (fd >= 0) {
        ::close(fd);
        // the banner is printed before the server listens
        ::fcntl(stdoutFd, F_SETFL, O_NONBLOCK);
        char buf[4096];
        // With the pipe non-blocking, the loop ends when it is empty instead of waiting for output
        // that may not come.
        ssize_t n;
        while ((n = ::read(stdoutFd, buf, sizeof buf)) > 0) banner.append(buf, n);
        awaitWatcher(args);
        return;
      }
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        // waitpid has reaped the child, so its number may be given to another process: -1 keeps
        // the code below from signalling it.
        pid = -1;
        break;  // it died (perhaps the port was taken): try another port
      }
      ::usleep(5000);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ::close(stdoutFd);
    ::close(stderrFd);
  }
  throw std::runtime_error("fernvale did not start");
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool leakCheckOnTerm = true;  // the server is linked with its SIGTERM leak check
#else
constexpr bool leakCheckOnTerm = false;
#endif

/// True when `text` holds a report of a sanitizer.
bool sanitizerReport(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

/// Waits up to `limit` for `pid` to end. Gives its wait status, or nothing.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  // The first look comes before the deadline is checked, so a limit of 0 asks once without
  // waiting. A failed waitpid also gives nothing.
  auto end = clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) return st;
    if (w < 0 || clock::now() >= end) return std::nullopt;
    ::usleep(2000);
  }
}

std::string describe(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
  return "wait status " + std::to_string(st);
}

}  // namespace

server::~server() {
  // After kill() the pid is -1, so a test that ended the server itself gets none of these checks.
  if (pid > 0) {
    // a server that is gone already has crashed: none ends by itself while it serves
    auto early = reap(pid, 0ms);
    std::optional<int> st = early;
    if (!st && leakCheckOnTerm) {
      ::kill(pid, SIGTERM);
      st = reap(pid, 60s);
    }
    // A server killed here leaves `st` empty: it has no exit status to judge, and just its error
    // output can still fail the test.
    if (!st) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Called for its effect on stderrSeen, which also holds what the test read earlier. The
    // process has ended by now, so its last words are already in the pipe.
    std::string rest = stderrText();
    // Ending early is a failure even with exit status 0.
    if (early) {
      ADD_FAILURE() << "fernvale ended before the test did (" << describe(*early) << "):\n" << stderrSeen;
    } else if (sanitizerReport(stderrSeen) || (st && !(WIFEXITED(*st) && WEXITSTATUS(*st) == 0))) {
      ADD_FAILURE() << "fernvale reported on its way out" << (st ? " (" + describe(*st) + ")" : "") << ":\n"
                    << stderrSeen;
    }
  }
  ::close(stdoutFd);
  ::close(stderrFd);
}

// Returns what has arrived since the last call, without waiting for more, and adds it to
// stderrSeen for the destructor.
std::string server::stderrText() {
  ::fcntl(stderrFd, F_SETFL, O_NONBLOCK);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(stderrFd, buf, sizeof buf)) > 0) s.append(buf, n);
  stderrSeen += s;
  return s;
}

// Waits without a limit for the process to end, so `signal` must be one that ends it.
void server::kill(int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Takes the name without its colon: for "VmRSS" the line "VmRSS:   5120 kB" gives 5120, as atol
// skips the blanks and stops at the unit. Gives -1 when the process or the field is not there.
long procStatusKb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // the fields after the name, which is in parentheses and may hold spaces: state is the 3rd
  // field of the line, utime the 14th and stime the 15th
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Skips fields 3 to 13, eleven of them, so that the next two read are utime and stime.
  for (int i = 3; i < 14 && rest >> field; ++i) {
  }
  long long user = 0, system = 0;
  if (!(rest >> user >> system)) return std::chrono::milliseconds(-1);
  // Clock ticks to milliseconds: at 100 ticks a second, 7 user and 3 system ticks give 10 * 1000 /
  // 100 = 100 ms.
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Adds up the context switches of the threads alive now. A thread that ends takes its count with
// it, so two calls compare well just while the threads stay the same. Gives -1 when the task
// directory cannot be opened.
long wakeups(pid_t pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream f(task.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return error ? -1 : total;
}

std::optional<double> quietWithin(pid_t pid, std::chrono::milliseconds window,
                                  std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // At least one window is measured; another starts if it can end within `bound`.
  do {
    const auto before = cpuTime(pid);
    std::this_thread::sleep_for(window);
    // The share of one processor: 20 ms used in a window of 500 ms is 0.04.
    const double share = static_cast<double>((cpuTime(pid) - before).count()) / static_cast<double>(window.count());
    // A process already gone gives -1 both times, a difference of 0 that would pass for quiet
    // without the first test.
    if (before.count() >= 0 && share < 0.1) return share;
  } while (std::chrono::steady_clock::now() + window <= end);
  return std::nullopt;
}

// Gives the first match, letter case ignored. An absent header and an empty one both give "";
// has() tells them apart.
std::string response::header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

bool response::has(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

conn::conn(int port, const std::string& host) {
  fd = tryConnect(host, port);
  if (fd < 0) throw std::runtime_error("connect failed");
}

conn::~conn() {
  if (fd >= 0) ::close(fd);
}

// send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would end the test program.
bool conn::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Searches all of `pending` after each read, so a needle split between two reads is found. Nothing
// is consumed: a second call with the same needle returns at once.
bool conn::readUntil(const std::string& needle, std::chrono::milliseconds limit) {
  auto end = clock::now() + limit;
  while (pending.find(needle) == std::string::npos) {
    if (readSome(fd, pending, end) <= 0) return false;
  }
  return true;
}

// True at a proper end of file; a time-out or a reset gives false. What arrived stays in `pending`
// in both cases.
bool conn::readToClose(std::chrono::milliseconds limit) {
  auto end = clock::now() + limit;
  for (;;) {
    long n = readSome(fd, pending, end);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

// Throws away what arrives while it waits, so those bytes are lost to a later read(). A reset
// counts as closed too.
bool conn::closedByPeer(std::chrono::milliseconds limit) {
  auto end = clock::now() + limit;
  for (;;) {
    std::string sink;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(end)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// Takes one response off the front of `pending`, reading more as needed, with `limit` covering
// head and body together. On nothing returned the head may already be consumed, so the connection
// is of no use for another read.
std::optional<response> conn::read(bool headOnly, std::chrono::milliseconds limit) {
  auto end = clock::now() + limit;
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (readSome(fd, pending, end) <= 0) return std::nullopt;
  }
  response r;
  r.head = pending.substr(0, headEnd + 4);
  pending.erase(0, headEnd + 4);
  std::size_t lineEnd = r.head.find("\r\n");
  r.statusLine = r.head.substr(0, lineEnd);
  // The code follows the nine characters of "HTTP/1.1 ", and twelve are the least that hold it
  // whole.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  std::size_t pos = lineEnd + 2;
  // The last two bytes are the empty line's. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 25 bytes, the
  // header starts at 17 and the next position is 23, which is 25 - 2, so the loop ends.
  while (pos < r.head.size() - 2) {
    std::size_t e = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // These answers carry no body even when they declare a length; waiting for one would run into
  // the time limit.
  if (headOnly || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200)) return r;
  if (lower(r.header("Transfer-Encoding")) == "chunked") {
    r.chunked = true;
    for (;;) {
      std::size_t e;
      while ((e = pending.find("\r\n")) == std::string::npos) {
        if (readSome(fd, pending, end) <= 0) return std::nullopt;
      }
      // The size is hexadecimal, and stoul stops at a ";", which leaves out a chunk extension.
      std::size_t size = std::stoul(pending.substr(0, e), nullptr, 16);
      // Size line, data and the line end after it: "5\r\nhello\r\n" needs 1 + 2 + 5 + 2 = 10
      // bytes. The last chunk, "0\r\n\r\n", goes by the same sum and takes the closing empty line
      // with it.
      while (pending.size() < e + 2 + size + 2) {
        if (readSome(fd, pending, end) <= 0) return std::nullopt;
      }
      r.body.append(pending, e + 2, size);
      pending.erase(0, e + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (r.has("Content-Length")) {
    std::size_t len = std::stoul(r.header("Content-Length"));
    while (pending.size() < len) {
      if (readSome(fd, pending, end) <= 0) return std::nullopt;
    }
    r.body = pending.substr(0, len);
    pending.erase(0, len);
  } else {
    // With neither a length nor chunks, the body lasts until the server closes.
    if (!readToClose(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()))) return std::nullopt;
    r.body = pending;
    pending.clear();
  }
  return r;
}

std::optional<response> roundTrip(int port, const std::string& raw, bool headOnly) {
  conn c(port);
  if (!c.send(raw)) return std::nullopt;
  return c.read(headOnly);
}

// Each line in `extraHeaders` must bring its own "\r\n", as the empty line that ends the head is
// put right behind them.
response get(int port, const std::string& target, const std::string& extraHeaders,
             const std::string& method) {
  auto r = roundTrip(port,
                    method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        extraHeaders + "\r\n",
                    method == "HEAD");
  if (!r) throw std::runtime_error("no response to " + method + " " + target);
  return *r;
}

// Builds the text of a browser's page navigation without sending it. It does not ask to close, so
// the connection can carry further requests.
std::string pageLoad(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Dest: document\r\n\r\n";
}

// Builds the request of a page's EventSource, with the page at `path` as its Referer. An empty
// `lastEventId` leaves that header out, as on a first connection; a reconnecting browser sends the
// last id it saw.
std::string streamFrom(int port, const std::string& path, const std::string& lastEventId) {
  return "GET /events HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Dest: "
         "empty\r\nReferer: http://127.0.0.1:" +
         std::to_string(port) + path + "\r\n" +
         (lastEventId.empty() ? "" : "Last-Event-ID: " + lastEventId + "\r\n") + "\r\n";
}

}  // namespace e2e
