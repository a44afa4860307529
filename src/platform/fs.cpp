/*
 * Wraps the Linux file calls that the serving code relies on and reports failure by errno, a flag
 * or an empty result, not by exceptions of its own. Look-ups by path and by descriptor all end in
 * the same metadata record, so results from stat, fstat and statx can be compared with one
 * another, as the file cache does. Open descriptors travel in move-only owners, and one lent by
 * the cache goes back to it instead of being closed here. Functions that open or look up a path
 * first turn away one holding a NUL byte.
 */
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileCache.hpp"

namespace platform {

namespace {

fileInfo infoOf(const struct stat& st) {
  fileInfo info;
  // Both flags stay false for a pipe, socket or device, which is how openReadCached tells such an
  // entry from a file or directory.
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = st.st_mtim;
  info.changed = st.st_ctim;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

}  // namespace

fileInfo infoOf(const struct statx& sx) {
  fileInfo info;
  info.isDir = S_ISDIR(sx.stx_mode);
  info.isRegular = S_ISREG(sx.stx_mode);
  info.size = sx.stx_size;
  info.modified = {sx.stx_mtime.tv_sec, static_cast<long>(sx.stx_mtime.tv_nsec)};
  info.changed = {sx.stx_ctime.tv_sec, static_cast<long>(sx.stx_ctime.tv_nsec)};
  // Packs the two halves into the form st_dev has. openReadCached compares this value with the one
  // fstat gave, and a mismatch would keep it from ever keeping a file.
  info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.inode = sx.stx_ino;
  return info;
}

namespace {

/// O_NONBLOCK keeps a named pipe without a writer from holding the request; files ignore it.
constexpr int readFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int finishOpen(int fd, openFile& out) {
  // errno still belongs to the open call here. `out` has not been touched yet, so a failed open
  // leaves it as it was.
  if (fd < 0) return errno;
  out = openFile{};
  // Stored before fstat, so that if fstat fails the descriptor already has an owner that closes
  // it.
  out.fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  out.info = infoOf(st);
  return 0;
}

}  // namespace

openFile& openFile::operator=(openFile&& other) noexcept {
  if (this != &other) {
    this->~openFile();
    fd = other.fd;
    info = other.info;
    lent = other.lent;
    // The source is emptied so that the descriptor is closed, or its holder counted off, once
    // only.
    other.fd = -1;
    other.lent = nullptr;
  }
  return *this;
}

openFile::~openFile() {
  // Tested first because a lent file has its `fd` set too: closing that here would take it from
  // the cache and from other holders.
  if (lent != nullptr) {
    giveBack(lent);
  } else if (fd >= 0) {
    ::close(fd);
  }
  lent = nullptr;
  fd = -1;
}

int openRead(const std::string& path, openFile& out) {
  // c_str() ends at the first NUL for the system, so "a\0b" would open "a", a different file.
  if (path.find('\0') != std::string::npos) return ENOENT;
  return finishOpen(::open(path.c_str(), readFlags), out);
}

std::ptrdiff_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

ownedFd& ownedFd::operator=(ownedFd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

ownedFd::~ownedFd() {
  if (fd >= 0) ::close(fd);
}

ownedFd memoryFile(std::span<const std::string_view> pieces) {
  ownedFd file(::memfd_create("fernvale", MFD_CLOEXEC));
  if (!file) return {};
  // A write may take only part of a piece: if 6 of 10 bytes go, the prefix is dropped and the next
  // turn writes the other 4.
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(file.fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of nothing counts as failure too, so the loop cannot spin. The partly filled file
      // is closed as `file` goes out of scope.
      if (n <= 0) return {};
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The descriptor's own position is left at the end of the bytes, so a reader must give an
  // offset.
  return file;
}

bool isSymbolicLink(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<fileInfo> statFollow(const std::string& path, errorCode* error) {
  struct stat st;
  if (path.find('\0') != std::string::npos) {
    if (error) *error = make_error_code(boost::system::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = lastError();
    return std::nullopt;
  }
  return infoOf(st);
}

std::optional<fileInfo> lookAfresh(const std::string& path) {
  struct statx sx;
  if (path.find('\0') != std::string::npos ||
      ::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) {
    return std::nullopt;
  }
  return infoOf(sx);
}

bool readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  if (path.find('\0') != std::string::npos) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // read straight into the result; the size is a hint, as the file may change meanwhile
  std::size_t capacity = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  std::size_t used = 0;
  // With a size of 5 the room is 6: the first read brings 5 bytes, the second finds the end in the
  // spare byte, and nothing grows. A file that has grown fills all 6, and the room doubles to 12.
  for (;;) {
    if (out.size() < capacity) out.resize(capacity);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Keeps room for at least one byte, since a read of zero bytes returns 0 and would pass for
    // the end of the file.
    if (used == out.size()) capacity = out.size() * 2;
  }
  ::close(fd);
  out.resize(used);
  return true;
}

std::vector<dirEntry> readDirEntries(int dirFd) {
  std::vector<dirEntry> entries;
  // a copy of the descriptor for the stream, which closedir closes. Reopening the directory
  // would need leave to search it, where reading its names needs only leave to read it, which
  // dirFd was opened with. The copy shares dirFd's place in the names: the stream rewinds.
  int streamFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (streamFd < 0) return entries;
  DIR* d = ::fdopendir(streamFd);
  if (d == nullptr) {
    ::close(streamFd);
    return entries;
  }
  ::rewinddir(d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;  // the end, or a failure that ends the list
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    dirEntry& entry = entries.emplace_back();
    // Copied at once, as the next readdir may overwrite the entry.
    entry.name.assign(e->d_name);
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      // Flags of 0 follow the link, so a link to a directory counts as one and a dangling link
      // does not.
      entry.isDir = ::fstatat(dirFd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    } else {
      entry.isDir = e->d_type == DT_DIR;
    }
  }
  ::closedir(d);
  return entries;
}

std::string errnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a fixed text and leave `buf` unused, so the returned pointer is
  // what counts.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // the system's texts are capitalised sentences; in messages they follow a colon
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // "Invalid argument" becomes "invalid argument", while a text opening with two capitals, such
    // as "RFS specific error", is left alone.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  appendPath(out, name);
  return out;
}

void appendPath(std::string& path, std::string_view name) {
  // An empty path gets the slash too: "" and "a" give "/a". `name` must not point into `path`,
  // whose storage may move here.
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

}  // namespace platform
