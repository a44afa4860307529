#include "platform/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fs.hpp"

namespace platform {

namespace {

errorCode lastError() { return errorCode(errno, boost::system::system_category()); }

/// An entry waiting to be visited; `type` is the directory listing's d_type, DT_UNKNOWN when
/// it must be looked up.
struct pendingEntry {
  std::string path;
  unsigned char type = DT_UNKNOWN;
};

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

/// The names in the directory at `path` with their d_type, in byte-wise order. The directory
/// is opened without following a link, unless `follow`.
errorCode listDir(const std::string& path, bool follow, std::vector<pendingEntry>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return lastError();
  std::unique_ptr<DIR, dirCloser> dir(::fdopendir(fd));
  if (!dir) {
    errorCode ec = lastError();
    ::close(fd);
    return ec;
  }
  errorCode ec;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) ec = lastError();
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back(pendingEntry{e->d_name, e->d_type});
  }
  // std::string compares as unsigned bytes, like memcmp.
  std::sort(out.begin(), out.end(),
            [](const pendingEntry& a, const pendingEntry& b) { return a.path < b.path; });
  return ec;
}

}  // namespace

void walk(const std::string& root, const walkVisit& visit, bool followRoot) {
  if (root.find('\0') != std::string::npos) {
    visit(root, false, make_error_code(boost::system::errc::invalid_argument));
    return;
  }
  // An explicit stack rather than recursion: a deep tree cannot exhaust the call stack.
  std::vector<pendingEntry> stack{pendingEntry{root, DT_UNKNOWN}};
  std::vector<pendingEntry> names;
  bool atRoot = true;
  while (!stack.empty()) {
    pendingEntry entry = std::move(stack.back());
    stack.pop_back();
    bool follow = atRoot && followRoot;
    atRoot = false;

    bool isDir = entry.type == DT_DIR;
    if (entry.type == DT_UNKNOWN || follow) {
      struct stat st;
      int rc = follow ? ::stat(entry.path.c_str(), &st) : ::lstat(entry.path.c_str(), &st);
      if (rc != 0) {
        visit(entry.path, false, lastError());
        continue;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    visit(entry.path, isDir, {});
    if (!isDir) continue;

    // Listed after the visit, so that a watch set by the visit sees entries made meanwhile.
    names.clear();
    if (errorCode ec = listDir(entry.path, follow, names)) {
      visit(entry.path, true, ec);
      continue;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      stack.push_back(pendingEntry{joinPath(entry.path, it->path), it->type});
    }
  }
}

}  // namespace platform
