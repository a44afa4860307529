#pragma once
// File-system access for the serving code: metadata, whole files, directory names.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.hpp"

namespace platform {

/// What a metadata look-up tells.
struct fileInfo {
  bool isDir = false;
  bool isRegular = false;
  std::uint64_t size = 0;
  timespec modified{};  ///< modification time
};

/// Metadata of `path`, symbolic links followed; the error when the look-up fails.
std::optional<fileInfo> statFollow(const std::string& path, errorCode* error = nullptr);

/// Reads the whole file at `path` into `out` (replacing its contents), with `spare` bytes of
/// capacity left over for the caller to grow into. False on any failure (missing, refused, a
/// directory, a read error).
bool readWholeFile(const std::string& path, std::string& out, std::size_t spare = 0);

/// The entry names of the directory at `path`, without "." and "..", in the order the
/// system gives them. A failure ends the list: the names read before it are returned.
std::vector<std::string> readDirNames(const std::string& path);

/// The operating system's reason for `errnum` in lower case, e.g. "no such file or directory".
std::string errnoText(int errnum);

/// Joins `dir` and `name` with one "/" (no cleaning).
std::string joinPath(const std::string& dir, const std::string& name);

/// Appends "/" (unless `path` ends with one) and `name` to `path`: joinPath in place.
void appendPath(std::string& path, std::string_view name);

}  // namespace platform
