#include "platform/fileCache.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace platform {

/// One kept file: its descriptor, what it was when opened, and who holds it now.
struct cachedDescriptor {
  std::string path;
  int fd = -1;
  fileInfo info;
  unsigned holders = 0;
  bool letGo = false;  ///< no longer kept: closed when the last holder gives it back
  /// its last change had settled by a look-up: what is read of it now stays true
  bool settled = false;
  std::unique_ptr<fileNotes> notes;
  std::chrono::steady_clock::time_point lastUse;
  std::uint64_t lookedUp = 0;    ///< lookUps() at its last look-up
  std::uint64_t seenBefore = 0;  ///< what the caller of that look-up had seen (lookUpShare)
};

namespace {

/// The most files a thread keeps: few, and a small share of the descriptors the process may
/// open, which connections need more.
std::size_t keepLimit() {
  static const std::size_t limit = [] {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return std::size_t{0};
    return std::min<std::size_t>(32, static_cast<std::size_t>(l.rlim_cur / 64));
  }();
  return limit;
}

/// The files kept by this thread, most recently used last.
std::vector<std::unique_ptr<cachedDescriptor>>& keptFiles() {
  thread_local std::vector<std::unique_ptr<cachedDescriptor>> kept;
  return kept;
}

/// This thread's count of look-ups, and of those made since one was last shared.
struct lookUpCount {
  std::uint64_t made = 0;
  std::uint32_t sinceShared = 0;
};

lookUpCount& counted() {
  thread_local lookUpCount count;
  return count;
}

void close(cachedDescriptor* d) {
  ::close(d->fd);
  delete d;
}

/// Stops keeping the file at `at`: closed now, or when its last holder gives it back.
void letGo(std::vector<std::unique_ptr<cachedDescriptor>>& kept, std::size_t at) {
  cachedDescriptor* d = kept[at].release();
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at));
  if (d->holders == 0) {
    close(d);
  } else {
    d->letGo = true;
  }
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

/// True when `now` describes the same file, unchanged, as `then`.
bool unchanged(const fileInfo& then, const fileInfo& now) {
  return then.device == now.device && then.inode == now.inode && then.size == now.size &&
         sameTime(then.modified, now.modified) && sameTime(then.changed, now.changed);
}

/// Lends `d`, kept for `info`, to `out` with the metadata just read.
void lend(cachedDescriptor& d, const fileInfo& info, openFile& out,
          std::chrono::steady_clock::time_point now) {
  out.fd = d.fd;
  out.info = info;
  out.lent = &d;
  ++d.holders;
  d.lastUse = now;
  d.settled = d.settled || settledNow(info.changed);
}

/// Lends the kept file at `at`, as `info` describes it now, and moves it to the recent end.
cachedDescriptor& lendKept(std::vector<std::unique_ptr<cachedDescriptor>>& kept, std::size_t at,
                           const fileInfo& info, openFile& out) {
  std::unique_ptr<cachedDescriptor> d = std::move(kept[at]);
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at));
  out = openFile{};
  lend(*d, info, out, std::chrono::steady_clock::now());
  kept.push_back(std::move(d));
  return *kept.back();
}

/// Records with `d` the look-up `lookUp` that found it, for the requests that share it.
void noteLookUp(cachedDescriptor& d, std::uint64_t lookUp, const lookUpShare* share) {
  d.lookedUp = lookUp;
  d.seenBefore = share != nullptr ? share->seen : 0;
}

}  // namespace

bool settledBy(const timespec& changed, const timespec& now) {
  const auto age = std::chrono::seconds(now.tv_sec - changed.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - changed.tv_nsec);
  // a fine stamp has a fraction of a second but for one in a billion, which only waits longer
  if (changed.tv_nsec == 0) return age >= coarseSettleTime;
  return age >= settleTime;
}

bool settledNow(const timespec& changed) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return settledBy(changed, now);
}

std::uint64_t lookUps() { return counted().made; }

bool sharingLookUps() {
  const std::uint32_t since = counted().sinceShared;
  return since < 2 || since % 16 == 0;
}

int openReadCached(const std::string& path, openFile& out, lookUpShare* share) {
  if (path.find('\0') != std::string::npos) return ENOENT;
  auto& kept = keptFiles();
  lookUpCount& count = counted();
  // the file the path named last time, when the thread keeps it
  std::size_t at = kept.size();
  for (std::size_t i = kept.size(); i-- > 0;) {
    if (kept[i]->path == path) {
      at = i;
      break;
    }
  }
  if (at < kept.size() && share != nullptr && share->arrivedAt != noArrival &&
      kept[at]->lookedUp > share->arrivedAt) {
    // looked up, and found unchanged, since the request arrived
    share->seen = std::min(share->seen, kept[at]->seenBefore);
    const fileInfo info = kept[at]->info;
    lendKept(kept, at, info, out);
    count.sinceShared = 0;
    return 0;
  }

  const std::uint64_t lookUp = ++count.made;
  ++count.sinceShared;
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx) != 0) {
    return errno;
  }
  const fileInfo info = infoOf(sx);
  if (info.isDir) {
    // looked up, not opened: most directories are asked for their index, not their entries
    out = openFile{};
    out.info = info;
    return 0;
  }
  if (!info.isRegular) return openRead(path, out);

  if (at < kept.size()) {
    if (unchanged(kept[at]->info, info)) {
      // the same file, untouched
      noteLookUp(lendKept(kept, at, info, out), lookUp, share);
      return 0;
    }
    letGo(kept, at);
  }

  // opened afresh; kept when it is the file the look-up saw
  const int error = openRead(path, out);
  if (error != 0 || !out.info.isRegular || !unchanged(out.info, info) || keepLimit() == 0) return error;
  if (kept.size() >= keepLimit()) letGo(kept, 0);
  auto d = std::make_unique<cachedDescriptor>();
  d->path = path;
  d->fd = out.fd;
  d->info = out.info;
  noteLookUp(*d, lookUp, share);
  lend(*d, info, out, std::chrono::steady_clock::now());
  kept.push_back(std::move(d));
  return 0;
}

const fileNotes* notesOf(const openFile& f) {
  return f.lent != nullptr ? f.lent->notes.get() : nullptr;
}

bool takesNotes(const openFile& f) {
  return f.lent != nullptr && f.lent->settled && !f.lent->notes;
}

void keepNotes(const openFile& f, fileNotes&& notes) {
  if (!takesNotes(f)) return;
  f.lent->notes = std::make_unique<fileNotes>(std::move(notes));
}

void giveBack(cachedDescriptor* lent) {
  if (--lent->holders == 0 && lent->letGo) close(lent);
}

void closeIdleFiles(std::chrono::steady_clock::time_point now) {
  auto& kept = keptFiles();
  // least recently used first
  while (!kept.empty() && now - kept.front()->lastUse >= fileCacheIdle) letGo(kept, 0);
}

std::chrono::steady_clock::time_point nextIdleFileClose() {
  auto& kept = keptFiles();
  if (kept.empty()) return std::chrono::steady_clock::time_point::max();
  return kept.front()->lastUse + fileCacheIdle;
}

}  // namespace platform
