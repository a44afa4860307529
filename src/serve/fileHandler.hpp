#pragma once
// The handler for every path but "/events": files, index pages and listings under the root.

#include <string>

#include "platform/fs.hpp"
#include "platform/httpServer.hpp"
#include "reload/hub.hpp"

namespace serve {

/// The values the file handler is bound to at start-up.
struct fileHandlerConfig {
  std::string root;
  std::string index;
  bool dirlist = true;
  bool watch = true;
  std::string user;
  std::string pass;
  /// The reload hub when live reload is on, else null. With it, a page or a missing entry asked
  /// for while the tree is in the middle of a change is looked at once the change is over
  /// (settleBound at most), and every page a browser loads is noted for its stream.
  reload::sseHub* hub = nullptr;
};

/// A page is read only once the tree has been quiet this long since its latest change.
inline constexpr std::chrono::milliseconds quietSpell{50};
/// A missing entry or an empty page is looked at again while the latest change is younger than
/// this: a save that moves the old file aside leaves a moment without one, and one that
/// truncates it before writing, a moment with an empty page.
inline constexpr std::chrono::milliseconds missingWindow{500};
/// The most that these waits add to one request, however busy the tree.
inline constexpr std::chrono::milliseconds settleBound{1000};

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
/// once, and an index file relative to its directory; the responders answer from the open file
/// and never open it again. When an open fails but the metadata by path can be read, the
/// metadata decides the kind alone and the record keeps the open's errno for the responder.
pathTarget resolveTarget(const fileHandlerConfig& config, const std::string& requestPath);

/// The file handler, bound to `config`.
platform::Handler fileHandler(fileHandlerConfig config);

}  // namespace serve
