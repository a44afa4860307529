#pragma once
// The directory walker: the directories of a whole tree, depth first, without following
// symbolic links.

#include <functional>
#include <string>

#include "platform/net.hpp"

namespace platform {

/// Called once per directory with its path; may be called from two threads at once.
using dirVisit = std::function<void(const std::string& path)>;

/// Visits `root` and every directory below it, each before the directories below it; paths are
/// `root` joined with the names. Symbolic links are never followed, except `root` itself when
/// `followRoot` is set; an entry that cannot be examined, and anything that is not a directory,
/// is skipped, and a directory whose entries cannot be read is visited with nothing below it.
/// A large tree is walked by two threads, each depth first in byte-wise order of the names
/// through its part; so the order between parts is not fixed, and `visit` must be safe to call
/// concurrently.
void walkDirs(const std::string& root, const dirVisit& visit, bool followRoot = false);

}  // namespace platform
