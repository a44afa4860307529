#pragma once
// Open regular files kept by each thread for the next request of the same path, checked
// against the file system on every use.

#include <chrono>
#include <string>

#include "platform/fs.hpp"

namespace platform {

/// How long a kept file may go unused before it is closed.
inline constexpr std::chrono::seconds fileCacheIdle{5};

/// openRead with one system call where three would be: the metadata of `path` is looked up
/// (symbolic links followed) and, when the thread still holds the file that the path named
/// last time, and its identity, size and modification and change times are all the same, that
/// descriptor is lent to `out` with the metadata just read. Otherwise the path is opened
/// afresh and the regular file found is kept for next time. Since a file's content is always
/// read through its descriptor, and a kept file is held open (so its identity cannot pass to
/// another file), what is served is what the path names at the moment of the call, as with
/// openRead. Gives 0, or the errno of the failure.
int openReadCached(const std::string& path, openFile& out);

/// Gives back a descriptor that the cache lent; closes it when the cache has let it go.
void giveBack(cachedDescriptor* lent);

/// Closes the kept files of this thread that have gone unused for fileCacheIdle, so that a
/// deleted file's space is not held for long.
void closeIdleFiles(std::chrono::steady_clock::time_point now);

/// When closeIdleFiles will next have a file to close on this thread; time_point::max() when
/// the thread keeps none.
std::chrono::steady_clock::time_point nextIdleFileClose();

}  // namespace platform
