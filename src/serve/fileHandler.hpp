#pragma once
// The handler for every path but "/events": files, index pages and listings under the root.

#include <string>

#include "platform/fileCache.hpp"
#include "platform/fs.hpp"
#include "platform/httpServer.hpp"
#include "reload/hub.hpp"

namespace serve {

/// The values the file handler is bound to at start-up. Access is checked in front of it
/// (guarded).
struct fileHandlerConfig {
  std::string root;
  std::string index;
  bool dirlist = true;
  /// The reload hub when live reload is on, else null: the switch for the reload snippet, the
  /// settle wait (a page asked for while the tree is changing is read once the change is over)
  /// and the notes that match pages with their streams.
  reload::sseHub* hub = nullptr;
};

/// What a request path names under the root, resolved once.
struct pathTarget {
  enum kind { missing, file, html, indexPage, listing } what = missing;
  std::string path;  ///< the file, index or directory path to serve
  /// That entry, opened; fd is -1 when the open failed, and for a missing entry.
  platform::openFile opened;
  /// The errno of that failed open, or of the look-up that found nothing; 0 when opened.
  int error = 0;
};

/// Decides what `requestPath` names under the root: a file, an HTML page, a directory's index
/// page, a directory listing (when listings are on), or nothing (404). The entry is opened
/// once (a directory only when it is listed), and an index file by its path; the responders
/// answer from the open file and never open it again. When an open fails but the metadata by path
/// can be read, the metadata decides the kind alone and the record keeps the open's errno for the
/// responder. `into` is written whole; its path keeps the room it had. With `share`, a file
/// looked up since the request arrived is not looked up again (see platform::openReadCached).
void resolveTarget(const fileHandlerConfig& config, const std::string& requestPath,
                   pathTarget& into, platform::lookUpShare* share = nullptr);
/// resolveTarget into a new record.
pathTarget resolveTarget(const fileHandlerConfig& config, const std::string& requestPath);

/// The file handler, bound to `config`.
platform::Handler fileHandler(fileHandlerConfig config);

}  // namespace serve
