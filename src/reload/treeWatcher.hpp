#pragma once
// The tree watcher: turns changes under the document root into "reload" broadcasts.

#include <string>

#include "platform/net.hpp"
#include "platform/notifier.hpp"
#include "reload/hub.hpp"

namespace reload {

/// Registers `root` and every directory below it with `n`, each before the directories below
/// it; a large tree is registered by two threads, each in walk order through its part.
/// `root` may be a symbolic link to a directory; links inside the tree are neither registered
/// nor followed. Entries that cannot be examined or registered are skipped silently.
void addRecursive(platform::notifier& n, const std::string& root);

/// Takes the reports of `n` one at a time until it is closed, and broadcasts "reload" once for
/// each creation, write, removal or move. A created or moved-in directory is registered with
/// every directory below it before the broadcast; a created symbolic link registers the one
/// directory it points to, if any. An overflow of the kernel's queue broadcasts
/// "reload" once, after registering the whole tree at `root` again.
net::awaitable<void> watchReports(platform::notifier& n, std::string root, sseHub& hub);

/// Watches the tree at `root` for the life of the task: creates a notifier on the task's
/// executor, registers the tree and runs watchReports; the notifier is closed on the way out.
/// Returns at once, silently, when no notifier can be had.
net::awaitable<void> watchLoop(std::string root, sseHub& hub);

}  // namespace reload
