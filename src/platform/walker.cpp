#include "platform/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.hpp"

namespace platform {

namespace {

/// Directories this deep and deeper give up their descriptor once listed, and their entries
/// are opened by full path: a deep tree cannot use up the process's descriptors.
constexpr std::size_t keptDescriptors = 64;

/// Steps (entries visited, directories left) walkDirs takes on one thread before it starts a
/// second: a small tree is not worth the thread.
constexpr std::size_t helperAfter = 256;

/// One name in a directory, with the listing's d_type (DT_UNKNOWN when it must be looked up).
struct dirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

/// A directory whose entries are being visited: its path, its descriptor (-1 once given up),
/// its entries in byte-wise order and the next one to visit.
struct dirFrame {
  std::string path;
  int fd = -1;
  std::vector<dirEntry> entries;
  std::size_t next = 0;
};

/// Where an entry of `dir` is found: relative to the directory's descriptor while it has one.
struct entryRef {
  int base;
  const char* name;
};

entryRef locate(const dirFrame& dir, const dirEntry& e, const std::string& path) {
  return dir.fd >= 0 ? entryRef{dir.fd, e.name.c_str()} : entryRef{AT_FDCWD, path.c_str()};
}

/// Reads the names of the open directory `fd` into `out`, in byte-wise order, without "." and
/// "..". One buffer per thread serves every directory.
errorCode listNames(int fd, std::vector<dirEntry>& out) {
  alignas(8) thread_local char buffer[32768];
  out.clear();
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0) return lastError();
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      out.push_back(dirEntry{name, e->d_type});
    }
  }
  // std::string compares as unsigned bytes, like memcmp.
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return {};
}

/// Opens the directory `ref` (a link is followed only when `follow`) and lists it into
/// `frame`, keeping the descriptor when `keep`; the error when it cannot be read.
errorCode openAndList(entryRef ref, bool follow, bool keep, dirFrame& frame) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::openat(ref.base, ref.name, flags);
  if (fd < 0) return lastError();
  errorCode ec = listNames(fd, frame.entries);
  if (ec || !keep) {
    ::close(fd);
    fd = -1;
  }
  frame.fd = fd;
  frame.next = 0;
  return ec;
}

/// Looks at `root` (following a link only when `followRoot`) and, when it is a directory,
/// visits it and, when it can be read, lists it into `frames[0]`. False when there is nothing
/// below it to walk.
bool startWalk(const std::string& root, const dirVisit& visit, bool followRoot,
               std::vector<dirFrame>& frames) {
  if (root.find('\0') != std::string::npos) return false;
  struct stat st;
  int rc = followRoot ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st);
  if (rc != 0 || !S_ISDIR(st.st_mode)) return false;
  visit(root);
  // Listed after the visit, so that a watch set by the visit sees entries made meanwhile.
  frames.resize(1);
  if (openAndList({AT_FDCWD, root.c_str()}, followRoot, true, frames[0])) return false;
  frames[0].path = root;
  return true;
}

/// Visits the directories among the remaining entries of `frames[0]` and below them, depth
/// first, each before its entries; closes the descriptors on the way. `share` is called before
/// each entry, and may take entries away from the frames.
template <class Share>
void walkFrames(std::vector<dirFrame>& frames, const dirVisit& visit, const Share& share) {
  // An explicit stack of open directories rather than recursion: a deep tree cannot exhaust
  // the call stack. Frames at and above `depth` are kept for the capacity of their vectors.
  std::size_t depth = 1;
  std::string path;
  struct stat st;
  while (depth > 0) {
    share(frames, depth);
    if (frames.size() == depth) frames.emplace_back();  // before references into `frames`
    dirFrame& dir = frames[depth - 1];
    dirFrame& sub = frames[depth];
    if (dir.next == dir.entries.size()) {
      if (dir.fd >= 0) ::close(dir.fd);
      dir.fd = -1;
      --depth;
      continue;
    }
    const dirEntry& e = dir.entries[dir.next++];
    path.assign(dir.path);  // in place: the entries of a large directory cost no allocation
    appendPath(path, e.name);
    entryRef ref = locate(dir, e, path);

    bool isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      if (::fstatat(ref.base, ref.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) continue;
    visit(path);

    if (openAndList(ref, false, depth < keptDescriptors, sub)) continue;
    sub.path = path;
    ++depth;
  }
}

/// Work handed between the threads of walkDirs.
struct sharedWalk {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<dirFrame> handedOver;  ///< entries waiting for a thread, by full path
  int walking = 0;                   ///< threads walking their own frames
  std::atomic<bool> hungry{false};   ///< a thread waits for entries
};

/// Moves the later half of the remaining entries of the shallowest frame that has two or more
/// left into `w`, for the hungry thread. Only the shallowest frames are looked at, so that a
/// very deep chain costs no more per step than a shallow one.
void handOver(sharedWalk& w, std::vector<dirFrame>& frames, std::size_t depth) {
  for (std::size_t i = 0; i < std::min(depth, keptDescriptors); ++i) {
    dirFrame& f = frames[i];
    std::size_t left = f.entries.size() - f.next;
    if (left < 2) continue;
    auto from = f.entries.begin() + static_cast<std::ptrdiff_t>(f.next + left / 2);
    dirFrame given;
    given.path = f.path;  // fd -1: the entries are found by full path
    given.entries.assign(std::make_move_iterator(from), std::make_move_iterator(f.entries.end()));
    f.entries.erase(from, f.entries.end());
    std::lock_guard lock(w.mu);
    w.handedOver.push_back(std::move(given));
    w.hungry.store(false, std::memory_order_relaxed);
    w.changed.notify_all();
    return;
  }
}

/// Takes handed-over entries and walks them until no thread has any left.
void walkShared(sharedWalk& w, const dirVisit& visit) {
  std::vector<dirFrame> frames(1);
  auto share = [&w](std::vector<dirFrame>& fs, std::size_t depth) {
    if (w.hungry.load(std::memory_order_relaxed)) handOver(w, fs, depth);
  };
  for (;;) {
    {
      std::unique_lock lock(w.mu);
      while (w.handedOver.empty() && w.walking > 0) {
        w.hungry.store(true, std::memory_order_relaxed);
        w.changed.wait(lock);
      }
      if (w.handedOver.empty()) return;  // every thread is done
      frames[0] = std::move(w.handedOver.back());
      w.handedOver.pop_back();
      ++w.walking;
    }
    walkFrames(frames, visit, share);
    std::lock_guard lock(w.mu);
    if (--w.walking == 0) w.changed.notify_all();
  }
}

}  // namespace

void walkDirs(const std::string& root, const dirVisit& visit, bool followRoot) {
  std::vector<dirFrame> frames;
  if (!startWalk(root, visit, followRoot, frames)) return;

  // The second thread, once started, is handed entries whenever it runs out.
  sharedWalk w;
  std::size_t steps = 0;
  std::thread helper;
  auto share = [&](std::vector<dirFrame>& fs, std::size_t depth) {
    if (!helper.joinable() && ++steps == helperAfter) {
      try {
        helper = std::thread([&w, &visit] { walkShared(w, visit); });
        w.hungry.store(true, std::memory_order_relaxed);
      } catch (const std::system_error&) {
        // no thread to be had: this one walks on alone
      }
    }
    if (w.hungry.load(std::memory_order_relaxed)) handOver(w, fs, depth);
  };
  {
    std::lock_guard lock(w.mu);
    w.walking = 1;
  }
  walkFrames(frames, visit, share);
  {
    std::lock_guard lock(w.mu);
    --w.walking;
    w.changed.notify_all();
  }
  if (helper.joinable()) {
    walkShared(w, visit);
    helper.join();
  }
}

}  // namespace platform
