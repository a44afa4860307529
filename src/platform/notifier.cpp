#include "platform/notifier.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "platform/fs.hpp"
#include "platform/urlPath.hpp"

namespace platform {

namespace {

unsigned kindsOf(std::uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= changeCreated;
  if (mask & IN_MODIFY) kinds |= changeWritten;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= changeRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= changeMoved;
  if (mask & IN_ATTRIB) kinds |= changeAttributes;
  if (mask & IN_CLOSE_WRITE) kinds |= changeClosed;
  return kinds;
}

}  // namespace

decodedEvents decodeEvents(std::string_view bytes, const watchPaths& paths) {
  decodedEvents out;
  std::unordered_set<int> ended;
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(inotify_event)) {
    // The buffer may be unaligned and hostile: copy the head out and check the name's length.
    inotify_event head;
    std::memcpy(&head, bytes.data() + at, sizeof head);
    at += sizeof head;
    if (head.len > bytes.size() - at) break;  // truncated
    std::string_view name = bytes.substr(at, head.len);
    at += head.len;
    name = name.substr(0, name.find('\0'));

    if (head.mask & IN_Q_OVERFLOW) {
      out.reports.push_back(changeReport{{}, 0, true});
      continue;
    }
    auto known = paths.find(head.wd);
    if (known == paths.end() || ended.count(head.wd) != 0) continue;
    if (head.mask & IN_IGNORED) {
      ended.insert(head.wd);
      out.ended.push_back(endedWatch{head.wd, false});
      continue;
    }
    changeReport report;
    report.path = name.empty() ? known->second : joinPath(known->second, std::string(name));
    report.kinds = kindsOf(head.mask);
    out.reports.push_back(std::move(report));
    if (head.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      ended.insert(head.wd);
      out.ended.push_back(endedWatch{head.wd, (head.mask & IN_MOVE_SELF) != 0});
    }
  }
  return out;
}

std::unique_ptr<notifier> newNotifier(const net::any_io_executor& executor, errorCode* error) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    if (error) *error = lastError();
    return nullptr;
  }
  auto n = std::make_unique<notifier>(executor);
  errorCode ec;
  n->stream.assign(fd, ec);  // owned from here on
  if (ec) {
    ::close(fd);
    if (error) *error = ec;
    return nullptr;
  }
  // nextReport reads once the instance is readable, and a read that finds nothing must not wait
  n->stream.non_blocking(true, ec);
  if (ec) {
    if (error) *error = ec;
    return nullptr;
  }
  return n;
}

errorCode addWatch(notifier& n, std::string_view path) {
  std::string cleaned = cleanPath(path);
  if (cleaned.find('\0') != std::string::npos) {
    return make_error_code(boost::system::errc::invalid_argument);
  }
  // Held across the call so that no event of the new watch is decoded before it has a name;
  // shared, as other registrations do not decode.
  std::shared_lock lock(n.mu);
  if (!n.stream.is_open()) return make_error_code(boost::system::errc::bad_file_descriptor);
  // IN_ONLYDIR: a directory that was replaced by a file since it was seen is refused.
  int wd = ::inotify_add_watch(n.stream.native_handle(), cleaned.c_str(),
                               watchMask | IN_MASK_ADD | IN_ONLYDIR);
  if (wd < 0) return lastError();
  std::lock_guard adding(n.addMu);
  n.paths[wd] = std::move(cleaned);
  return {};
}

notifierLag::~notifierLag() { forgetReads(*this); }

bool behind(const notifierLag& lag) {
  if (lag.taking.load()) return true;
  const int fd = lag.fd.load();
  int unread = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

errorCode followReads(notifier& n, notifierLag& lag) {
  const int fd = ::fcntl(n.stream.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return lastError();
  forgetReads(lag);
  lag.fd.store(fd);
  n.lag = &lag;
  return {};
}

void forgetReads(notifierLag& lag) {
  lag.taking.store(false);
  // a look at the instance that races this one sees it, an error, or at worst another file
  if (const int fd = lag.fd.exchange(-1); fd >= 0) ::close(fd);
}

net::awaitable<std::tuple<errorCode, changeReport>> nextReport(notifier& n) {
  // Reports decoded before the close are not handed over either.
  if (!n.stream.is_open())
    co_return std::tuple{errorCode(net::error::operation_aborted), changeReport{}};
  // every turn takes events from the kernel, or ends: a read of nothing is the end
  while (n.next == n.pending.size()) {
    // the caller is done with every report of the last read
    if (n.lag) n.lag->taking.store(false);
    auto [waited] = co_await n.stream.async_wait(net::posix::descriptor_base::wait_read, useTuple);
    if (waited) co_return std::tuple{waited, changeReport{}};
    // taking from before the events leave the kernel, so that behind is never wrongly false
    if (n.lag) n.lag->taking.store(true);
    errorCode ec;
    const std::size_t got = n.stream.read_some(net::buffer(n.readBuffer), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (!ec && got == 0) ec = net::error::eof;
    if (ec) co_return std::tuple{ec, changeReport{}};
    std::lock_guard lock(n.mu);
    decodedEvents events = decodeEvents(std::string_view(n.readBuffer.data(), got), n.paths);
    for (const endedWatch& e : events.ended) {
      // A moved directory keeps its kernel watch, which would go on reporting under the old
      // name; a deleted one has lost it already.
      if (e.moved) (void)::inotify_rm_watch(n.stream.native_handle(), e.wd);
      n.paths.erase(e.wd);
    }
    n.pending = std::move(events.reports);
    n.next = 0;
  }
  co_return std::tuple{errorCode{}, std::move(n.pending[n.next++])};
}

void close(notifier& n) {
  std::lock_guard lock(n.mu);
  errorCode ignored;
  n.stream.close(ignored);
}

}  // namespace platform
