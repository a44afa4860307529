#pragma once
// File-system access for the serving code: metadata, whole files, directory names.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"

namespace platform {

/// The errno of the system call that just failed, as an error code.
inline errorCode lastError() { return errorCode(errno, boost::system::system_category()); }

/// What a metadata look-up tells.
struct fileInfo {
  bool isDir = false;
  bool isRegular = false;
  std::uint64_t size = 0;
  timespec modified{};  ///< modification time
  timespec changed{};   ///< status change time: any write, rename, chmod or chown moves it
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct cachedDescriptor;

/// What a statx call (STATX_BASIC_STATS, or the type, mode, inode, size and times) tells.
fileInfo infoOf(const struct statx& sx);

/// Metadata of `path`, symbolic links followed; the error when the look-up fails.
std::optional<fileInfo> statFollow(const std::string& path, errorCode* error = nullptr);

/// Metadata of `path`, symbolic links followed, asked of the file system itself, past the
/// attributes that the kernel keeps for a while for a network or FUSE mount; nothing when the
/// look fails.
std::optional<fileInfo> lookAfresh(const std::string& path);

/// True when `path` itself is a symbolic link (not followed).
bool isSymbolicLink(const std::string& path);

/// An open descriptor and the metadata read from it, closed on every way out. Move-only.
struct openFile {
  int fd = -1;
  fileInfo info;
  /// Set when the descriptor is lent by the thread's file cache (openReadCached), which then
  /// closes it: given back when this goes.
  cachedDescriptor* lent = nullptr;

  openFile() = default;
  openFile(openFile&& other) noexcept : fd(other.fd), info(other.info), lent(other.lent) {
    other.fd = -1;
    other.lent = nullptr;
  }
  openFile& operator=(openFile&& other) noexcept;
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  ~openFile();
};

/// Opens `path` for reading, symbolic links followed, and reads the metadata of what it opened
/// into `out`: 0, or the errno of the failure. Never waits (a named pipe opens at once and reads
/// as empty) and never takes a terminal as the controlling one. Directories open too.
int openRead(const std::string& path, openFile& out);

/// Reads up to `size` bytes of `fd` from `offset` into `buffer`: the bytes read, or -1 with
/// errno set. A read that gives fewer bytes than asked ends it: for a regular file that is the
/// end of the file, found without a further read.
std::ptrdiff_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset);

/// Reads the whole file at `path` into `out` (replacing its contents). False on any failure
/// (missing, refused, a directory, a read error).
bool readWholeFile(const std::string& path, std::string& out);

/// A descriptor that is closed when this goes. Move-only.
struct ownedFd {
  int fd = -1;

  ownedFd() = default;
  explicit ownedFd(int f) : fd(f) {}
  ownedFd(ownedFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  ownedFd& operator=(ownedFd&& other) noexcept;
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd();
  explicit operator bool() const { return fd >= 0; }
};

/// A file in memory, named by no path, that holds `pieces` one after another: bytes made once
/// and then sent with sendfile as a file's are. Nothing when it cannot be made whole (no
/// descriptor or no memory left).
ownedFd memoryFile(std::span<const std::string_view> pieces);

/// One entry of a directory listing: its name, and whether it is a directory with symbolic
/// links followed. An entry that cannot be looked up counts as no directory.
struct dirEntry {
  std::string name;
  bool isDir = false;
};

/// The entries of the open directory `dirFd`, without "." and "..", in the order the system
/// gives them; `dirFd` stays open and is not read from. Each kind comes from the directory
/// itself where it can, and only links and entries of unknown kind are looked up, relative to
/// `dirFd`. A failure ends the list: the entries read before it are returned.
std::vector<dirEntry> readDirEntries(int dirFd);

/// The operating system's reason for `errnum` in lower case, e.g. "no such file or directory".
std::string errnoText(int errnum);

/// Joins `dir` and `name` with one "/" (no cleaning).
std::string joinPath(const std::string& dir, const std::string& name);

/// Appends "/" (unless `path` ends with one) and `name` to `path`: joinPath in place.
void appendPath(std::string& path, std::string_view name);

}  // namespace platform
