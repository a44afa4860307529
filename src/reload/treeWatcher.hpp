#pragma once
// The tree watcher: turns changes under the document root into "reload" broadcasts.

#include <string>

#include "platform/net.hpp"
#include "platform/notifier.hpp"
#include "reload/hub.hpp"

namespace reload {

/// Registers `root` (which may be a link to a directory) and every directory below it with `n`,
/// each before those below it, by two threads in walk order; links inside the tree are neither
/// registered nor followed, and entries that cannot be examined or registered are skipped.
void addRecursive(platform::notifier& n, const std::string& root);

/// Takes the reports of `n` one at a time until it is closed, and broadcasts "reload" once for
/// each creation, write, removal or move. A created or moved-in directory is registered with
/// every directory below it before the broadcast, a created link the one directory it points to.
/// An overflow of the kernel's queue registers the tree again, and broadcasts once. A change the
/// lookout has broadcast already (seenByLook) is not broadcast again.
net::awaitable<void> watchReports(platform::notifier& n, std::string root, sseHub& hub);

/// Watches the tree at `root` for the life of the task: starts the lookout on the task's
/// executor, creates a notifier there, registers the tree and runs watchReports; the notifier is
/// closed on the way out. Returns at once, silently, when no notifier can be had.
net::awaitable<void> watchLoop(std::string root, sseHub& hub);

}  // namespace reload
