#pragma once
// The generated listing of a directory that has no index file.

#include <string>

#include "platform/httpServer.hpp"

namespace serve {

/// Answers `r` with an HTML page listing the entries of the directory at `dirPath` (the file
/// system path that the request path `r.path` names), sorted by bytes, each linked below the
/// request path, directories (links followed) marked with "/", and a link to the parent unless
/// the request path is "/". With `watch` on, the page carries reloadSnippet. Always status 200:
/// a directory that cannot be read lists what was read before the failure, which may be nothing.
/// Write failures are ignored.
net::awaitable<void> serveDirList(platform::ResponseWriter& w, const platform::Request& r,
                                  const std::string& dirPath, bool watch);

/// serveDirList for the directory `dirFd`, opened by the caller: each entry is looked up
/// relative to it, never by its full path. A descriptor of -1 lists nothing.
net::awaitable<void> serveDirList(platform::ResponseWriter& w, const platform::Request& r,
                                  int dirFd, bool watch);

}  // namespace serve
