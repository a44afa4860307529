#pragma once
// The generated listing of a directory that has no index file.

#include <string>

#include "platform/fs.hpp"
#include "platform/httpServer.hpp"

namespace serve {

/// Answers `r` with an HTML page listing the entries of the directory `dir` (opened with
/// openRead from the path that the request path `r.path` names), sorted by bytes, each linked
/// below the request path, directories (links followed, each looked up relative to `dir`)
/// marked with "/", and a link to the parent unless the request path is "/". With `watch` on,
/// the page carries reloadSnippet. Always status 200: a directory that could not be opened
/// (fd -1) or read lists what was read before the failure, which may be nothing. Write failures
/// are ignored.
net::awaitable<void> serveDirList(platform::ResponseWriter& w, const platform::Request& r,
                                  const platform::openFile& dir, bool watch);

}  // namespace serve
